"""Several sources asked at once, against real chronyd servers on 127.0.0.2
to 127.0.0.9, each serving a clock of its own (through the interposer),
plain and with NTS: the falseticker outvoted, no majority refused, one
address named twice, silent sources, a pool, eight sources; and the runs of
fake servers that take their bounds in full."""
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
TIED = r"{}: s{}\.test \(127\.0\.0\.{}\): no single largest group: " \
       r"offset (2\.[45]|59\.9|60\.0)\d+ seconds, error bound 0\.\d+ seconds\n"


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
                tied = "".join(TIED.format(re.escape(h.HORAL), k, k) for k in (2, 5, 3, 6))
                self.assertRegex(r.err, "^" + tied + re.escape(
                    f"{h.HORAL}: Not enough sources agree: 2 of 4, at least 3 needed\n") + "$")
                self.assertEqual([], r.set_calls)

    def test_one_address_named_twice_votes_once(self):
        # s5.test and 127.0.0.5 are one chronyd at +60 s: one vote against
        # s2's, no majority; named once more beside s3, it is outvoted.
        for protocol in ("plain", "nts"):
            with self.subTest(protocol):
                r = self.ask(protocol, "--server", "s5.test", "--server", "127.0.0.5", "s2.test")
                self.assertEqual((1, ""), (r.rc, r.out), r)
                self.assertTrue(r.err.startswith(
                    f"{h.HORAL}: s5.test (127.0.0.5): also named 127.0.0.5: asked once\n"), r.err)
                self.assertTrue(r.err.endswith(
                    f"{h.HORAL}: Not enough sources agree: 1 of 2, at least 2 needed\n"), r.err)
                r = self.ask(protocol, "--server", "s5.test", "--server", "127.0.0.5", "--server",
                             "s3.test", "s2.test")
                self.assertEqual(0, r.rc, r)
                self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.005)

    def test_a_silent_source_of_four(self):
        # Plain: the three others decide the run for certain as soon as they
        # agree, and the silent one is not needed after the grace (twice the
        # longest round trip, at least 10 ms); NTS: nothing takes its key
        # establishment. The three agree, and so the clock is set.
        cases = [("plain", 0.0, "not needed: the others agreed first"),
                 ("nts", 0.0, "NTS-KE: Could not connect: Connection refused")]
        for protocol, at_least, why in cases:
            with self.subTest(protocol):
                r = h.run(*(["-n"] if protocol == "plain" else ["--nts", "--nts-ca", self.ca]),
                          "-v", *servers(2, 9, 3, 4), timeout=40)
                self.assertEqual(0, r.rc, r)
                self.assertAlmostEqual(2.5, h.offset_of(r), delta=0.005)
                self.assertEqual(f"{h.HORAL}: s9.test (127.0.0.9): {why}\n", r.err)
                self.assertEqual(1, len(r.set_calls))
                self.assertGreaterEqual(r.elapsed, at_least)
                self.assertLess(r.elapsed, at_least + 1)
                # Two of three: the silent one could tie with either, so
                # nothing is decided early, and with three needed nothing
                # agrees: plain takes the silent one's whole window.
                r = self.ask(protocol, *servers(2, 9, 3), timeout=40)
                self.assertEqual(0, r.rc, r)
                if protocol == "plain":
                    self.assertGreaterEqual(r.elapsed, 15.0)
                    self.assertEqual(f"{h.HORAL}: s9.test (127.0.0.9): Not enough valid responses "
                                     "received in time\n", r.err)
                r = self.ask(protocol, "--min-sources", "3", *servers(2, 9, 3), timeout=40)
                self.assertEqual((1, ""), (r.rc, r.out), r)
                self.assertTrue(r.err.endswith(
                    f"{h.HORAL}: Not enough sources agree: 2 of 3, at least 3 needed\n"), r.err)
                if protocol == "plain":
                    self.assertGreaterEqual(r.elapsed, 15.0)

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
        self.assertEqual((1, "", f"{h.HORAL}: --min-sources 5 is more than the distinct sources (4)\n"),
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


class FullBounds(h.TestCase):
    """Runs that keep their bounds in full, against fake servers."""

    def test_a_run_that_cannot_be_decided_early(self):
        # Two of four agree, one at +60 s, one silent: until the silent one
        # ends, it could still make three.
        good = h.answer_all(lambda q: h.real_reply(q, 0.0))
        with h.hosts("127.0.0.2 t2\n127.0.0.3 t3\n127.0.0.5 f5\n127.0.0.9 s9\n"), \
                h.SntpServer(good, host="127.0.0.2"), h.SntpServer(good, host="127.0.0.3"), \
                h.SntpServer(h.answer_all(lambda q: h.real_reply(q, 60.0)), host="127.0.0.5"):
            r = h.run("-pn", "--server", "f5", "--server", "s9", "--server", "t3", "t2", timeout=40)
        self.assertEqual((1, ""), (r.rc, r.out), r)
        self.assertGreaterEqual(r.elapsed, 15.0)
        self.assertTrue(r.err.startswith(f"{h.HORAL}: s9 (127.0.0.9): Not enough valid responses "
                                         "received in time\n"), r.err)
        self.assertTrue(r.err.endswith("Not enough sources agree: 2 of 4, at least 3 needed\n"), r.err)

    def test_timeout_only_shortens(self):
        r = h.run("-pn", "--timeout", "30", "127.0.0.9", timeout=40)
        self.assertFailedWithin(r, "Not enough valid responses received in time", 15.0, 16.5)


if __name__ == "__main__":
    h.main()
