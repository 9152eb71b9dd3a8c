"""SNTP queries against a scripted fake server on 127.0.0.1:123.

With the local clock frozen by the interposer, T1 and T4 are exact, and so are
the offsets; HORAL_TEST_TRANSIT moves the clock on by a chosen amount at each
receive, which gives samples a chosen error bound."""
import json
import os
import resource
import subprocess
import time
import harness as h
from harness import FRAC

NOW = "1000000000.250000"
T1 = h.fixed(3208988800.25)            # the request's transmit stamp at NOW
REQUEST = bytes.fromhex("1b" + "00" * 39 + "bf45488040000000")
WARN = h.HORAL + ": {}\n"


def offset_line(text):
    return f"{h.HORAL}: adjust local clock by {text} seconds\n"


class Sntp(h.TestCase):
    def serve(self, answer, port=123):
        srv = h.SntpServer(answer, port)
        self.addCleanup(srv.close)
        return srv

    def test_one_good_reply_is_enough(self):
        # (server offset in 32.32 units, printed offset, value set)
        cases = [
            (int(2.5 * FRAC), "2.500000", (1000000002, 750000)),
            (int(-0.75 * FRAC), "-0.750000", (999999999, 500000)),
            (int(-1.75 * FRAC), "-1.750000", (999999998, 500000)),  # -2 s + 250000 us
            (0, "0.000000", (1000000000, 250000)),
            (1000 * FRAC, "1000.000000", (1000001000, 250000)),  # a first sample is never inconsistent
        ]
        for offset, printed, set_value in cases:
            with self.subTest(offset=printed):
                with h.SntpServer(h.answer_all(lambda q, o=offset: h.ntp_reply(q, offset=o))) as srv:
                    r = h.run("-nv", "127.0.0.1", clock=h.Clock(now=NOW))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual([REQUEST], srv.requests)
                self.assertEqual(h.date_line(set_value[0]) + offset_line(printed), r.out)
                self.assertEqual([set_value], r.set_calls)

    def test_reply_sizes_and_fields_accepted(self):
        cases = {
            "68 bytes, key and digest": dict(size=68, fill=0xAA),
            "version 1": dict(version=1),
            "version 3": dict(version=3),
            "stratum 0, leap indicator 3": dict(stratum=0, li=3),
            "hold of exactly 3600 s": dict(hold=3600 * FRAC),
            "dispersion of exactly 3600 s": dict(dispersion=3600 << 16),
        }
        for name, fields in cases.items():
            with self.subTest(name):
                with h.SntpServer(h.answer_all(lambda q, f=fields: h.ntp_reply(q, **f))) as srv:
                    r = h.run("-pn", "127.0.0.1", clock=h.Clock(now=NOW))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(1, len(srv.requests))

    def test_rejected_replies(self):
        stamp = T1
        # (what is wrong, reply fields or raw bytes, the warning or None)
        cases = [
            ("0 bytes", b"", "Invalid NTP packet size, packet reject"),
            ("1 byte", b"\x24", "Invalid NTP packet size, packet reject"),
            ("47 bytes", dict(size=47), "Invalid NTP packet size, packet reject"),
            ("69 bytes", dict(size=69), "Invalid NTP packet size, packet reject"),
            ("200 bytes", dict(size=200), "Invalid NTP packet size, packet reject"),
            ("all 0xFF", b"\xff" * 48, "Invalid NTP version, packet rejected"),
            ("all zero", bytes(48), "Invalid NTP version, packet rejected"),
            ("version 0", dict(version=0), "Invalid NTP version, packet rejected"),
            ("version 5", dict(version=5), "Invalid NTP version, packet rejected"),
            ("version 7", dict(version=7), "Invalid NTP version, packet rejected"),
            ("mode 3", dict(mode=3), "Invalid NTP server mode, packet rejected"),
            ("mode 5", dict(mode=5), "Invalid NTP server mode, packet rejected"),
            ("reference 0", dict(reference=0), "Incomprehensible NTP packet rejected"),
            ("transmit 0", dict(transmit=0), "Incomprehensible NTP packet rejected"),
            ("receive 0", dict(receive=0, transmit=stamp), "Incomprehensible NTP packet rejected"),
            ("reference after receive", dict(reference=stamp + FRAC),
             "Incomprehensible NTP packet rejected"),
            ("transmit before receive", dict(hold=-(1 << 12)), "Incomprehensible NTP packet rejected"),
            ("hold over 3600 s", dict(hold=3600 * FRAC + (1 << 12)),
             "Incomprehensible NTP packet rejected"),
            ("originate after arrival", dict(originate=stamp + FRAC),
             "Incomprehensible NTP packet rejected"),
            ("originate over 3600 s ago", dict(originate=stamp - 3601 * FRAC),
             "Incomprehensible NTP packet rejected"),
            ("originate 0", dict(originate=0), "Incomprehensible NTP packet rejected"),
            ("dispersion over 3600 s", dict(dispersion=(3600 << 16) + 1),
             "Incomprehensible NTP packet rejected"),
            ("forged originate", dict(originate=stamp - (1 << 20)), None),
        ]
        for name, bad, warning in cases:
            with self.subTest(name):
                def answer(n, q, bad=bad):
                    data = bad if isinstance(bad, bytes) else h.ntp_reply(q, **bad)
                    return [(0, data if n == 1 else h.ntp_reply(q, offset=FRAC), None)]
                with h.SntpServer(answer) as srv:
                    r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW))
                self.assertEqual(0, r.rc, r)
                self.assertEqual("" if warning is None else WARN.format(warning), r.err)
                self.assertEqual(2, len(srv.requests))  # the rejected reply cost one attempt
                self.assertTrue(r.out.endswith(offset_line("1.000000")), r.out)

    def test_transit_of_an_hour(self):
        # The reply takes an hour to arrive; the window has passed by the next
        # attempt either way, but only a transit over 3600 s is rejected.
        self.serve(h.answer_all(h.ntp_reply))
        late = WARN.format("Not enough valid responses received in time")
        for transit, err in (("3600", late),
                             ("3600.000001", WARN.format("Incomprehensible NTP packet rejected")
                              + late)):
            with self.subTest(transit=transit):
                r = h.run("-pn", "127.0.0.1", clock=h.Clock(now=NOW, transit=transit))
                self.assertEqual((1, err), (r.rc, r.err))

    def test_the_arrival_is_the_kernels_receive_time(self):
        # The reply's transit is 10 ms by the clock read after receipt; the
        # kernel stamped it earlier (the interposer says how much). A stamp
        # within the exchange moves the arrival back, and the offset by half;
        # one before the request was sent (a clock that is not the
        # kernel's) leaves the reading.
        answer = h.answer_all(lambda q: h.ntp_reply(q, offset=int(2 * FRAC)))
        for age_us, offset in [(None, 1.995), (4000, 1.997), (9000, 1.9995), (20000, 1.995)]:
            with self.subTest(age_us=age_us), h.SntpServer(answer):
                env = {} if age_us is None else {"HORAL_TEST_STAMP_AGE_US": str(age_us)}
                r = h.run("-pn", "--json", "127.0.0.1", clock=h.Clock(now=NOW, transit="0.01"), env=env)
                self.assertEqual((0, ""), (r.rc, r.err), r)
                report = json.loads(r.out)
                # The kernel's clock moves on between the receipt and the reading.
                self.assertAlmostEqual(offset, report["offset"], delta=0.0002)
                self.assertAlmostEqual(0.01 - 2 * (offset - 1.995), report["error_bound"], delta=0.0004)
        # Several sources carry the arrival on the monotonic clock too: moved
        # back alike, or the exchange would look stepped and fail. Each
        # reply leaves some milliseconds after its request came (held),
        # stamped as it leaves (T2 = T3): the offset is half that hold by the
        # reading after receipt, and 1.5 ms more by the kernel's stamp made 3 ms
        # earlier (whenever this process gets to read the reply). Each source
        # keeps one sample of its burst: its offset is that of one of the
        # holds of its server.
        held = {"127.0.0.1": [], "127.0.0.2": []}

        def late(host):
            def answer(n, q):
                came = time.monotonic()

                def reply():
                    held[host].append(time.monotonic() - came)
                    return h.real_reply(q, 0.0)
                return [(0.005, reply, None)]
            return answer
        with h.SntpServer(late("127.0.0.1")), h.SntpServer(late("127.0.0.2"), host="127.0.0.2"):
            r = h.run("-pn", "--json", "--server", "127.0.0.2", "127.0.0.1",
                      env={"HORAL_TEST_STAMP_EARLIER_US": "3000"})
        self.assertEqual((0, ""), (r.rc, r.err), r)
        for source in json.loads(r.out)["sources"]:
            expected = [(hold + 0.003) / 2 for hold in held[source["address"]]]
            self.assertTrue(any(abs(e - source["offset"]) <= 0.0003 for e in expected),
                            (source, expected))

    def test_a_loaded_client_reads_the_kernels_arrival(self):
        # Four busy loops on the client's CPU: the time between a reply's
        # arrival and the reading after receipt (a millisecond and more
        # here) is not in the offset.
        spinners = [subprocess.Popen(["taskset", "-c", "0", "sh", "-c", "while :; do :; done"])
                    for _ in range(4)]
        try:
            with h.SntpServer(h.answer_all(lambda q: h.real_reply(q, 0.0))):
                offsets = [json.loads(h.run("-pn", "--json", "127.0.0.1", wrap=("taskset", "-c", "0"),
                                            record_set=False).out)["offset"] for _ in range(9)]
        finally:
            for p in spinners:
                p.kill()
                p.wait()
        self.assertLess(sorted(abs(o) for o in offsets)[4], 0.0003, offsets)

    def test_a_burst_on_slow_paths(self):
        # Each reply held 0.3 s, then 1 s, by the server: with --burst at
        # most 4 exchanges, the window keeps what came, and queued requests
        # end nothing. The Part's rules need a bound of 0.1 s and would fail
        # against the 1 s server after 15 s.
        for hold, most in ((0.3, 4), (1.0, 8)):
            def answer(n, q):
                return [(hold, h.real_reply(q, 0.0), None)]
            with self.subTest(hold=hold), h.SntpServer(answer) as srv:
                r = h.run("-pn", "--burst", "--json", "127.0.0.1")
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertLessEqual(len(srv.requests), most)
                self.assertLess(r.elapsed, 8)
                source = json.loads(r.out)["sources"][0]
                self.assertAlmostEqual(-hold / 2, source["offset"], delta=0.06)
        # Two such servers at once: each source's burst, and the run is set.

        def slow(n, q):
            return [(1.0, h.real_reply(q, 0.0), None)]
        with h.SntpServer(slow), h.SntpServer(slow, host="127.0.0.2"):
            r = h.run("-pn", "--json", "--server", "127.0.0.2", "127.0.0.1")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertLess(r.elapsed, 8)
        # A good server at hand: one request, burst or not.
        with h.SntpServer(h.answer_all(lambda q: h.real_reply(q, 0.0))) as srv:
            r = h.run("-pn", "--burst", "127.0.0.1")
        self.assertEqual((0, 1), (r.rc, len(srv.requests)), r)

    def test_reply_from_another_port_is_ignored(self):
        def answer(n, q):
            if n == 1:
                return [(0, h.ntp_reply(q, offset=50 * FRAC), 1234)]
            return [(0, h.ntp_reply(q, offset=FRAC), None)]
        srv = self.serve(answer)
        r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual((0, ""), (r.rc, r.err))
        self.assertEqual(2, len(srv.requests))
        self.assertTrue(r.out.endswith(offset_line("1.000000")))

    def test_flood_from_the_servers_address(self):
        # Each request brings 40 bogus datagrams from the server's own address
        # and port; each attempt takes one of them and fails.
        def flood(bogus):
            return lambda n, q: [(0, bogus(q, i), None) for i in range(40)]
        cases = {
            "garbage": (lambda q, i: bytes((i * 37 + k) % 256 for k in range(i % 80)), None),
            "forged originates": (lambda q, i: h.ntp_reply(q, originate=h.transmit_of(q) - i - 1),
                                  ""),
        }
        for name, (bogus, err) in cases.items():
            with self.subTest(name):
                with h.SntpServer(flood(bogus)):
                    r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW), timeout=20)
                self.assertEqual((1, ""), (r.rc, r.out))
                self.assertTrue(r.err.endswith(WARN.format("Too many bad or lost packets")), r.err)
                if err is not None:
                    self.assertEqual(WARN.format("Too many bad or lost packets"), r.err)
                self.assertLess(r.elapsed, 5)

    def test_too_many_bad_packets(self):
        srv = self.serve(h.answer_all(lambda q: h.ntp_reply(q, version=0)))
        r = h.run("-pn", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(WARN.format("Invalid NTP version, packet rejected") * 26
                         + WARN.format("Too many bad or lost packets"), r.err)
        self.assertEqual(26, len(srv.requests))

    def test_best_of_25_samples(self):
        # Every reply arrives 0.25 s after its request (error bound 0.25 s);
        # offsets grow by 1/64 s per sample, well inside the tolerance.
        def offsets(better_at):
            def answer(n, q):
                o = FRAC + n * FRAC // 64
                hold = FRAC // 16 if n == better_at else 0  # error bound 0.1875 s
                return [(0, h.ntp_reply(q, offset=o, hold=hold), None)]
            return answer
        # (sample with the smaller bound or None, expected offset)
        for better_at, expected in ((None, 1 + 1 / 64 - 0.125),
                                    (10, 1 + 10 / 64 - 0.09375),
                                    (25, 1 + 25 / 64 - 0.09375)):
            with self.subTest(better_at=better_at):
                with h.SntpServer(offsets(better_at)) as srv:
                    r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW, transit="0.25"))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(25, len(srv.requests))
                self.assertTrue(r.out.endswith(offset_line(f"{expected:.6f}")), r.out)

    def test_consistency(self):
        # First sample: offset 0.0, bound 0.25 (0.5 s transit, 0.25 s hold).
        # Second: bound 0.125 (0.25 s transit, 0.125 s hold) at offset 0.375
        # (consistent: spread equals tolerance, it becomes the best) or at 0.5.
        # Third, consistent only with a best of 0.375/0.125: offset 0.5, bound 0.
        def script(second):
            def answer(n, q):
                o, hold = [(FRAC // 8, FRAC // 4), (second, FRAC // 8), (FRAC // 2, 0)][n - 1]
                return [(0, h.ntp_reply(q, offset=o, hold=hold), None)]
            return answer
        srv = self.serve(script(FRAC * 7 // 16))
        r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW, transit="0.5,0.25,0"))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(3, len(srv.requests))
        self.assertTrue(r.out.endswith(offset_line("0.500000")), r.out)
        srv.close()
        srv = self.serve(script(FRAC * 9 // 16))
        r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW, transit="0.5,0.25,0"))
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(WARN.format("Inconsistent times received from NTP server"), r.err)
        self.assertEqual(2, len(srv.requests))

    def test_late_reply_is_a_sample(self):
        # Request 1 is answered only when request 2 arrives, with a clock 100 s
        # ahead; request 3 gets an honest answer. The late reply, a sample of
        # its own, makes the honest one inconsistent.
        def answer(late_originate):
            def reply(n, q):
                if n == 1:
                    self.first = q
                    return []
                if n == 2:
                    originate = late_originate(h.transmit_of(self.first))
                    return [(0, h.real_reply(self.first, offset=100, originate=originate), None)]
                return [(0, h.real_reply(q), None)]
            return reply
        srv = self.serve(answer(lambda t1: t1))
        r = h.run("-pn", "127.0.0.1")
        self.assertEqual((1, WARN.format("Inconsistent times received from NTP server")),
                         (r.rc, r.err))
        self.assertEqual(3, len(srv.requests))
        srv.close()
        # The same reply with an originate stamp that no request carried is dropped.
        srv = self.serve(answer(lambda t1: t1 + 1))
        r = h.run("-pnv", "127.0.0.1")
        self.assertEqual((0, ""), (r.rc, r.err))
        self.assertEqual(3, len(srv.requests))
        self.assertRegex(r.out, r"by -?0\.0\d+ seconds\n$")

    def test_leap_correction(self):
        leaps = h.leap_times(20)  # all before NOW
        root = h.unixroot_with(h.tzif(leaps))
        srv = self.serve(h.answer_all(lambda q: h.ntp_reply(q, offset=int(2.5 * FRAC))))
        r = h.run("-cnv", "127.0.0.1", clock=h.Clock(now=NOW), env={"UNIXROOT": root})
        self.assertEqual((0, ""), (r.rc, r.err), r)
        # The stamp sent is the clock less 20 leap seconds; the clock is set on its own scale.
        self.assertEqual(h.fixed(3208988780.25), h.transmit_of(srv.requests[0]))
        self.assertEqual([(1000000002, 750000)], r.set_calls)
        self.assertTrue(r.out.endswith(offset_line("2.500000")))
        srv.close()
        # No usable file: one warning, for all the readings of the query.
        srv = self.serve(h.answer_all(lambda q: h.ntp_reply(q, version=0 if len(srv.requests) < 3 else 4)))
        r = h.run("-cpn", "127.0.0.1", clock=h.Clock(now=NOW), env={"UNIXROOT": "/nonexistent"})
        self.assertEqual(0, r.rc, r)
        self.assertEqual(h.LEAP_WARNING + WARN.format("Invalid NTP version, packet rejected") * 2,
                         r.err)
        self.assertEqual(REQUEST, srv.requests[0])

    def test_send_failure(self):
        srv = self.serve(h.answer_all(h.ntp_reply))
        r = h.run("-pn", "127.0.0.1", clock=h.Clock(now=NOW), faults=h.Faults(sendto=1))
        self.assertEqual(0, r.rc, r)
        self.assertEqual("horal: Network is unreachable\n"
                         + WARN.format("Unable to send NTP packet to server"), r.err)
        self.assertGreaterEqual(r.elapsed, 0.6)  # the attempt still waited
        self.assertEqual(1, len(srv.requests))

    def test_failing_wait_and_receive(self):
        # Each fails one attempt with its warning; the next attempt succeeds.
        self.serve(h.answer_all(lambda q: h.ntp_reply(q, offset=FRAC)))
        cases = ((h.Faults(wait=1), "select() failed"),
                 (h.Faults(recvfrom=1), "Unable to receive NTP packet from server"))
        for fail, warning in cases:
            with self.subTest(warning):
                r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW), faults=fail)
                self.assertEqual((0, WARN.format(warning)), (r.rc, r.err), r)
                self.assertTrue(r.out.endswith(offset_line("1.000000")))

    def test_signals_during_the_wait(self):
        # Signals every 50 ms restart the 0.6 s wait in full, so a reply that
        # takes 1 s still arrives within the first attempt's wait.
        srv = self.serve(lambda n, q: [(1.0 if n == 1 else 0, h.real_reply(q), None)])
        r = h.run("-pnv", "127.0.0.1", faults=h.Faults(signal_us=50000))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(2, len(srv.requests))
        self.assertGreaterEqual(srv.arrivals[1] - srv.arrivals[0], 0.95)

    def test_socket_above_descriptor_2000(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))
        null = os.open("/dev/null", os.O_RDONLY)
        fds = [os.dup(null) for _ in range(2000)]
        self.addCleanup(lambda: [os.close(fd) for fd in fds + [null]])
        self.serve(h.answer_all(lambda q: h.ntp_reply(q, offset=FRAC)))
        r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=NOW), pass_fds=fds)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertTrue(r.out.endswith(offset_line("1.000000")))

    def test_services_database(self):
        srv = self.serve(h.answer_all(h.ntp_reply), port=1123)
        with h.replaced("/etc/services", "ntp 1123/udp\n"):
            r = h.run("-pn", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual((0, 1), (r.rc, len(srv.requests)))
        srv = self.serve(h.answer_all(h.ntp_reply))  # no "ntp" entry: port 123
        with h.replaced("/etc/services", "time 37/tcp\n"):
            r = h.run("-pn", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual((0, 1), (r.rc, len(srv.requests)))

    def test_clock_failures(self):
        self.serve(h.answer_all(h.ntp_reply))
        r = h.run("-nv", "127.0.0.1", clock=h.Clock(now=NOW), record_set=False)
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(WARN.format("Could not set time of day: Operation not permitted"), r.err)
        for fail_from in (1, 4):  # the window's first reading; the final reading
            with self.subTest(fail_from=fail_from):
                r = h.run("-pn", "127.0.0.1", clock=h.Clock(now=NOW, gtod_fail=fail_from))
                self.assertEqual((1, ""), (r.rc, r.out))
                self.assertEqual(
                    WARN.format("Could not get local time of day: Operation not permitted"), r.err)


ROLLOVER = 2085978496  # 2036-02-07 06:28:16 UTC: NTP era 1 begins
IN_2040 = 2208988800   # 2040-01-01 00:00:00 UTC


class Eras(h.TestCase):
    """Across and after the end of NTP era 0: stamps with the top bit clear
    are read as era 1, and clock readings of era 1 are sent as such."""

    def test_requests_stamped_in_era_1(self):
        for now, stamp in ((f"{ROLLOVER}.500000", "0000000080000000"),
                           (f"{IN_2040}.250000", "0754fd0040000000")):
            with self.subTest(now=now):
                with h.SntpServer(h.answer_all(h.ntp_reply)) as srv:
                    r = h.run("-pnv", "127.0.0.1", clock=h.Clock(now=now))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(bytes.fromhex("1b" + "00" * 39 + stamp), srv.requests[0])
                self.assertTrue(r.out.endswith(offset_line("0.000000")), r.out)

    def test_offsets_in_and_across_era_1(self):
        # (local clock, server ahead by, printed offset, value set)
        cases = [
            (f"{ROLLOVER - 6}.000000", 10, "10.000000", (ROLLOVER + 4, 0)),      # across
            (f"{IN_2040}.250000", 2.5, "2.500000", (IN_2040 + 2, 750000)),      # both in era 1
            (f"{IN_2040}.250000", -3.75, "-3.750000", (IN_2040 - 4, 500000)),
            ("0.000000", IN_2040, f"{IN_2040}.000000", (IN_2040, 0)),           # clock lost, server in 2040
        ]
        for now, ahead, printed, set_value in cases:
            with self.subTest(now=now, ahead=ahead):
                with h.SntpServer(h.answer_all(lambda q, a=ahead: h.ntp_reply(q, offset=int(a * FRAC)))):
                    r = h.run("-nv", "127.0.0.1", clock=h.Clock(now=now))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(h.date_line(set_value[0]) + offset_line(printed), r.out)
                self.assertEqual([set_value], r.set_calls)


if __name__ == "__main__":
    h.main()
