"""horal against real servers that nobody here wrote: chronyd serving its
local clock on 127.0.0.1:123 and [::1]:123, and the built-in time service of
inetutils-inetd on 127.0.0.1:37 and [::1]:37. Their binaries come from
tests/peers/fetch (HORAL_PEERS)."""
import json
import os
import socket
import struct
import subprocess
import tempfile
import time
import harness as h
import unittest

PEERS = os.environ.get("HORAL_PEERS", "")
CHRONYD = os.path.join(PEERS, "chrony/usr/sbin/chronyd")
INETD = os.path.join(PEERS, "inetd/usr/sbin/inetutils-inetd")
DATE = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d UTC \d{4}\n"
RIGHT_UTC = "/usr/share/zoneinfo/right/UTC"
# The offset's error allowed: a millisecond, or five in an instrumented
# build, whose every step is slower; on a loaded machine, where a delay on
# one way of the exchange can exceed it, the run's own error bound.
TRUE_TO = 0.005 if os.environ.get("HORAL_SANITIZED") == "1" else 0.001


def wait_for(check, what):
    for _ in range(100):
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(what + " did not start")


def ntp_answers():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(b"\x1b" + bytes(47), ("127.0.0.1", 123))
        return len(s.recv(100)) >= 48


def time_answers():
    with socket.create_connection(("127.0.0.1", 37), timeout=0.5) as s:
        return len(s.recv(4)) == 4


def leaps_today():
    """Leap seconds in the machine's right/UTC at or before the current count."""
    with open(RIGHT_UTC, "rb") as f:
        data = f.read()
    cnt, t, y, a = struct.unpack(">4I", data[28:44])
    start = 44 + 5 * t + 6 * y + a
    times = [struct.unpack(">I", data[start + 8 * i:start + 8 * i + 4])[0] for i in range(cnt)]
    now = int(time.time())
    n = 0
    for leap in times:  # the clock is taken to count leap seconds
        if now + n >= leap:
            n += 1
    return n


@unittest.skipUnless(os.path.exists(CHRONYD) and os.path.exists(INETD) or
                     os.environ.get("CI"), "peers not fetched: run tests/peers/fetch")
class Peers(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = tempfile.mkdtemp(prefix="peers-", dir=h.scratch())
        conf = os.path.join(cls.dir, "chrony.conf")
        with open(conf, "w") as f:
            f.write("local stratum 8\nallow 127.0.0.1\nallow ::1\n"
                    "bindaddress 127.0.0.1\nbindaddress ::1\ncmdport 0\n"
                    f"pidfile {cls.dir}/chronyd.pid\ndriftfile {cls.dir}/drift\n")
        inetd_conf = os.path.join(cls.dir, "inetd.conf")
        with open(inetd_conf, "w") as f:
            f.write("127.0.0.1:time stream tcp nowait root internal\n"
                    "::1:time stream tcp6 nowait root internal\n")
        cls.log = log = open(os.path.join(cls.dir, "log"), "w")
        # In a user namespace chronyd cannot drop to its own user; -x leaves the clock alone.
        cls.chronyd = subprocess.Popen([CHRONYD, "-f", conf, "-u", "root", "-x", "-d"],
                                       stdout=log, stderr=log)
        cls.inetd = subprocess.Popen([INETD, "-d", f"--pidfile={cls.dir}/inetd.pid", inetd_conf],
                                     stdout=log, stderr=log)
        wait_for(ntp_answers, "chronyd")
        wait_for(time_answers, "inetd")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.chronyd, cls.inetd):
            p.terminate()
            p.wait()
        cls.log.close()

    def assert_true_offset(self, expected, *args, **run):
        """The offset that a run with --json reports is expected to within
        TRUE_TO, or within the error bound it reports with it."""
        r = h.run("--json", *args, **run)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        report = json.loads(r.out)
        self.assertLess(abs(report["offset"] - expected), max(TRUE_TO, report["error_bound"]),
                        report)

    def test_shared_clock(self):
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                r = h.run("-pnv", host)
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertRegex(r.out, "^" + DATE)
                h.offset_of(r)
                self.assert_true_offset(0, "-pn", host)
                r = h.run("-pv", host)
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertRegex(r.out, "^" + DATE)
                self.assertIn(h.offset_of(r), (0, -1))

    def test_local_clock_set_back(self):
        self.assert_true_offset(2.5, "-pn", "127.0.0.1", clock=h.Clock(shift="-2.5"))
        r = h.run("-pv", "127.0.0.1", clock=h.Clock(shift="-2.5"))
        self.assertEqual(0, r.rc, r)
        self.assertIn(h.offset_of(r), (2, 3))

    def test_leap_seconds_of_the_machine(self):
        if not os.path.exists(RIGHT_UTC):
            self.skipTest("right/UTC is not installed")
        n = leaps_today()
        self.assert_true_offset(n, "-cpn", "127.0.0.1")
        r = h.run("-cpv", "127.0.0.1")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertIn(h.offset_of(r), (n, n - 1))

    def test_value_set_is_the_servers_time(self):
        before = time.time()
        r = h.run("-n", "127.0.0.1", clock=h.Clock(shift="-100"))
        after = time.time()
        self.assertEqual(0, r.rc, r)
        (sec, usec), = r.set_calls
        self.assertGreaterEqual(sec + usec / 1e6, before - 0.001)
        self.assertLessEqual(sec + usec / 1e6, after + 0.001)
        before = int(time.time())
        r = h.run("127.0.0.1", clock=h.Clock(shift="-100"))
        after = int(time.time())
        self.assertEqual(0, r.rc, r)
        (sec, usec), = r.set_calls
        self.assertTrue(before <= sec <= after and usec == 0, r.set_calls)


if __name__ == "__main__":
    h.main()
