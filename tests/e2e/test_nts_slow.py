"""--nts against the real NTS servers of Debian (HORAL_PEERS): chronyd's,
also through a relay of the test's own that tampers with its authenticated
replies, and ntpsec's ntpd, in orphan mode and synchronised to a reference
clock the test feeds; and a key-establishment server that stays silent.
Certificates are made here."""
import ctypes
import json
import os
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h
import nts_peer as n
from nts_peer import FakeKeServer, silent

PEERS = h.PEERS
CHRONYD = h.CHRONYD
NTPD = os.path.join(PEERS, "ntpsec/usr/sbin/ntpd")
HOSTS = ("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 wrongname.test\n"
         "127.0.0.5 fake.test\n127.0.0.6 expired.test\n127.0.0.7 notyet.test\n")
NAK = "NTS: the server refused the cookie (crypto-NAK)"


def make_cert(path, name, issuer=None, start=-1, end=30, ca=False, sans=()):
    """A certificate for name as n.make_cert makes it, written as path.pem
    with its key as path.key; returns it."""
    cert = n.make_cert(name, issuer, start=start, end=end, ca=ca, sans=sans)
    n.write_identity(path, cert)
    return cert


# --- the tampering relay ------------------------------------------------------

def fields(reply):
    """(type, offset, length) of each extension field after the header."""
    out, at = [], 48
    while at + 4 <= len(reply):
        kind, length = struct.unpack(">HH", reply[at:at + 4])
        if length < 4:
            break
        out.append((kind, at, length))
        at += length
    return out


def tamper(mode, reply):
    f = {kind: (at, length) for kind, at, length in fields(reply)}
    uid_at, _ = f[0x0104]
    auth_at, _ = f[0x0404]
    b = bytearray(reply)
    if mode == "flip":
        b[-5] ^= 1                           # inside the ciphertext
    elif mode == "flip-header":
        b[44] ^= 1                           # the transmit timestamp
    elif mode == "swap-uid":
        b[uid_at + 4] ^= 0xFF
    elif mode == "strip":
        b = b[:auth_at]
    elif mode == "nak":
        b[1] = 0                             # stratum 0
        b[12:16] = b"NTSN"                   # kiss code
        b = b[:auth_at]
    return bytes(b)


class Relay(h.FakeServer):
    """127.0.0.3:123 to chronyd on 127.0.0.2:123 and back. The first reply is
    changed as mode says (or, with 'replay', every later reply is replaced by
    the first; with 'drop8', the first eight are lost; with 'nak-all', every
    reply becomes a crypto-NAK; with 'nak-first', a forged crypto-NAK goes
    20 ms before every genuine reply); every reply waits delay seconds."""

    def __init__(self, mode=None, delay=0.0):
        super().__init__()
        self.mode, self.delay, self.requests, self.seen, self.replies = mode, delay, 0, [], []
        self.sock = self.bound("127.0.0.3", 123, socket.SOCK_DGRAM)
        self.up = self.bound("127.0.0.3", 0, socket.SOCK_DGRAM)
        self.serve(self._run)

    def _run(self):
        client, first, pending, n = None, None, [], 0
        while not self.stopped:
            now = time.monotonic()
            for item in [p for p in pending if p[0] <= now]:
                pending.remove(item)
                self.sock.sendto(item[1], client)
            ready, _, _ = select.select([self.sock, self.up], [], [], 0.01)
            for s in ready:
                data, source = s.recvfrom(4096)
                if s is self.sock:
                    client = source
                    self.requests += 1
                    self.seen.append(data)
                    self.up.sendto(data, ("127.0.0.2", 123))
                    continue
                n += 1
                self.replies.append(data)
                if self.mode in ("drop6", "drop8") and n <= int(self.mode[4:]):
                    continue
                if self.mode == "nak-all":
                    data = tamper("nak", data)
                elif self.mode == "nak-first":
                    # A forged NAK 20 ms before the genuine reply.
                    pending.append((time.monotonic() + self.delay, tamper("nak", data)))
                    pending.append((time.monotonic() + self.delay + 0.02, data))
                    continue
                elif n == 1:
                    first = data
                    if self.mode in ("flip", "flip-header", "swap-uid", "strip", "nak"):
                        data = tamper(self.mode, data)
                elif self.mode == "replay":
                    data = first
                pending.append((time.monotonic() + self.delay, data))


