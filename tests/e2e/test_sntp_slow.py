"""A server that never answers: the 15-second window ends the query."""
import harness as h


class Silent(h.TestCase):
    def test_silent_server(self):
        srv = h.SntpServer(lambda n, q: [])
        self.addCleanup(srv.close)
        r = h.run("-pnv", "127.0.0.1")
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(h.HORAL + ": Not enough valid responses received in time\n", r.err)
        self.assertEqual(25, len(srv.requests))  # 25 full waits fill the window
        self.assertGreaterEqual(r.elapsed, 15.0)
        self.assertLess(r.elapsed, 17.0)

    def test_every_address_silent(self):
        # Four dead addresses (::1 is 127.0.0.1 too): 3 requests each to all
        # but the last, the rest to it, all within the one window.
        with h.hosts("127.0.0.2 dead\n127.0.0.3 dead\n::1 dead\n"):
            r = h.run("-pnv", "dead")
        self.assertFailedWithin(r, "Not enough valid responses received in time", 15.0, 17.0)


if __name__ == "__main__":
    h.main()
