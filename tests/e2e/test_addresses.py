"""Every address of the server, both families: IPv6 literals and names, and
dead addresses moved past, for both protocols. The names come from a hosts
file of the test's own. glibc answers the IPv4 lookup of a name whose only
line is "::1 NAME" with 127.0.0.1, which the name does not have: such a
name is asked at ::1 alone."""
import harness as h

HOSTS = ("127.0.0.1 localhost\n"
         "::1 v6only\n"
         "127.0.0.2 deadfirst\n127.0.0.1 deadfirst\n"
         "127.0.0.2 mixed\n::1 mixed\n")
NOW = "1000000000.250000"
SNTP_OFFSET = f"{h.HORAL}: adjust local clock by 1.000000 seconds\n"
RFC868_OUT = h.date_line(1000000005) + f"{h.HORAL}: adjust local clock by 5 seconds\n"


def one_second_ahead(request):
    return h.ntp_reply(request, offset=h.FRAC)


class Addresses(h.TestCase):
    def setUp(self):
        self.enterContext(h.hosts(HOSTS))

    def test_each_name_reaches_its_live_server(self):
        # (name, where the server listens, addresses asked before it)
        cases = [("::1", "::1", 0), ("v6only", "::1", 0), ("mixed", "::1", 2),
                 ("deadfirst", "127.0.0.1", 1)]
        for name, live, dead in cases:
            with self.subTest(protocol="SNTP", name=name):
                with h.SntpServer(h.answer_all(one_second_ahead), host=live) as srv:
                    r = h.run("-pnv", name, clock=h.Clock(now=NOW))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertTrue(r.out.endswith(SNTP_OFFSET), r.out)
                self.assertEqual(1, len(srv.requests))
                # A silent address gets 3 requests of 0.6 s before the next is asked.
                self.assertGreaterEqual(r.elapsed, 1.8 * dead)
                self.assertLess(r.elapsed, 1.8 * dead + 1)
            with self.subTest(protocol="RFC 868", name=name):
                with h.TimeServer(lambda n: h.rfc868_bytes(1000000005), host=live):
                    r = h.run("-pv", name, clock=h.Clock(now=NOW))
                self.assertEqual((0, "", RFC868_OUT), (r.rc, r.err, r.out), r)
                self.assertLess(r.elapsed, 1)  # a refused address moves on at once

    def test_ipv6_only_name_is_never_asked_at_127_0_0_1(self):
        # A server on 127.0.0.1 that the name does not have answers 5 s ahead.
        with h.SntpServer(h.answer_all(lambda q: h.ntp_reply(q, offset=5 * h.FRAC))) as decoy, \
                h.SntpServer(h.answer_all(one_second_ahead), host="::1"):
            r = h.run("-pnv", "v6only", clock=h.Clock(now=NOW))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertTrue(r.out.endswith(SNTP_OFFSET), r.out)
        self.assertEqual([], decoy.requests)
        with h.TimeServer(lambda n: h.rfc868_bytes(1000000099)) as decoy, \
                h.TimeServer(lambda n: h.rfc868_bytes(1000000005), host="::1"):
            r = h.run("-pv", "v6only", clock=h.Clock(now=NOW))
        self.assertEqual((0, "", RFC868_OUT), (r.rc, r.err, r.out), r)
        self.assertEqual(0, decoy.connections)

    def test_reply_from_the_address_not_asked_is_dropped(self):
        # deadfirst asks 127.0.0.2 first; its answers come from 127.0.0.1:123.
        with h.SntpServer(h.answer_all(one_second_ahead)) as live, \
                h.SntpServer(lambda n, q: [(0, one_second_ahead(q), live)], host="127.0.0.2") as other:
            r = h.run("-pnv", "deadfirst", clock=h.Clock(now=NOW))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertTrue(r.out.endswith(SNTP_OFFSET), r.out)
        self.assertEqual((3, 1), (len(other.requests), len(live.requests)))

    def test_next_address_at_the_lowest_descriptor_limit(self):
        # Descriptors 0 to 2 and one socket: the move to the next address
        # must close the socket of the silent one first.
        limit = ("sh", "-c", 'ulimit -n 4; exec "$@"', "sh")
        with h.SntpServer(h.answer_all(one_second_ahead)) as srv:
            r = h.run("-pnv", "deadfirst", clock=h.Clock(now=NOW), wrap=limit)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertTrue(r.out.endswith(SNTP_OFFSET), r.out)
        self.assertEqual(1, len(srv.requests))
        self.assertLess(r.elapsed, 3)

    def test_all_addresses_refuse(self):
        r = h.run("-pv", "mixed", clock=h.Clock(now=NOW))
        self.assertEqual((1, "", f"{h.HORAL}: Could not connect socket\n: Connection refused\n"),
                         (r.rc, r.out, r.err))
        self.assertLess(r.elapsed, 1)

    def test_unknown_name_keeps_its_message(self):
        for args in (["-pn", "nowhere"], ["-p", "nowhere"]):
            with self.subTest(args=args):
                r = h.run(*args)
                self.assertEqual((1, ""), (r.rc, r.out))
                self.assertRegex(r.err, f"^{h.HORAL}: nowhere: rc = 1\n: [^\n]+\n$")


if __name__ == "__main__":
    h.main()