@unittest.skipUnless(os.path.exists(CHRONYD) or os.environ.get("CI"),
                     "peers not fetched: run tests/peers/fetch")
class Nts(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = d = tempfile.mkdtemp(prefix="nts-", dir=h.scratch())
        ca = make_cert(os.path.join(d, "ca"), "horal test CA", ca=True, start=-2, end=60)
        cls.ca = os.path.join(d, "ca.pem")
        sans = ("localhost", "fake.test", "127.0.0.1", "::1", "127.0.0.2", "127.0.0.4",
                "127.0.0.5")
        make_cert(os.path.join(d, "good"), "localhost", ca, sans=sans)
        make_cert(os.path.join(d, "expired"), "expired.test", ca, start=-20, end=-10,
                  sans=("expired.test",))
        make_cert(os.path.join(d, "notyet"), "notyet.test", ca, start=10, end=20,
                  sans=("notyet.test",))
        make_cert(os.path.join(d, "stranger"), "localhost", sans=sans)  # self-signed, untrusted
        good = os.path.join(d, "good")
        cls.servers = [
            h.chronyd(d, "main", ("127.0.0.1", "::1"), good),
            h.chronyd(d, "behind", ("127.0.0.2",), good, extra="ntsntpserver 127.0.0.3\n"),
            h.chronyd(d, "expired", ("127.0.0.6",), os.path.join(d, "expired")),
            h.chronyd(d, "notyet", ("127.0.0.7",), os.path.join(d, "notyet")),
        ]
        cls.addClassCleanup(h.stop_servers, cls.servers)
        for host in ("127.0.0.1", "::1", "127.0.0.2", "127.0.0.6", "127.0.0.7"):
            h.wait_for_port(host, 4460)
        cls.enterClassContext(h.hosts(HOSTS))

    def nts(self, *args, **run):
        return h.run("--nts", "--nts-ca", self.ca, *args, **run)

    def test_true_offset_over_both_families(self):
        for host in ("localhost", "127.0.0.1", "::1"):
            with self.subTest(host=host):
                r = self.nts("-pv", host, clock=h.Clock(shift="-2.5"))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.002)
                self.assertLess(r.elapsed, 1)

    def test_clock_at_1970_is_set_from_the_authenticated_time(self):
        before = time.time()
        r = self.nts("-v", "localhost", clock=h.Clock(now="0"))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        (sec, usec), = r.set_calls
        self.assertLess(abs(sec + usec / 1e6 - before), 2)
        self.assertEqual(h.date_line(sec), r.out.splitlines(True)[0])

    def test_refusals(self):
        d = self.dir
        before = f"{h.HORAL}: NTS: the server's time is before a certificate of the server becomes valid\n"
        after = f"{h.HORAL}: NTS: the server's time is after a certificate of the server expired\n"
        untrusted = "the server's certificate was refused: The certificate is NOT trusted. " \
                    "The certificate issuer is unknown.\n"
        cases = [
            ("untrusted", ["-p", "127.0.0.1"], {"ca": os.path.join(d, "stranger.pem")},
             "NTS-KE: " + untrusted),
            # localhost is 127.0.0.1 and ::1: each refuses, the first is named.
            ("untrusted at both addresses", ["-p", "localhost"], {"ca": os.path.join(d, "stranger.pem")},
             f"{h.HORAL}: NTS-KE: 127.0.0.1: {untrusted}{h.HORAL}: NTS-KE: {untrusted}"),
            ("wrong name", ["-p", "wrongname.test"], {},
             "NTS-KE: the server's certificate was refused"),
            ("expired", ["-p", "expired.test"], {}, after),
            ("expired, clock at 1970", ["-p", "expired.test"], {"clock": h.Clock(now="0")}, after),
            ("not yet valid", ["-p", "notyet.test"], {}, before),
            ("not yet valid, clock at 1970", ["-p", "notyet.test"], {"clock": h.Clock(now="0")},
             before),
            ("no NTS-KE service", ["-p", "fake.test"], {},
             "NTS-KE: Could not connect: Connection refused\n"),
        ]
        for name, args, opts, want in cases:
            with self.subTest(name):
                ca = opts.pop("ca", self.ca)
                r = h.run("--nts", "--nts-ca", ca, *args, **opts)
                self.assertEqual((1, ""), (r.rc, r.out), r)
                self.assertTrue(r.err.startswith(want if want.startswith(h.HORAL)
                                                 else f"{h.HORAL}: {want}"), r.err)
                self.assertEqual([], r.set_calls)

    def test_tampered_first_reply_is_dropped_silently(self):
        # A forgery neither prints nor ends the attempt early: the wait runs
        # out, and the next request gets the genuine answer.
        for mode in ("flip", "flip-header", "swap-uid", "strip"):
            with self.subTest(mode), Relay(mode) as relay:
                r = self.nts("-pv", "127.0.0.2")
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(2, relay.requests)
                self.assertGreaterEqual(r.elapsed, 0.6)

    def test_kept_cookies_make_no_key_establishment(self):
        # --nts-state: the first run makes the one key establishment; the
        # next ones send a kept cookie each, never one sent before.
        state = os.path.join(tempfile.mkdtemp(dir=self.dir), "state")
        made = []
        with Relay() as relay:
            for _ in range(3):
                before = h.tcp_connections_made()
                r = self.nts("--nts-state", state, "-pv", "127.0.0.2")
                made.append(h.tcp_connections_made() - before)
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertLess(abs(h.offset_of(r)), 0.002)
        self.assertEqual([1, 0, 0], made)
        sent = [[v for kind, v, _ in n.fields_of(q) if kind == n.COOKIE][0] for q in relay.seen]
        self.assertEqual(3, len(set(sent)), "three requests, three cookies")
        # Seven cookies kept: each run sends one and asks for no more, and
        # the reply brings one back. 228 bytes of UDP payload each way, 512
        # on the wire with the IPv4 and UDP headers.
        self.assertEqual([[]] * 3, [[k for k, _, _ in n.fields_of(q) if k == n.PLACEHOLDER]
                                    for q in relay.seen])
        self.assertEqual([228] * 3, [len(q) for q in relay.seen])
        self.assertEqual([228] * 3, [len(q) for q in relay.replies])

    def test_kept_cookies_of_a_restarted_server_draw_a_nak(self):
        # chronyd started again with new keys (a dump folder of its own)
        # refuses the kept cookie: one new key establishment, and the run
        # succeeds; the next one uses the new session.
        d = tempfile.mkdtemp(dir=self.dir)
        state = os.path.join(d, "state")
        good = os.path.join(self.dir, "good")
        made = []
        for name in ("first", "restarted"):
            server = h.chronyd(d, name, ("127.0.0.4",), good)
            try:
                h.wait_for_port("127.0.0.4", 4460)
                for _ in range(2 if name == "restarted" else 1):
                    before = h.tcp_connections_made()
                    r = self.nts("--nts-state", state, "-pv", "127.0.0.4")
                    made.append(h.tcp_connections_made() - before)
                    self.assertEqual((0, ""), (r.rc, r.err), r)
            finally:
                h.stop_servers([server])
        self.assertEqual([1, 1, 0], made)

    def test_crypto_nak_makes_a_new_key_establishment(self):
        # A NAK cannot be authenticated: it drops the cookies, and the next
        # request, with a cookie of a new key establishment, is answered.
        with Relay("nak") as relay:
            r = self.nts("-pv", "127.0.0.2")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(2, relay.requests)
        self.assertGreaterEqual(r.elapsed, 0.6)

    def test_only_crypto_naks_end_the_query(self):
        # Two key establishments in a row that draw only NAKs.
        with Relay("nak-all") as relay:
            r = self.nts("-pv", "127.0.0.2")
        self.assertEqual((1, "", f"{h.HORAL}: {NAK}\n"),
                         (r.rc, r.out, r.err))
        self.assertEqual(2, relay.requests)
        self.assertGreaterEqual(r.elapsed, 1.2)
        self.assertLess(r.elapsed, 3)

    def test_forged_crypto_nak_before_the_genuine_reply(self):
        # Each genuine reply 20 ms after its forged NAK: a burst of four.
        with Relay("nak-first") as relay:
            r = self.nts("-pv", "127.0.0.2")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(4, relay.requests)
        self.assertLess(r.elapsed, 0.6)

    def test_long_query_uses_more_cookies_than_given(self):
        # Six replies lost take six of the eight cookies and bring none; the
        # burst's four samples then need the two left and the ones their
        # replies bring: ten requests, one key establishment.
        before = h.tcp_connections_made()
        with Relay("drop6", delay=0.05) as relay:
            r = self.nts("-pv", "127.0.0.2", timeout=30)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual((10, 1), (relay.requests, h.tcp_connections_made() - before))

    def test_empty_cookie_pool_makes_a_new_key_establishment(self):
        # Eight lost replies use up the eight cookies; the ninth request needs
        # a new key establishment within the window, and its reply counts.
        with Relay("drop8") as relay:
            r = self.nts("-pv", "127.0.0.2", timeout=30)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(9, relay.requests)
        self.assertGreaterEqual(r.elapsed, 8 * 0.6)

    def test_replayed_reply_is_not_a_new_sample(self):
        # Every reply after the first is the first again: rejected, never a
        # second sample, so the burst ends with the one it measured.
        with Relay("replay", delay=0.25):
            r = self.nts("-p", "--json", "127.0.0.2", timeout=30)
        self.assertEqual(0, r.rc, r)
        source = json.loads(r.out)["sources"][0]
        self.assertNotIn("jitter", source, "one sample only")


