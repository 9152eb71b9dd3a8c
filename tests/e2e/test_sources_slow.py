"""Several sources asked at once, against real chronyd servers on 127.0.0.2
to 127.0.0.9, each serving a clock of its own (through the interposer),
plain and with NTS: the falseticker outvoted, no majority refused, silent
sources, a pool, eight sources."""
import os
import re
import tempfile
import unittest

import harness as h
import nts_peer as n

# The clock each server serves, seconds ahead of the machine's.
SHIFTS = {2: 2.5, 3: 2.5, 4: 2.5, 5: 60.0, 6: 60.0, 7: 2.5, 8: 2.5}
SILENT = "127.0.0.9"  # nothing listens there
HOSTS = "".join(f"127.0.0.{i} s{i}.test\n" for i in range(2, 10)) + \
    "".join(f"127.0.0.{i} pool.test\n" for i in (2, 3, 4, 5))
DISAGREES = r"{}: s{}\.test \(127\.0\.0\.{}\): outside the agreed time: offset (59\.9|60\.0)\d+ seconds, " \
            r"error bound 0\.\d+ seconds\n"


def servers(*numbers):
    """The command line that asks s<first>.test with the others as --server."""
    first, *more = numbers
    args = []
    for k in more:
        args += ["--server", f"s{k}.test"]
    return args + [f"s{first}.test"]


@unittest.skipUnless(os.path.exists(h.CHRONYD) or os.environ.get("CI"),
                     "peers not fetched: run tests/peers/fetch")
class Sources(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = d = tempfile.mkdtemp(prefix="sources-", dir=h.scratch())
        ca = n.make_cert("horal test CA", ca=True, start=-2, end=60)
        cls.ca = n.write_pem(os.path.join(d, "ca.pem"), ca)
        names = [f"s{i}.test" for i in range(2, 10)] + ["pool.test"]
        cert = n.write_identity(os.path.join(d, "server"), n.make_cert("s.test", ca, sans=names))
        cls.servers = [h.chronyd(d, f"s{i}", (f"127.0.0.{i}",), cert, shift=shift)
                       for i, shift in SHIFTS.items()]
        cls.addClassCleanup(h.stop_servers, cls.servers)
        for i in SHIFTS:
            h.wait_for_ntp(f"127.0.0.{i}")
            h.wait_for_port(f"127.0.0.{i}", 4460)
        cls.enterClassContext(h.hosts(HOSTS))

    def ask(self, protocol, *args, **run):
        options = ["-n"] if protocol == "plain" else ["--nts", "--nts-ca", self.ca]
        return h.run(*options, "-pv", *args, **run)

    def test_falseticker_outvoted(self):
        for protocol in ("plain", "nts"):
            with self.subTest(protocol):
                r = self.ask(protocol, *servers(2, 3, 4, 5))
                self.assertEqual(0, r.rc, r)
                self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.005)
                self.assertRegex(r.err, "^" + DISAGREES.format(re.escape(h.HORAL), 5, 5) + "$")
                self.assertEqual([], r.set_calls)

    def test_two_against_two_is_refused(self):
        for protocol in ("plain", "nts"):
            with self.subTest(protocol):
                r = h.run(*(["-n"] if protocol == "plain" else ["--nts", "--nts-ca", self.ca]),
                          "-v", *servers(2, 5, 3, 6))
                self.assertEqual((1, ""), (r.rc, r.out), r)
                self.assertEqual(f"{h.HORAL}: Not enough sources agree: 2 of 4, at least 3 needed\n",
                                 r.err)
                self.assertEqual([], r.set_calls)

    def test_a_silent_source_of_three(self):
        # Plain: the silent one fills its window (15 s); NTS: nothing takes
        # its key establishment. The two others agree, and so the clock is set.
        cases = [("plain", 15.0, "Not enough valid responses received in time"),
                 ("nts", 0.0, "NTS-KE: Could not connect: Connection refused")]
        for protocol, at_least, why in cases:
            with self.subTest(protocol):
                r = h.run(*(["-n"] if protocol == "plain" else ["--nts", "--nts-ca", self.ca]),
                          "-v", *servers(2, 9, 3), timeout=40)
                self.assertEqual(0, r.rc, r)
                self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.005)
                self.assertEqual(f"{h.HORAL}: s9.test (127.0.0.9): {why}\n", r.err)
                self.assertEqual(1, len(r.set_calls))
                self.assertGreaterEqual(r.elapsed, at_least)
                self.assertLess(r.elapsed, at_least + 2)
                r = self.ask(protocol, "--min-sources", "3", *servers(2, 9, 3), timeout=40)
                self.assertEqual((1, ""), (r.rc, r.out), r)
                self.assertTrue(r.err.endswith(
                    f"{h.HORAL}: Not enough sources agree: 2 of 3, at least 3 needed\n"), r.err)

    def test_pool_of_four_addresses(self):
        for protocol in ("plain", "nts"):
            with self.subTest(protocol):
                r = self.ask(protocol, "--pool", "pool.test")
                self.assertEqual(0, r.rc, r)
                self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.005)
                self.assertRegex(r.err, r"^\S+: pool\.test \(127\.0\.0\.5\): outside the agreed "
                                        r"time: offset (59\.9|60\.0)\d+ seconds, error bound "
                                        r"0\.\d+ seconds\n$")
        r = self.ask("plain", "--pool", "--min-sources", "5", "pool.test")
        self.assertEqual((1, "", f"{h.HORAL}: --min-sources 5 is more than the sources of the pool (4)\n"),
                         (r.rc, r.out, r.err))

    def test_eight_sources(self):
        for protocol in ("plain", "nts"):
            with self.subTest(protocol):
                # Five at +2.5 s, two at +60 s, one silent.
                r = self.ask(protocol, *servers(2, 3, 4, 5, 6, 7, 8, 9), timeout=40)
                self.assertEqual(0, r.rc, r)
                self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.005)
                lines = r.err.splitlines()
                self.assertEqual(3, len(lines), r.err)
                self.assertTrue(lines[0].startswith(f"{h.HORAL}: s9.test (127.0.0.9): "), r.err)


if __name__ == "__main__":
    h.main()
