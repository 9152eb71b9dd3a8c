"""How the clock is changed (stepped, slewed, or left alone beyond
--max-step), as the interposer records every call that can change it, and
the JSON report of --json, parsed by Python's json module."""
import json
import os

import harness as h
from harness import FRAC

NOW = "1000000000.250000"
STA_UNSYNC = 64
HOSTS = "127.0.0.1 localhost\n127.0.0.2 b.test\n127.0.0.3 c.test\n"


def ahead(seconds):
    """An answer function: every reply seconds ahead of the request."""
    return h.answer_all(lambda q: h.ntp_reply(q, offset=round(seconds * FRAC)))


def real_ahead(seconds):
    """The same on the machine's clock, which several sources need: they
    carry their samples on the monotonic clock, which a frozen clock
    contradicts."""
    return h.answer_all(lambda q: h.real_reply(q, seconds))


class Clock(h.TestCase):
    def run_against(self, seconds, *args):
        with h.SntpServer(ahead(seconds)):
            return h.run(*args, "127.0.0.1", clock=h.Clock(now=NOW))

    def test_slew_small_offsets_and_step_the_rest(self):
        # (offset, options, the calls made)
        cases = [
            (0.25, ["-n", "--slew"], [("adjtime", 0, 250000)]),
            (-0.4990234375, ["-n", "--slew"], [("adjtime", -1, 500976)]),  # -1 s + 500976 us
            (0.5, ["-n", "--slew"], [("settimeofday", 1000000000, 750000)]),
            (2.5, ["-n", "--slew"], [("settimeofday", 1000000002, 750000)]),
            (0.25, ["-n"], [("settimeofday", 1000000000, 500000)]),
            (0.25, ["-pn", "--slew"], []),
            (0.25, ["-n", "--slew", "--max-step", "1"], [("adjtime", 0, 250000)]),
            (2.5, ["-n", "--max-step", "2.5"], [("settimeofday", 1000000002, 750000)]),
        ]
        for offset, args, calls in cases:
            with self.subTest(offset=offset, args=args):
                r = self.run_against(offset, *args)
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(calls, r.clock_calls)

    def test_max_step_refuses_a_larger_offset(self):
        beyond = f"{h.HORAL}: Offset {{}} seconds beyond --max-step {{}}: the clock is left as it is\n"
        cases = [(2.5, ["-nv", "--max-step", "1"], beyond.format("2.500000", "1")),
                 (-2.5, ["-n", "--slew", "--max-step", "0.25"], beyond.format("-2.500000", "0.25")),
                 # With -p the same check decides the status: a monitoring check.
                 (0.25, ["-pnv", "--max-step", "0.1"], beyond.format("0.250000", "0.1"))]
        for offset, args, err in cases:
            with self.subTest(args=args):
                r = self.run_against(offset, *args)
                self.assertEqual((1, "", err, []), (r.rc, r.out, r.err, r.clock_calls))
        with h.TimeServer(lambda k: h.rfc868_bytes(1000000005)):
            r = h.run("-v", "--max-step", "1", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual((1, "", beyond.format("5", "1"), []), (r.rc, r.out, r.err, r.clock_calls))

    def test_options_that_cannot_be_used(self):
        cases = [([*("--max-step", bad), "-n", "h"],
                  "--max-step takes seconds, more than 0 and at most 4294967296")
                 for bad in ("-1", "0", "0.0", "abc", "1e3", "", "1.", ".5", "+1", "4294967296.5",
                             "4294967297", "4294967296.0000001", "04294967297", "000")]
        # Below a microsecond, however many zeros: a message of its own.
        cases += [([option, small, "-n", "h"], f"{option} takes at least 0.000001 seconds")
                  for small in ("0." + "0" * 400 + "1", "0.0000009")
                  for option in ("--max-step", "--max-step-synced")]
        # RFC 868's offsets are whole seconds.
        cases += [([option, "0.5", "h"], f"{option} takes whole seconds with RFC 868")
                  for option in ("--max-step", "--max-step-synced")]
        cases.append((["--max-step", "1.5", "h"], "--max-step takes whole seconds with RFC 868"))
        cases.append((["--slew", "h"], "--slew needs -n or --nts"))
        cases.append((["--burst", "h"], "--burst needs -n or --nts"))
        for args, message in cases:
            with self.subTest(args=args):
                r = h.run(*args)
                self.assertEqual((1, "", f"{h.HORAL}: {message}\n" + h.USAGE.format(h.HORAL)),
                                 (r.rc, r.out, r.err))
        with h.SntpServer(ahead(1.0)):
            for limit in ("4294967296", "04294967296.000", "0.000001"):
                r = h.run("-pn", "--max-step", limit, "127.0.0.1", clock=h.Clock(now=NOW))
                self.assertEqual(0 if limit[1] != "." else 1, r.rc, r)
        with h.TimeServer(lambda k: h.rfc868_bytes(1000000001)):
            r = h.run("-p", "--max-step", "1.000", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual((0, ""), (r.rc, r.err), r)

    def test_exact_figures(self):
        # (offset, what is done): the JSON's offsets are the measured ones,
        # the top-level equal to the source's; the clock calls take the
        # floor of the seconds and the microseconds truncated.
        cases = [(-0.3, "slewed", ("adjtime", -1, 699999)),
                 (-0.49999, "slewed", ("adjtime", -1, 500010)),
                 (0.49999, "slewed", ("adjtime", 0, 499989)),
                 (-0.5, "stepped", ("settimeofday", 999999999, 750000))]
        for offset, action, call in cases:
            with self.subTest(offset=offset), h.SntpServer(ahead(offset)):
                r = h.run("-n", "--slew", "--json", "127.0.0.1", clock=h.Clock(now=NOW))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                report = json.loads(r.out)
                self.assertEqual((action, offset, offset),
                                 (report["action"], report["offset"], report["sources"][0]["offset"]))
                self.assertEqual([call], r.clock_calls)

    def test_json_when_changing_the_clock_fails(self):
        # The object all the same, with "failed" and why; the reason on
        # standard error too, and status 1.
        with h.SntpServer(ahead(2.5)):
            r = h.run("-n", "--json", "127.0.0.1", clock=h.Clock(now=NOW), record_set=False)
        self.assertEqual((1, f"{h.HORAL}: Could not set time of day: Operation not permitted\n"),
                         (r.rc, r.err))
        report = json.loads(r.out)
        self.assertEqual(("failed", "Could not set time of day: Operation not permitted", 2.5),
                         (report["action"], report["reason"], report["offset"]))
        # A report that cannot be written leaves the refusal's reason.
        with h.SntpServer(ahead(2.5)), open("/dev/full", "w") as full:
            r = h.run("-n", "--json", "--max-step", "1", "127.0.0.1", clock=h.Clock(now=NOW),
                      stdout=full)
        self.assertEqual((1, f"{h.HORAL}: Offset 2.500000 seconds beyond --max-step 1: the clock "
                          "is left as it is\n"
                          f"{h.HORAL}: Could not write to standard output: No space left on device\n"),
                         (r.rc, r.err))

    def test_a_failed_slew(self):
        with h.SntpServer(ahead(0.25)):
            r = h.run("-n", "--slew", "127.0.0.1", clock=h.Clock(now=NOW), record_set=False)
        self.assertEqual((1, "", f"{h.HORAL}: Could not adjust time: Operation not permitted\n"),
                         (r.rc, r.out, r.err))


class Check(h.TestCase):
    """--check: the options and the files they name as the run reads them,
    the right to change the clock, and nothing asked or changed."""

    def test_what_check_says(self):
        ca = os.path.join(h.scratch(), "check-ca.pem")
        with open(ca, "w") as f:
            f.write("not a certificate\n")
        usage = f"Usage: {h.HORAL} [-ncpsa] host\n"
        for args, set_fails, rc, err in [
            (["-n"], False, 0, ""),
            (["--nts", "--slew", "--server", "b.test"], False, 0, ""),
            (["-n"], True, 2, f"{h.HORAL}: Could not set time of day: Operation not permitted\n"),
            (["-pn"], True, 0, ""),  # only printing: the clock's right is not asked
            (["--timeout", "99", "-n"], False, 1, f"{h.HORAL}: --timeout takes seconds, from 0.1 to 30\n"),
            (["-n", "#", "comment"], False, 1, ""),
            (["--nts", "--nts-ca", "/nonexistent"], False, 1,
             f"{h.HORAL}: NTS: Could not read /nonexistent: No such file or directory\n"),
            (["--nts", "--nts-ca", ca], False, 1,
             f"{h.HORAL}: NTS-KE: no trusted certificate in the file: {ca}\n"),
        ]:
            with self.subTest(args=args, set_fails=set_fails), h.SntpServer(ahead(1)) as server:
                r = h.run("--check", *args, "127.0.0.1",
                          env={"HORAL_TEST_SET_FAIL": "1"} if set_fails else {})
                self.assertEqual(rc, r.rc, r)
                self.assertTrue(r.err.startswith(err) and (rc != 1 or err or usage in r.err), r)
                self.assertEqual(("", [], 0), (r.out, r.clock_calls, len(server.requests)), r)

    def test_a_signal_waits_for_the_change_the_mark_goes_with(self):
        # A SIGTERM that comes right after the kernel's mark acts after the
        # step, or after the mark is undone when the step fails: the kernel
        # never says synchronised about a clock that was not set.
        for set_fails, calls in [(False, ["adjtimex", "settimeofday"]),
                                 (True, ["adjtimex", "settimeofday", "adjtimex"])]:
            with self.subTest(set_fails=set_fails), h.SntpServer(ahead(2.5)):
                env = {"HORAL_TEST_KILL_ON_MARK": "15"}
                if set_fails:
                    env["HORAL_TEST_SET_FAIL"] = "1"
                r = h.run("-n", "--kernel-sync", "127.0.0.1", clock=h.Clock(now=NOW), env=env)
            self.assertEqual((-15, ""), (r.rc, r.out), r)
            self.assertEqual(calls, [c[0] for c in r.clock_calls], r)
            if set_fails:  # the status put back says not synchronised
                self.assertEqual(STA_UNSYNC, r.clock_calls[-1][2] & STA_UNSYNC, r)


class Report(h.TestCase):
    def setUp(self):
        self.enterContext(h.hosts(HOSTS))

    def report(self, r):
        self.assertTrue(r.out.endswith("\n") and r.out.count("\n") == 1, r)
        return json.loads(r.out.encode())  # RFC 8259: UTF-8

    def test_rfc868(self):
        with h.TimeServer(lambda k: h.rfc868_bytes(1000000005)):
            r = h.run("-p", "--json", "localhost", clock=h.Clock(now=NOW))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual({"time": "2001-09-09T01:46:45.000000Z", "offset": 5, "error_bound": None,
                          "protocol": "time", "server": "localhost", "address": "127.0.0.1",
                          "stratum": None, "leap_corrected": False, "action": "none",
                          "sources": [{"host": "localhost", "address": "127.0.0.1", "offset": 5,
                                       "error_bound": None, "root_distance": None,
                                       "stratum": None, "status": "agrees"}]},
                         self.report(r))

    def test_sntp(self):
        root = h.unixroot_with(h.tzif(h.leap_times(20)))
        cases = [(["-p"], "none", 2.5, {}), ([], "stepped", 2.5, {}),
                 (["--slew"], "slewed", 0.25, {}),
                 (["-c", "-p"], "none", 2.5, {"UNIXROOT": root})]
        for args, action, offset, env in cases:
            with self.subTest(args=args), h.SntpServer(ahead(offset)):
                r = h.run("-n", "--json", *args, "localhost", clock=h.Clock(now=NOW), env=env)
                self.assertEqual((0, ""), (r.rc, r.err), r)
                report = self.report(r)
                self.assertEqual(action, report["action"])
                self.assertEqual(offset, report["offset"])
                self.assertEqual("sntp", report["protocol"])
                self.assertEqual(2, report["stratum"])
                self.assertEqual("127.0.0.1", report["address"])
                self.assertEqual(bool(env), report["leap_corrected"])
                self.assertGreaterEqual(report["error_bound"], 0)
                self.assertEqual(1, len(report["sources"]))
        self.assertEqual("2001-09-09T01:46:42.750000Z", report["time"])

    def test_several_sources(self):
        with h.SntpServer(real_ahead(2.5)), h.SntpServer(real_ahead(2.5), host="127.0.0.2"), \
                h.SntpServer(real_ahead(60.0), host="127.0.0.3"):
            r = h.run("-pn", "--json", "--server", "b.test", "--server", "c.test", "localhost")
        self.assertEqual(0, r.rc, r)
        report = self.report(r)
        self.assertAlmostEqual(2.5, report["offset"], delta=0.005)
        self.assertEqual("none", report["action"])
        # Half the agreed intersection of two intervals at least 5 ms wide
        # each way (RFC 5905's least delay of 10 ms) around offsets some
        # microseconds apart.
        self.assertAlmostEqual(0.005, report["error_bound"], delta=0.0005)
        self.assertEqual([("localhost", "127.0.0.1", "agrees"), ("b.test", "127.0.0.2", "agrees"),
                          ("c.test", "127.0.0.3", "disagrees")],
                         [(s["host"], s["address"], s["status"]) for s in report["sources"]])
        self.assertAlmostEqual(60.0, report["sources"][2]["offset"], delta=0.005)

    def test_a_refusal_still_reports_the_figures(self):
        # --max-step exceeded: the object with "refused", status 1.
        with h.SntpServer(ahead(2.5)):
            r = h.run("-n", "--json", "--max-step", "1", "localhost", clock=h.Clock(now=NOW))
        self.assertEqual((1, "refused", 2.5, []),
                         (r.rc, self.report(r)["action"], self.report(r)["offset"], r.clock_calls))
        # No majority (a host that cannot be looked up, named with every kind
        # of byte JSON must escape): the object, its server still valid JSON.
        weird = os.fsdecode(b'we"ird\\\x01\xff.test')
        with h.SntpServer(real_ahead(2.5)):
            r = h.run("-n", "--json", "--server", "localhost", weird)
        self.assertEqual(1, r.rc, r)
        self.assertTrue(r.err.endswith("Not enough sources agree: 1 of 2, at least 2 needed\n"), r.err)
        report = self.report(r)
        self.assertEqual(('we"ird\\\x01\ufffd.test', "refused"), (report["server"], report["action"]))
        self.assertAlmostEqual(2.5, report["offset"], delta=0.005)
        failed = report["sources"][0]
        self.assertEqual(("failed", None, None), (failed["status"], failed["address"], failed["offset"]))
        self.assertTrue(failed["reason"].startswith('we"ird\\\x01\ufffd.test: rc = 1: '), failed)

    def test_nothing_without_a_measurement_or_with_s(self):
        r = h.run("-n", "--json", "nowhere.test", clock=h.Clock(now=NOW))
        self.assertEqual((1, ""), (r.rc, r.out))
        with h.SntpServer(ahead(2.5)):
            r = h.run("-ns", "--json", "localhost", clock=h.Clock(now=NOW))
        self.assertEqual((0, "", ""), (r.rc, r.out, r.err))
        self.assertEqual(1, len(r.clock_calls))


if __name__ == "__main__":
    h.main()