# --- ntpsec's ntpd ------------------------------------------------------------------

SHM_KEY = 0x4e545030  # ntpd's shared-memory reference clock, unit 0


class ShmRefclock:
    """Feeds the machine's clock, every half second, into the shared-memory
    segment that ntpd reads as a reference clock (the classic layout: mode
    1, count, clock and receive stamps, leap, precision, samples, valid).
    The segment lives in the sandbox's own IPC namespace."""

    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        libc.shmdt.argtypes = [ctypes.c_void_p]
        self.libc = libc
        self.id = libc.shmget(SHM_KEY, 96, 0o1000 | 0o600)  # IPC_CREAT
        if self.id < 0:
            raise OSError(ctypes.get_errno(), "shmget")
        self.addr = libc.shmat(self.id, None, 0)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._feed, daemon=True)
        self._thread.start()

    def _feed(self):
        count = 0
        while not self._stop.is_set():
            t = time.time()
            sec, usec = int(t), int((t - int(t)) * 1e6)
            count += 1
            data = struct.pack("=iiqi4xqiiiiiII32x", 1, count, sec, usec, sec, usec,
                               0, -20, 3, 1, usec * 1000, usec * 1000)
            ctypes.memmove(self.addr, data, len(data))
            self._stop.wait(0.5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.libc.shmdt(self.addr)
        self.libc.shmctl(self.id, 0, None)  # IPC_RMID


def ntp_stratum():
    """The stratum and reference timestamp of 127.0.0.1:123's answer, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(b"\x23" + bytes(47), ("127.0.0.1", 123))
        reply = s.recv(1024)
    return reply[1], struct.unpack(">Q", reply[16:24])[0]


def ntpd(dir, cert, synchronised):
    """ntpsec's ntpd with NTS on 127.0.0.1 and ::1, without upstream
    (orphan mode, stratum 5) or synchronised to the shared-memory clock."""
    conf = os.path.join(dir, "ntp.conf")
    with open(conf, "w") as f:
        f.write(("tos minclock 1 minsane 1\nrefclock shm unit 0 refid SHM minpoll 0 maxpoll 0\n"
                 if synchronised else "tos orphan 5 orphanwait 1\n")
                + f"nts enable mintls TLS1.3\nnts cert {cert}.pem\nnts key {cert}.key\n"
                f"nts cookie {dir}/cookies\ndriftfile {dir}/drift\nlogfile {dir}/log\n"
                "restrict default kod limited nomodify noquery\nrestrict 127.0.0.1\n"
                "restrict ::1\n")
    # -n: no fork; no -u, which fails in a user namespace. It cannot adjust
    # the clock there, and serves all the same.
    return subprocess.Popen([NTPD, "-n", "-c", conf, "-p", os.path.join(dir, "pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@unittest.skipUnless(os.path.exists(NTPD) or os.environ.get("CI"),
                     "peers not fetched: run tests/peers/fetch")
class Ntpsec(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = tempfile.mkdtemp(prefix="ntpsec-", dir=h.scratch())
        cls.cert = os.path.join(cls.dir, "cert")
        make_cert(cls.cert, "localhost", sans=("localhost", "127.0.0.1", "::1"))
        cls.enterClassContext(h.hosts(HOSTS))

    def serve(self, synchronised, ready):
        """ntpd until the test ends, once its answers show ready(stratum, reference)."""
        d = tempfile.mkdtemp(dir=self.dir)
        p = ntpd(d, self.cert, synchronised)
        self.addCleanup(p.wait)
        self.addCleanup(p.terminate)
        for _ in range(200):
            try:
                if ready(*ntp_stratum()):
                    h.wait_for_port("127.0.0.1", 4460)
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("ntpd did not become ready")

    def nts(self, *args):
        return h.run("--nts", "--nts-ca", self.cert + ".pem", *args)

    def test_orphan_mode(self):
        # No upstream: stratum 5 and a zero reference timestamp, which NTS
        # accepts and plain SNTP does not.
        self.serve(False, lambda stratum, reference: stratum == 5)
        for host in ("localhost", "::1"):
            with self.subTest(host=host):
                r = self.nts("-pv", host)
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertLess(abs(h.offset_of(r)), 0.002)
        r = h.run("-pn", "127.0.0.1")
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertTrue(r.err.startswith(f"{h.HORAL}: Incomprehensible NTP packet rejected\n"), r.err)

    def test_kept_cookies(self):
        self.serve(False, lambda stratum, reference: stratum == 5)
        state = os.path.join(tempfile.mkdtemp(dir=self.dir), "state")
        made = []
        for _ in range(3):
            before = h.tcp_connections_made()
            r = self.nts("--nts-state", state, "-pv", "localhost")
            made.append(h.tcp_connections_made() - before)
            self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual([1, 0, 0], made)

    def test_synchronised_to_a_reference_clock(self):
        with ShmRefclock():
            self.serve(True, lambda stratum, reference: stratum == 1 and reference != 0)
            r = self.nts("-pv", "localhost")
            self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertLess(abs(h.offset_of(r)), 0.002)
            r = h.run("-pnv", "127.0.0.1", clock=h.Clock(shift="-2.5"))
            self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.002)


class SilentKeyEstablishment(h.TestCase):
    """Slow: 15 s."""

    def test_silent_key_establishment_server_is_bounded(self):
        d = os.path.join(h.scratch(), "nts-silent")
        os.makedirs(d)
        ca = n.make_cert("horal test CA", ca=True)
        identity = n.write_identity(os.path.join(d, "good"),
                                    n.make_cert("fake.test", ca, sans=("fake.test",)))
        with h.hosts(HOSTS), FakeKeServer(identity, silent, tls=False):
            r = h.run("--nts", "--nts-ca", n.write_pem(os.path.join(d, "ca.pem"), ca), "-pv",
                      "fake.test", timeout=30)
        self.assertEqual((1, "", f"{h.HORAL}: NTS-KE: timed out\n"), (r.rc, r.out, r.err))
        self.assertGreaterEqual(r.elapsed, 14.9)
        self.assertLess(r.elapsed, 16.5)


if __name__ == "__main__":
    h.main()
