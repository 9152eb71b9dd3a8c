"""RFC 868 queries against a fake time server on 127.0.0.1:37."""
import harness as h

NOW = "1000000000.750000"   # the local clock; its microseconds play no part
LOCAL = 1000000000


class Rfc868(h.TestCase):
    def serve(self, reply, port=37):
        srv = h.TimeServer(reply, port)
        self.addCleanup(srv.close)
        return srv

    def serve_time(self, unix_seconds):
        return self.serve(lambda n: h.rfc868_bytes(unix_seconds))

    def test_replies_set_and_print_the_servers_time(self):
        # (reply bytes, seconds since 1970, date line)
        cases = [
            ("83aa7e80", 0, "Thu Jan  1 00:00:00 UTC 1970\n"),
            ("00000000", 2085978496, "Thu Feb  7 06:28:16 UTC 2036\n"),
            ("03aa7e80", 2147483648, "Tue Jan 19 03:14:08 UTC 2038\n"),  # not 1901
            ("83aa7e7f", 4294967295, "Sun Feb  7 06:28:15 UTC 2106\n"),
            ("bf4548a0", 1000000032, "Sun Sep  9 01:47:12 UTC 2001\n"),
            ("bf454880", 1000000000, "Sun Sep  9 01:46:40 UTC 2001\n"),
        ]
        for reply, seconds, date in cases:
            with self.subTest(reply=reply):
                with h.TimeServer(lambda n, r=reply: bytes.fromhex(r)):
                    r = h.run("-v", "127.0.0.1", clock=h.Clock(now=NOW))
                self.assertEqual(0, r.rc, r)
                self.assertEqual("", r.err)
                self.assertEqual(date + f"{h.HORAL}: adjust local clock by "
                                 f"{seconds - LOCAL} seconds\n", r.out)
                self.assertEqual([(seconds, 0)], r.set_calls)

    def test_option_combinations(self):
        self.serve_time(LOCAL + 5)
        date = "Sun Sep  9 01:46:45 UTC 2001\n"
        offset = f"{h.HORAL}: adjust local clock by 5 seconds\n"
        cases = [  # (args, stdout, clock set)
            (["127.0.0.1"], date, True),
            (["-p", "127.0.0.1"], date, False),
            (["-pv", "127.0.0.1"], date + offset, False),
            (["-p", "-v", "127.0.0.1"], date + offset, False),
            (["-ppvv", "127.0.0.1"], date + offset, False),
            (["-s", "127.0.0.1"], "", True),
            (["-sv", "127.0.0.1"], "", True),
            (["-ps", "127.0.0.1"], "", False),
            (["--", "127.0.0.1"], date, True),
            (["-v", "--", "127.0.0.1"], date + offset, True),
            (["-cc", "-p", "127.0.0.1"], None, False),  # -c twice is -c once
        ]
        for args, out, sets in cases:
            with self.subTest(args=args):
                r = h.run(*args, clock=h.Clock(now=NOW), env={"UNIXROOT": "/nonexistent"})
                self.assertEqual(0, r.rc, r)
                if out is not None:
                    self.assertEqual(out, r.out)
                    self.assertEqual("", r.err)
                self.assertEqual([(LOCAL + 5, 0)] if sets else [], r.set_calls)

    def test_local_time_zone_in_the_date_line(self):
        self.serve_time(1183770000)  # 2007-07-07 01:00:00 UTC, summer time in Europe
        cases = [("CET-1CEST,M3.5.0,M10.5.0/3", "Sat Jul  7 03:00:00 CEST 2007\n"),
                 ("EST5EDT,M3.2.0,M11.1.0", "Fri Jul  6 21:00:00 EDT 2007\n"),
                 ("UTC", "Sat Jul  7 01:00:00 UTC 2007\n")]
        for tz, date in cases:
            with self.subTest(tz=tz):
                r = h.run("127.0.0.1", clock=h.Clock(now=NOW), tz=tz)
                self.assertEqual(date, r.out)
                self.assertEqual([(1183770000, 0)], r.set_calls)  # UTC, unconverted

    def test_short_replies_and_refusal(self):
        read_failed = h.HORAL + ": Could not read data: Success\n"
        for reply in (b"", b"\x01", b"\x01\x02", b"\x01\x02\x03"):
            with self.subTest(reply=reply):
                with h.TimeServer(lambda n, d=reply: d):
                    r = h.run("-v", "127.0.0.1", clock=h.Clock(now=NOW))
                self.assertEqual((1, "", read_failed, []), (r.rc, r.out, r.err, r.set_calls))
        r = h.run("-v", "127.0.0.1", clock=h.Clock(now=NOW))  # nobody listens on port 37
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(h.HORAL + ": Could not connect socket\n: Connection refused\n", r.err)

    def test_services_database(self):
        srv = self.serve(lambda n: h.rfc868_bytes(LOCAL + 60), port=3737)
        with h.replaced("/etc/services", "time 3737/tcp\nntp 123/udp\n"):
            r = h.run("-pv", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual(f"{h.HORAL}: adjust local clock by 60 seconds\n", r.out.split("\n", 1)[1])
        self.assertEqual(1, srv.connections)
        # Without a "time" entry the query goes to port 37.
        self.serve_time(LOCAL - 60)
        with h.replaced("/etc/services", "ntp 123/udp\n"):
            r = h.run("-pv", "127.0.0.1", clock=h.Clock(now=NOW))
        self.assertEqual(f"{h.HORAL}: adjust local clock by -60 seconds\n", r.out.split("\n", 1)[1])

    def test_clock_failures(self):
        self.serve_time(LOCAL)
        r = h.run("-v", "127.0.0.1", clock=h.Clock(now=NOW), record_set=False)  # the kernel refuses here
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(h.HORAL + ": Could not set time of day: Operation not permitted\n", r.err)
        r = h.run("-pv", "127.0.0.1", clock=h.Clock(gtod_fail=1))
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(h.HORAL + ": Could not get local time of day: Operation not permitted\n",
                         r.err)

    def test_output_that_cannot_be_written(self):
        self.serve_time(LOCAL)
        for args in (["-p", "127.0.0.1"], ["-pv", "127.0.0.1"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                r = h.run(*args, clock=h.Clock(now=NOW), stdout=full)
                self.assertEqual(1, r.rc)
                self.assertEqual(h.HORAL + ": Could not write to standard output: "
                                 "No space left on device\n", r.err)
        with open("/dev/full", "wb") as full:  # -s writes nothing, so nothing fails
            self.assertEqual(0, h.run("-s", "127.0.0.1", clock=h.Clock(now=NOW), stdout=full).rc)

    def test_real_clock(self):
        import time
        self.serve(lambda n: h.rfc868_bytes(int(time.time())))
        r = h.run("-pv", "127.0.0.1")
        self.assertEqual(0, r.rc, r)
        self.assertRegex(r.out, r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d UTC \d{4}\n"
                         + f"{h.HORAL}: adjust local clock by (0|-1) seconds\n$")


if __name__ == "__main__":
    h.main()
