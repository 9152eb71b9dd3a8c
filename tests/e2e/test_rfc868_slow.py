"""RFC 868 waits are bounded: a silent server and an unanswered connect."""
import socket
import harness as h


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
        # A listener that never accepts, with its queue full: the kernel drops
        # further SYNs, so connect() gets no answer at all.
        lsn = socket.socket()
        lsn.bind(("127.0.0.1", 37))
        lsn.listen(0)
        fillers = []
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 37))
            fillers.append(s)
        self.addCleanup(lambda: [s.close() for s in fillers + [lsn]])
        r = h.run("-pv", "127.0.0.1")
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(h.HORAL + ": Could not connect socket\n: Connection timed out\n", r.err)
        self.assertGreaterEqual(r.elapsed, 14.9)
        self.assertLess(r.elapsed, 20)


if __name__ == "__main__":
    h.main()
