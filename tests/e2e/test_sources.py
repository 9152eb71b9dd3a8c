"""Several sources against fake servers of the tests' own on 127.0.0.2 to
127.0.0.9 and ::1, on the machine's clock (the several-sources mode carries
its samples on the monotonic clock, which a frozen wall clock would
contradict): one vote per address, only synchronised servers vote, intervals
that hold the servers' own error, a clock stepped during the run, the early
decision, sources without a thread, the JSON of a tie, the pool's addresses
and counts, --timeout."""
import contextlib
import json
import os
import re
import socket
import struct
import threading
import time

import harness as h

HOSTS = ("127.0.0.2 t2\n127.0.0.3 t3\n127.0.0.4 t4\n127.0.0.5 f5\n127.0.0.5 f5b\n"
         "127.0.0.6 u6\n127.0.0.7 u7\n127.0.0.9 s9\n"
         "127.0.0.3 p.test\n::1 p.test\n127.0.0.1 q.test\n::1 q.test\n")
SLOW = 2.0 if os.environ.get("HORAL_SANITIZED") == "1" else 1.0  # instrumented, it starts slower
DIGITS = r"-?\d+\.\d{6}"


def good(offset=0.0, **fields):
    """An answer function: every reply at once, offset seconds ahead of the
    machine's clock, with the header fields given."""
    return h.answer_all(lambda q: h.real_reply(q, offset, **fields))


def after(n, offset=0.0):
    """An answer function that answers only from its n-th request on."""
    return lambda k, q: [(0, h.real_reply(q, offset), None)] if k >= n else []


def held(seconds, offset=0.0, **fields):
    """An answer function: every reply sent seconds after its request came,
    stamped as a server that held it that long (its clock offset seconds
    ahead of the machine's)."""
    def answer(k, q):
        t = h.fixed(time.time() + h.NTP_EPOCH + offset)
        return [(seconds, h.ntp_reply(q, receive=t, transmit=t + h.fixed(seconds), **fields),
                 None)]
    return answer


def dispersed(offset, seconds, late=1):
    """An answer function: offset seconds ahead, a root dispersion of
    seconds, answering from its late-th request on."""
    d = round(seconds * 65536)
    return lambda k, q: [(0, h.real_reply(q, offset, dispersion=d), None)] if k >= late else []


class SlowResolver(h.FakeServer):
    """A name server on 127.0.0.1:53 that answers every query seconds after
    it came: the A record of a name of names, no AAAA record, NXDOMAIN for
    any other name."""

    def __init__(self, names, seconds):
        super().__init__()
        self.names, self.seconds = names, seconds
        self.sock = self.bound("127.0.0.1", 53, socket.SOCK_DGRAM)
        self.sock.settimeout(0.2)
        self.serve(self._serve)

    def _serve(self):
        while not self.stopped:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Timer(self.seconds, self._answer, (query, peer)).start()

    def _answer(self, query, peer):
        labels, i = [], 12  # the question's name, then its type and class
        while query[i]:
            labels.append(query[i + 1:i + 1 + query[i]].decode())
            i += 1 + query[i]
        end = i + 1
        address = self.names.get(".".join(labels))
        want_a = query[end:end + 2] == b"\0\1"
        answers = 1 if address is not None and want_a else 0
        rcode = 3 if address is None else 0
        reply = (query[:2] + struct.pack(">HHHHH", 0x8180 | rcode, 1, answers, 0, 0)
                 + query[12:end + 4])
        if answers:
            reply += struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
        with contextlib.suppress(OSError):
            self.sock.sendto(reply, peer)


def line(host, address, text):
    return f"{h.HORAL}: {host} ({address}): {text}\n"


