"""The command line: usage errors, option parsing, argument 0, unknown hosts."""
import harness as h


class Usage(h.TestCase):
    def test_usage_errors(self):
        bad = h.HORAL + ": invalid option -- '{}'\n"
        cases = [
            ([], ""),
            (["-n"], ""),
            (["a", "b"], ""),
            (["-n", "a", "b"], ""),
            (["host", "-n"], ""),             # no reordering: -n is an operand
            (["--"], ""),
            (["-a", "host"], bad.format("a")),  # in the synopsis, yet no option
            (["-x", "host"], bad.format("x")),
            (["-pvx", "host"], bad.format("x")),
        ]
        for args, parser_message in cases:
            with self.subTest(args=args):
                r = h.run(*args)
                self.assertEqual(1, r.rc)
                self.assertEqual("", r.out)
                self.assertEqual(parser_message + h.USAGE.format(h.HORAL), r.err)
                self.assertEqual([], r.set_calls)

    def test_argument_zero_is_used_whole(self):
        r = h.run(argv0="/usr/local/sbin/horal")
        self.assertEqual(h.USAGE.format("/usr/local/sbin/horal"), r.err)
        r = h.run("-n", argv0="./tool")
        self.assertEqual(h.USAGE.format("./tool"), r.err)

    def test_unknown_host(self):
        for args in (["-p", "no-such-host.invalid"], ["-pn", "no-such-host.invalid"],
                     ["no-such-host.invalid"]):
            with self.subTest(args=args):
                r = h.run(*args)
                self.assertEqual(1, r.rc)
                self.assertEqual("", r.out)
                first, second = r.err.split("\n", 1)
                self.assertEqual(h.HORAL + ": no-such-host.invalid: rc = 1", first)
                self.assertRegex(second, r"^: [^\n]+\n$")
                self.assertEqual([], r.set_calls)


if __name__ == "__main__":
    h.main()
