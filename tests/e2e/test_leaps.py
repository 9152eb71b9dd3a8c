"""-c: the local clock taken through the leap-second table of a TZif file,
over RFC 868, with files written here and the machine's own right/UTC."""
import os
import harness as h

LEAPS = h.leap_times(20)


class Leaps(h.TestCase):
    def setUp(self):
        self.server_time = None
        srv = h.TimeServer(lambda n: h.rfc868_bytes(self.server_time))
        self.addCleanup(srv.close)

    def query(self, local, root, *extra):
        """-cv at the local clock `local` against a server 1000 s ahead."""
        self.server_time = local + 1000
        env = {} if root is None else {"UNIXROOT": root}
        return h.run("-cv", *extra, "127.0.0.1", clock=h.Clock(now=f"{local}.500000"), env=env)

    def assertCorrected(self, r, local, n):
        """n leap seconds taken off the clock: set to server + n, offset + n."""
        self.assertEqual(0, r.rc, r)
        self.assertEqual([(local + 1000 + n, 0)], r.set_calls)
        self.assertTrue(r.out.endswith(f"adjust local clock by {1000 + n} seconds\n"), r.out)

    def test_written_table(self):
        root = h.unixroot_with(h.tzif(LEAPS))
        # (local clock, leap seconds at or before it)
        cases = [(LEAPS[0] - 1, 0), (LEAPS[0], 1), (LEAPS[0] + 1, 1),
                 (LEAPS[3] + 100, 4), (LEAPS[5], 6), (LEAPS[19], 20), (1000000000, 20)]
        for local, n in cases:
            with self.subTest(local=local):
                r = self.query(local, root)
                self.assertEqual("", r.err)
                self.assertCorrected(r, local, n)

    def test_machine_right_utc(self):
        if not os.path.exists("/usr/share/zoneinfo/right/UTC"):
            self.skipTest("right/UTC is not installed (Debian: tzdata or tzdata-legacy)")
        # 22 leap seconds lie before 2001-09-09; an empty UNIXROOT is no UNIXROOT.
        for root in (None, ""):
            with self.subTest(root=root):
                r = self.query(1000000000, root)
                self.assertEqual("", r.err)
                self.assertCorrected(r, 1000000000, 22)

    def test_path_forms(self):
        r = self.query(1000000000, h.unixroot_with(h.tzif(LEAPS)) + "/")  # two slashes
        self.assertCorrected(r, 1000000000, 20)
        # A path over 260 characters is cut to 260, and the cut path is opened.
        base = h.unixroot_with(None, "cut")
        root = base + "/" + "d" * (231 - len(base))
        cut = root + "/usr/share/zoneinfo/right/UT"
        self.assertEqual(260, len(cut))
        os.makedirs(os.path.dirname(cut))
        with open(cut, "wb") as f:
            f.write(h.tzif(LEAPS))
        r = self.query(1000000000, root)
        self.assertEqual("", r.err)
        self.assertCorrected(r, 1000000000, 20)

    def test_unusable_files_leave_the_clock_uncorrected(self):
        head = h.tzif(LEAPS)
        cases = {
            "missing": None,
            "empty": b"",
            "not TZif": b"TZix" + head[4:],
            "count 19": h.tzif(LEAPS[:19]),
            "count 60001": h.tzif(LEAPS, count=60001),
            "count with top bit": h.tzif(LEAPS, count=0x80000014),
            "first leap 78796801": h.tzif([78796801] + LEAPS[1:]),
            "header cut at 43": head[:43],
            "records cut short": h.tzif(LEAPS, cut=44 + 5 + 6 + 4 + 8 * 19 + 7),
            "skip past the end": h.tzif(LEAPS, transitions=0xFFFFFFFF, types=0xFFFFFFFF,
                                        chars=0xFFFFFFFF, body=b""),
        }
        for name, data in cases.items():
            with self.subTest(name):
                r = self.query(1000000000, h.unixroot_with(data))
                self.assertEqual(h.LEAP_WARNING, r.err)
                self.assertCorrected(r, 1000000000, 0)
        root = h.unixroot_with(None)
        os.makedirs(root + "/usr/share/zoneinfo/right/UTC")  # a directory
        r = self.query(1000000000, root)
        self.assertEqual(h.LEAP_WARNING, r.err)
        self.assertCorrected(r, 1000000000, 0)

    def test_file_that_cannot_be_read(self):
        root = h.unixroot_with(h.tzif(LEAPS))
        for path, mode in ((root, 0o755), (root + "/usr/share/zoneinfo/right/UTC", 0)):
            os.chmod(path, mode)
        # A nested user namespace without a mapping: horal runs as an unmapped
        # user there, to whom the file (mode 000) is closed.
        self.server_time = 1000001000
        r = h.run("-cpv", "127.0.0.1", clock=h.Clock(now="1000000000"), env={"UNIXROOT": root},
                  wrap=["unshare", "--user"])
        self.assertEqual((0, h.LEAP_WARNING), (r.rc, r.err), r)
        self.assertTrue(r.out.endswith("adjust local clock by 1000 seconds\n"), r.out)

    def test_without_c_the_file_is_never_read(self):
        self.server_time = 1000001000
        r = h.run("-v", "127.0.0.1", clock=h.Clock(now="1000000000"), env={"UNIXROOT": "/nonexistent"})
        self.assertEqual("", r.err)
        self.assertEqual([(1000001000, 0)], r.set_calls)


if __name__ == "__main__":
    h.main()