class Sources(h.TestCase):
    def setUp(self):
        self.enterContext(h.hosts(HOSTS))

    def servers(self, **answers):
        """Fake servers: name (t2, f5, ...) to answer function."""
        for name, answer in answers.items():
            self.enterContext(h.SntpServer(answer, host=f"127.0.0.{name[-1]}"))

    def report(self, r):
        return json.loads(r.out.encode())

    def assertTimeSet(self, r, offset, before):
        """One step, to the machine's clock plus offset when it was set."""
        self.assertEqual(1, len(r.set_calls), r)
        sec, usec = r.set_calls[0]
        set_to = sec + usec / 1e6 - offset
        self.assertGreaterEqual(set_to, before - 0.01)
        self.assertLessEqual(set_to, time.time() + 0.01)

    def test_one_vote_per_address(self):
        self.servers(t2=good(), t3=good(), f5=good(60.0))
        merged = {"f5 127.0.0.5": "also named 127.0.0.5", "f5 f5": "also named f5",
                  "f5 f5b": "also named f5b"}
        # (command line, the pair that is one source, status)
        cases = [(["--server", "f5", "--server", "127.0.0.5", "t2"], "f5 127.0.0.5", 1),
                 (["--server", "f5", "--server", "f5", "t2"], "f5 f5", 1),
                 (["--pool", "--server", "f5", "--server", "f5b", "t2"], "f5 f5b", 1),
                 (["--server", "f5", "--server", "127.0.0.5", "--server", "t3", "t2"],
                  "f5 127.0.0.5", 0)]
        for args, pair, status in cases:
            with self.subTest(args):
                r = h.run("-pnv", *args)
                self.assertEqual(status, r.rc, r)
                self.assertTrue(r.err.startswith(line("f5", "127.0.0.5", merged[pair] + ": asked once")),
                                r.err)
                if status == 0:
                    self.assertLess(abs(h.offset_of(r)), 0.01)
                    self.assertIn(line("f5", "127.0.0.5", "outside the agreed time: offset 60.0")[:-1],
                                  re.sub(r"offset (59\.9|60\.0)\d+", "offset 60.0", r.err))
                else:
                    self.assertTrue(r.err.endswith(
                        f"{h.HORAL}: Not enough sources agree: 1 of 2, at least 2 needed\n"), r.err)
                    self.assertEqual(2, r.err.count("no single largest group"), r.err)

    def test_one_request_to_a_merged_address(self):
        with h.SntpServer(good(), host="127.0.0.2"), h.SntpServer(good(), host="127.0.0.5") as f5:
            r = h.run("-pn", "--server", "f5", "--server", "f5b", "--server", "127.0.0.5", "t2")
        self.assertEqual(0, r.rc, r)
        self.assertEqual(1, len(f5.requests))
        self.assertEqual(line("f5", "127.0.0.5", "also named f5b, 127.0.0.5: asked once"), r.err)

    def test_only_synchronised_servers_vote(self):
        # Two servers at +60 s that say they have no time to give, one good.
        rd = round(1.6 * 65536) + 1
        cases = [({"li": 3}, "not synchronised (leap indicator 3)"),
                 ({"stratum": 16}, "not synchronised (stratum 16)"),
                 ({"stratum": 0, "refid": b"DENY"}, "not synchronised (kiss code DENY)"),
                 ({"stratum": 0, "refid": b"A\x1b[2"}, "not synchronised (kiss code A?[2)"),
                 ({"dispersion": rd}, "not synchronised (root distance 1.6 s)"),
                 ({"root_delay": 2 * rd}, "not synchronised (root distance 1.6 s)")]
        for fields, reason in cases:
            with self.subTest(reason=reason, fields=fields), \
                    h.SntpServer(good(), host="127.0.0.2"), \
                    h.SntpServer(good(60.0, **fields), host="127.0.0.6") as u6, \
                    h.SntpServer(good(60.0, **fields), host="127.0.0.7"):
                why = line("u6", "127.0.0.6", reason) + line("u7", "127.0.0.7", reason)
                r = h.run("-pnv", "--min-sources", "1", "--server", "u6", "--server", "u7", "t2")
                self.assertEqual((0, why), (r.rc, r.err), r)
                self.assertLess(abs(h.offset_of(r)), 0.01)
                self.assertEqual(1, len(u6.requests), "the first reply ends the source")
                r = h.run("-nv", "--server", "u6", "--server", "u7", "t2")
                self.assertEqual((1, "", why + f"{h.HORAL}: Not enough sources agree: 1 of 3, "
                                  "at least 2 needed\n", []),
                                 (r.rc, r.out, r.err, r.set_calls))

    def test_root_distance_lets_lan_servers_agree(self):
        # Three servers 2 ms apart, each claiming 10 ms of root delay and of
        # root dispersion: their intervals (15 ms wide each way) overlap.
        ten_ms = round(0.01 * 65536)
        self.servers(t2=good(0.0, root_delay=ten_ms, dispersion=ten_ms),
                     t3=good(0.002, root_delay=ten_ms, dispersion=ten_ms),
                     t4=good(0.004, root_delay=ten_ms, dispersion=ten_ms))
        r = h.run("-pn", "--json", "--server", "t3", "--server", "t4", "t2")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        report = self.report(r)
        self.assertAlmostEqual(0.002, report["offset"], delta=0.002)
        self.assertEqual(["agrees"] * 3, [s["status"] for s in report["sources"]])
        # RFC 5905's root distance: max(10 ms, root delay + delay) / 2 + root
        # dispersion + the precisions (2^-20 s and 1 us) and 15 ppm of the
        # round trip; one sample each, so no jitter.
        for s in report["sources"]:
            delay = s["error_bound"]  # no hold: the bound is the delay
            self.assertAlmostEqual((ten_ms / 65536 + delay) / 2 + ten_ms / 65536 + 2 ** -20 + 1e-6
                                   + 15e-6 * delay, s["root_distance"], delta=2e-6)
        # Half the width of the intersection: the narrowest reach of any one.
        self.assertGreater(report["error_bound"], 0.010)
        self.assertLess(report["error_bound"], 0.015)

    def test_a_clock_stepped_during_the_run(self):
        # +3600 s once, while a silent source keeps the run in its grace;
        # -1 s every 0.5 s while the run waits for a source that answers its
        # third request (--min-sources 3). The time set is the servers'.
        cases = [("0.3:3600", ["--server", "s9"], dict(t2=good(2.5), t3=good(2.5))),
                 ("0.25:-1:0.5", ["--min-sources", "3", "--server", "t4"],
                  dict(t2=good(2.5), t3=good(2.5), t4=after(3, 2.5)))]
        for steps, args, servers in cases:
            with self.subTest(steps=steps), h.SntpServer(servers["t2"], host="127.0.0.2"), \
                    h.SntpServer(servers["t3"], host="127.0.0.3"), \
                    h.SntpServer(servers.get("t4", lambda k, q: []), host="127.0.0.4"):
                before = time.time()
                r = h.run("-nv", "--server", "t3", *args, "t2", clock=h.Clock(steps=steps))
                self.assertEqual(0, r.rc, r)
                self.assertTimeSet(r, 2.5, before)
                stepped = 3600 if steps == "0.3:3600" else -int((r.elapsed - 0.25) / 0.5 + 1)
                self.assertAlmostEqual(2.5 - stepped, h.offset_of(r), delta=1.01)

    def test_a_decision_as_soon_as_it_is_decided(self):
        self.servers(t2=good(), t3=good(), t4=good())
        r = h.run("-pn", "--json", "--server", "t3", "--server", "t4", "--server", "s9", "t2")
        self.assertEqual((0, line("s9", "127.0.0.9", "not needed: the others agreed first")),
                         (r.rc, r.err), r)
        self.assertLess(r.elapsed, SLOW)
        self.assertEqual(["agrees", "agrees", "agrees", "not_needed"],
                         [s["status"] for s in self.report(r)["sources"]])
        self.assertNotIn("reason", self.report(r)["sources"][3])

    def test_an_early_decision_no_later_answer_overturns(self):
        # Seven servers: A and A2 are wide enough to hold both -0.9 and
        # +1.1; B1, B2 at -0.9; D, E1, E2 at +1.1. Whether E1 and E2 lose
        # their first two requests or answer at once, the run sets the time
        # that five of seven hold.
        for late in (1, 3):
            with self.subTest(late=late), contextlib.ExitStack() as stack:
                answers = [dispersed(0.0, 1.4), dispersed(0.1, 1.4), dispersed(-0.9, 0.1),
                           dispersed(-0.9, 0.05), dispersed(1.1, 0.1),
                           dispersed(1.1, 0.05, late), dispersed(1.1, 0.05, late)]
                for k, answer in enumerate(answers):
                    stack.enter_context(h.SntpServer(answer, host=f"127.0.0.{k + 2}"))
                args = [a for k in range(3, 9) for a in ("--server", f"127.0.0.{k}")]
                r = h.run("-pnv", "--json", *args, "127.0.0.2")
                self.assertEqual(0, r.rc, r)
                report = self.report(r)
                self.assertAlmostEqual(1.1, report["offset"], delta=0.06)
                self.assertEqual(["agrees", "agrees", "disagrees", "disagrees", "agrees", "agrees",
                                  "agrees"], [s["status"] for s in report["sources"]])
                if late == 3:
                    self.assertGreater(r.elapsed, 1.1, "it waited for E1 and E2")

    def test_the_grace_narrows_and_ends(self):
        # Four at once decide for certain; the one 300 ms away is not
        # needed, and the run ends one grace (10 ms at least) after the
        # fourth answer.
        self.servers(t2=good(), t3=good(), t4=good(), u6=good(), u7=held(0.3))
        r = h.run("-pn", "--json", "--server", "t3", "--server", "t4", "--server", "u6",
                  "--server", "u7", "t2")
        self.assertEqual(0, r.rc, r)
        self.assertLess(r.elapsed, 0.25 * SLOW)
        self.assertEqual(["agrees"] * 4 + ["not_needed"],
                         [s["status"] for s in self.report(r)["sources"]])

    def test_an_answer_within_the_grace_joins(self):
        # Five 100 ms away decide at about 100 ms, two still out; twice their
        # round trip later the one at 150 ms has joined with its sample, and
        # the silent one is not needed.
        self.servers(t2=held(0.1), t3=held(0.1), t4=held(0.1), f5=held(0.1), u6=held(0.1),
                     u7=held(0.15, 0.001), s9=after(99))
        r = h.run("-pn", "--json", *[a for n in ("t3", "t4", "f5", "u6", "u7", "s9")
                                     for a in ("--server", n)], "t2")
        self.assertEqual(0, r.rc, r)
        sources = self.report(r)["sources"]
        self.assertEqual(["agrees"] * 6 + ["not_needed"], [s["status"] for s in sources])
        self.assertAlmostEqual(0.001, sources[5]["offset"], delta=0.03)
        self.assertEqual(line("s9", "127.0.0.9", "not needed: the others agreed first"), r.err)
        self.assertGreater(r.elapsed, 0.25, "the grace of twice the round trip")
        # Well before the silent one's 15 s window: the bursts take about
        # 0.6 s; an instrumented build in a loaded CI run has taken 1.2 s.
        self.assertLess(r.elapsed, 0.4 + 0.55 * SLOW, r)

    def test_honest_servers_that_claim_tiny_errors_agree(self):
        # Two servers 1 ms apart, each claiming microseconds (their intervals
        # were a fraction of a millisecond wide), and one a minute off: RFC
        # 5905's least delay (10 ms) lets the two agree, as chronyd -Q with
        # minsources 2 sets the clock from them; the falseticker stays outside.
        self.servers(t2=good(2.5), t3=good(2.501), t4=good(60.0))
        r = h.run("-pn", "--json", "--min-sources", "2", "--server", "t3", "--server", "t4", "t2")
        self.assertEqual(0, r.rc, r)
        self.assertRegex(r.err, r"^\S+: t4 \(127\.0\.0\.4\): [^\n]*\n$")
        report = self.report(r)
        self.assertEqual(["agrees", "agrees", "disagrees"], [s["status"] for s in report["sources"]])
        self.assertAlmostEqual(2.5005, report["offset"], delta=0.001)
        for s in report["sources"]:
            self.assertGreater(s["root_distance"], 0.005)

    def test_one_case_one_text(self):
        # Each source's lines together, in the order given, whoever answers
        # first: two servers whose first reply is rejected, one of them late.
        bad = h.ntp_reply(b"\0" * 48, version=0)

        def rejecting_first(delay):
            return lambda k, q: [(delay, bad, None), (delay, h.real_reply(q), None)]
        # All three must agree, so each source's burst runs to its end: one
        # sample from a server at hand, four from the late one, each after
        # its rejected reply.
        texts = {}
        for delay in (0, 0.05, 0, 0.05, 0, 0.05):
            with self.subTest(delay=delay), h.SntpServer(rejecting_first(delay), host="127.0.0.3"), \
                    h.SntpServer(rejecting_first(0.05 - delay), host="127.0.0.4"), \
                    h.SntpServer(good(), host="127.0.0.2"):
                r = h.run("-pn", "--min-sources", "3", "--server", "127.0.0.3", "--server", "127.0.0.4",
                          "127.0.0.2")
                self.assertEqual(0, r.rc, r)
                texts.setdefault(delay, set()).add(r.err)
        rejected = f"{h.HORAL}: {{0}} ({{0}}): Invalid NTP version, packet rejected\n"
        self.assertEqual({0: {rejected.format("127.0.0.3") + 4 * rejected.format("127.0.0.4")},
                          0.05: {4 * rejected.format("127.0.0.3") + rejected.format("127.0.0.4")}}, texts)

    def test_without_threads_every_source_is_asked(self):
        # No thread at all: the look-ups run one after another on the calling
        # thread, and its one loop asks every source.
        self.servers(t2=good(), t3=good(), t4=good())
        for timeout in ((), ("--timeout", "5")):
            with self.subTest(timeout=timeout):
                r = h.run("-pnv", "--json", *timeout, "--server", "t3", "--server", "t4", "t2",
                          faults=h.Faults(thread="1+"))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(["agrees"] * 3, [s["status"] for s in self.report(r)["sources"]])
                self.assertLess(r.elapsed, SLOW)

    def test_one_thread_missing_is_made_up_for(self):
        # The first thread that cannot be started: the calling thread does
        # its work (a look-up, or asking the source), and every source is
        # asked.
        self.servers(t2=good(), t3=good(), t4=good())
        for args in (["--server", "127.0.0.3", "--server", "127.0.0.4", "127.0.0.2"],
                     ["--server", "t3", "--server", "t4", "t2"]):
            with self.subTest(args):
                r = h.run("-pnv", "--json", *args, faults=h.Faults(thread=1))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(["agrees"] * 3, [s["status"] for s in self.report(r)["sources"]])
                self.assertLess(r.elapsed, SLOW)

    def test_json_of_a_tie(self):
        self.servers(t2=good(), f5=good(60.0))
        r = h.run("-pn", "--json", "--server", "f5", "t2")
        self.assertEqual(1, r.rc, r)
        report = self.report(r)
        self.assertEqual((None, None, None, None, None, "refused"),
                         tuple(report[k] for k in ("time", "offset", "error_bound", "address",
                                                   "stratum", "action")))
        self.assertEqual(["tied", "tied"], [s["status"] for s in report["sources"]])
        tied = f"no single largest group: offset {DIGITS} seconds, error bound {DIGITS} seconds\n"
        self.assertRegex(r.err, "^" + re.escape(line("t2", "127.0.0.2", "")[:-1]) + tied
                         + re.escape(line("f5", "127.0.0.5", "")[:-1]) + tied
                         + re.escape(f"{h.HORAL}: Not enough sources agree: 1 of 2, at least 2 "
                                     "needed\n") + "$")
        self.assertNotIn("outside the agreed time", r.err)

    def test_pool_addresses_of_both_families(self):
        # glibc's IPv4 look-up of p.test makes up 127.0.0.1 from its "::1"
        # line: no source; q.test's own 127.0.0.1 line is one.
        with h.SntpServer(good(), host="127.0.0.3"), h.SntpServer(good(), host="::1"), \
                h.SntpServer(good(), host="127.0.0.1") as local:
            for name, addresses, asked in (("p.test", ["127.0.0.3", "::1"], 0),
                                           ("q.test", ["127.0.0.1", "::1"], 1)):
                with self.subTest(name):
                    r = h.run("-pn", "--pool", "--json", name)
                    self.assertEqual((0, ""), (r.rc, r.err), r)
                    self.assertEqual(addresses, [s["address"] for s in self.report(r)["sources"]])
                    self.assertEqual(asked, len(local.requests))

    def test_pool_counts(self):
        # Three names of 12 addresses each, the second sharing 6 with the
        # first, the third the first's own: 18 distinct addresses, 8 asked.
        big = ("".join(f"127.0.1.{i} big1.test\n127.0.1.{i} big3.test\n" for i in range(1, 13))
               + "".join(f"127.0.1.{i} big2.test\n" for i in range(7, 19)))
        with h.hosts(HOSTS + big):
            r = h.run("-pn", "--pool", "--timeout", "0.3", "--server", "big2.test", "--server",
                      "big3.test", "big1.test")
        self.assertEqual(1, r.rc, r)
        lines = r.err.splitlines()
        self.assertIn(f"{h.HORAL}: --pool: 10 more addresses left out: at most 8 sources are asked",
                      lines)
        self.assertIn(f"{h.HORAL}: big1.test (127.0.1.7): also named big2.test, big3.test: asked once",
                      lines)
        self.assertLess(r.elapsed, SLOW)

    def test_count_refusals_come_after_the_look_ups(self):
        r = h.run("-n", "--pool", "--min-sources", "2", "nosuchname")
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertRegex(r.err, "^" + re.escape(f"{h.HORAL}: nosuchname: rc = 1: ") + r".*\n"
                         + re.escape(f"{h.HORAL}: --min-sources 2 is more than the distinct "
                                     "sources (1)\n") + "$")
        r = h.run("-n", "--min-sources", "2", "--server", "f5b", "f5")
        self.assertEqual((1, "", line("f5", "127.0.0.5", "also named f5b: asked once")
                          + f"{h.HORAL}: --min-sources 2 is more than the distinct sources (1)\n"),
                         (r.rc, r.out, r.err))

    def test_failed_sends_of_several_sources(self):
        self.servers(t2=good(), t3=good())
        r = h.run("-pn", "--server", "127.0.0.3", "127.0.0.2", faults=h.Faults(sendto=2))
        self.assertEqual(0, r.rc, r)
        pairs = sorted(re.findall(r"^(.*): Network is unreachable\n(.*): Unable to send NTP "
                                  r"packet to server\n", r.err, re.M))
        self.assertEqual([(f"{h.HORAL}: 127.0.0.{k} (127.0.0.{k})",) * 2 for k in (2, 3)], pairs)

    def test_each_name_on_its_own_clock(self):
        # A resolver that never answers for the .invalid names: the names
        # in the hosts file are asked at once and decide, also behind two
        # dead names in a row; a dead name is not needed, its look-up
        # still running. Two of three cannot decide without it: its
        # look-up fails alone at the run's bound.
        resolver = self.enterContext(h.FakeServer())
        resolver.bound("127.0.0.1", 53, socket.SOCK_DGRAM)
        self.enterContext(h.replaced("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5\n"))
        self.enterContext(h.replaced("/etc/nsswitch.conf", "hosts: files dns\n"))
        self.servers(t2=good(), t3=good(), t4=good(), u6=good(), u7=good())
        dead = ["slow.invalid", "dead.invalid"]
        for timeout in ((), ("--timeout", "10")):
            for names in (dead[:1] + ["t3", "t4"], dead + ["t3", "t4", "u6", "u7"]):
                with self.subTest(timeout=timeout, names=names):
                    r = h.run("-pn", "--json", *timeout,
                              *[a for n in names for a in ("--server", n)], "t2")
                    gone = [n for n in names if n in dead]
                    self.assertEqual((0, "".join(f"{h.HORAL}: {n}: not needed: the others agreed "
                                                 "first, its look-up still running\n"
                                                 for n in gone)), (r.rc, r.err), r)
                    self.assertEqual(["agrees"] + ["not_needed" if n in dead else "agrees"
                                                   for n in names],
                                     [s["status"] for s in self.report(r)["sources"]])
                    self.assertLess(r.elapsed, SLOW)
        r = h.run("-pn", "--timeout", "1", "--server", "slow.invalid", "--server", "t3", "t2")
        self.assertEqual((0, f"{h.HORAL}: slow.invalid: the look-up did not finish within 1 s\n"),
                         (r.rc, r.err), r)
        self.assertGreater(r.elapsed, 0.9)
        self.assertLess(r.elapsed, SLOW + 0.5)

    def test_a_slow_resolver_answers_every_name_together(self):
        # Six names a name server answers 0.3 s after each query (an IPv4
        # look-up, then one of both families): looked up one after another
        # they would take 3.6 s, by two helpers 1.8 s; each gets a helper
        # of its own once none has ended for 2 ms, and the run takes about
        # 0.6 s.
        names = {f"{n}.slow": f"127.0.0.{k}" for n, k in
                 (("a", 2), ("b", 3), ("c", 4), ("d", 5), ("e", 6), ("f", 7))}
        self.enterContext(SlowResolver(names, 0.3))
        self.enterContext(h.replaced("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5\n"))
        self.enterContext(h.replaced("/etc/nsswitch.conf", "hosts: files dns\n"))
        self.servers(t2=good(), t3=good(), t4=good(), f5=good(), u6=good(), u7=good())
        first, *more = names
        r = h.run("-pn", "--json", *[a for n in more for a in ("--server", n)], first)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(["agrees"] * 6, [s["status"] for s in self.report(r)["sources"]])
        self.assertGreater(r.elapsed, 0.55)
        self.assertLess(r.elapsed, 0.6 + 0.5 * SLOW, r)

    def test_timeout(self):
        # (command line, server, message): a silent SNTP server, a silent
        # RFC 868 server, a name whose resolver never answers.
        resolver = self.enterContext(h.FakeServer())
        resolver.bound("127.0.0.1", 53, socket.SOCK_DGRAM)
        self.enterContext(h.replaced("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5\n"))
        self.enterContext(h.replaced("/etc/nsswitch.conf", "hosts: files dns\n"))
        cases = [(["-pn", "127.0.0.9"], "Not enough valid responses received in time"),
                 (["-p", "127.0.0.9"], "Could not read data: Connection timed out"),
                 (["-pn", "slow.invalid"], "slow.invalid: the look-up did not finish within 1 s"),
                 (["-pn", "--server", "127.0.0.9", "t2"], None)]
        with h.TimeServer(lambda k: None, host="127.0.0.9"), h.SntpServer(after(99), host="127.0.0.2"):
            for args, message in cases:
                with self.subTest(args):
                    r = h.run("--timeout", "1", *args)
                    if message is not None:
                        self.assertFailedWithin(r, message, 0.9, SLOW + 0.5)
                    else:
                        self.assertEqual((1, ""), (r.rc, r.out), r)
                        self.assertEqual(2, r.err.count("Not enough valid responses"), r.err)
                        self.assertLess(r.elapsed, SLOW + 0.5)


if __name__ == "__main__":
    h.main()
