"""RFC 868 waits are bounded: a silent server and an unanswered connect,
also where the name has several addresses."""
import socket
import harness as h


def hanging_listener(test, host):
    """A listener on host:37 that never accepts, with its queue full: the
    kernel drops further SYNs, so connect() gets no answer at all."""
    family = h.family_of(host)
    lsn = socket.socket(family)
    lsn.bind((host, 37))
    lsn.listen(0)
    fillers = []
    for _ in range(4):
        s = socket.socket(family)
        s.setblocking(False)
        s.connect_ex((host, 37))
        fillers.append(s)
    test.addCleanup(lambda: [s.close() for s in fillers + [lsn]])


class Bounds(h.TestCase):
    def test_server_that_accepts_and_stays_silent(self):
        srv = h.TimeServer(lambda n: None)
        self.addCleanup(srv.close)
        r = h.run("-pv", "127.0.0.1")
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(h.HORAL + ": Could not read data: Connection timed out\n", r.err)
        self.assertGreaterEqual(r.elapsed, 14.9)
        self.assertLess(r.elapsed, 20)

    def test_connect_that_is_never_answered(self):
        hanging_listener(self, "127.0.0.1")
        r = h.run("-pv", "127.0.0.1")
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(h.HORAL + ": Could not connect socket\n: Connection timed out\n", r.err)
        self.assertGreaterEqual(r.elapsed, 14.9)
        self.assertLess(r.elapsed, 20)


class SeveralAddresses(h.TestCase):
    """The 15 s bound is for all the connects together: a hanging address
    gets an equal share of the time left."""

    def test_hanging_first_address_then_a_live_one(self):
        hanging_listener(self, "127.0.0.1")
        with h.hosts("127.0.0.1 pair\n::1 pair\n"), \
                h.TimeServer(lambda n: h.rfc868_bytes(1000000005), host="::1"):
            r = h.run("-pv", "pair", clock=h.Clock(now="1000000000"))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertGreaterEqual(r.elapsed, 7.4)  # half of the bound
        self.assertLess(r.elapsed, 9)

    def test_every_address_hangs(self):
        hanging_listener(self, "127.0.0.1")
        hanging_listener(self, "::1")
        with h.hosts("127.0.0.1 pair\n::1 pair\n"):
            r = h.run("-pv", "pair")
        self.assertFailedWithin(r, "Could not connect socket\n: Connection timed out", 14.9, 17)


if __name__ == "__main__":
    h.main()
