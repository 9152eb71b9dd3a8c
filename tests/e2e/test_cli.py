"""The command line: usage errors, option parsing, argument 0, unknown hosts,
the long options."""
import os
import shutil
import harness as h

LONG_OPTIONS = ("  --nts: ask by NTS-protected NTPv4 (RFC 8915); implies -n\n"
                "  --nts-ca FILE: trust the certificates in FILE (PEM) for --nts\n"
                "  --nts-state DIR: keep NTS sessions in DIR for the next runs (--nts)\n"
                "  --server HOST: ask HOST too, at the same time (repeatable; -n or --nts)\n"
                "  --pool: each address of each host is a source of its own\n"
                "  --min-sources N: at least N sources must agree (default: a majority)\n"
                "  --slew: slew offsets under 0.5 s instead of stepping (-n or --nts)\n"
                "  --burst: up to 4 exchanges, the one of least delay kept (-n; always\n"
                "           with --nts or several sources)\n"
                "  --max-step SECONDS: change nothing if the offset is larger\n"
                "  --max-step-synced SECONDS: the same, while the kernel says the clock is synchronised\n"
                "  --kernel-sync: tell the kernel the clock is synchronised when changing it\n"
                "  --timeout SECONDS: end every wait within SECONDS (0.1 to 30) of the start\n"
                "  --json: print the figures as one JSON object instead\n"
                "  --check: check the options, the files they name and the right to set\n"
                "           the clock, then exit (0: ready, 1: cannot run, 2: may not set)\n"
                "  --help: this text\n"
                "  --version: the version of horal\n")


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


class LongOptions(h.TestCase):
    def test_help_and_version(self):
        r = h.run("--help")
        self.assertEqual((0, h.USAGE.format(h.HORAL) + LONG_OPTIONS, ""), (r.rc, r.out, r.err))
        r = h.run("--version")
        self.assertEqual((0, "horal 0.1.0\n", ""), (r.rc, r.out, r.err))

    def test_help_and_version_to_an_output_that_fails(self):
        failed = f"{h.HORAL}: Could not write to standard output: {{}}\n"
        cases = [
            ("closed", {"wrap": ("sh", "-c", 'exec >&-; exec "$@"', "sh")}, "Bad file descriptor"),
            ("full", {"stdout": open("/dev/full", "w")}, "No space left on device"),
            ("no room for a byte", {"wrap": ("sh", "-c", f"ulimit -f 0; exec >{h.scratch()}/o; "
                                             'exec "$@"', "sh")}, "File too large"),
        ]
        read_end, write_end = os.pipe()
        os.close(read_end)
        cases.append(("a pipe without a reader", {"stdout": write_end}, "Broken pipe"))
        try:
            for option in ("--help", "--version"):
                for name, how, reason in cases:
                    with self.subTest(option=option, output=name):
                        r = h.run(option, **how)
                        self.assertEqual((1, failed.format(reason)), (r.rc, r.err))
        finally:
            os.close(write_end)
            cases[1][1]["stdout"].close()

    def test_unknown_or_malformed_long_options(self):
        cases = [
            (["--bogus", "host"], "unrecognized option '--bogus'"),
            (["--nts-ca"], "option '--nts-ca' requires an argument"),
            (["--help=yes"], "option '--help' doesn't allow an argument"),
            (["--", "--nts", "host"], None),  # after --, two operands
        ]
        for args, parser_message in cases:
            with self.subTest(args=args):
                r = h.run(*args)
                want = (f"{h.HORAL}: {parser_message}\n" if parser_message else "")
                self.assertEqual((1, "", want + h.USAGE.format(h.HORAL)), (r.rc, r.out, r.err))

    def test_sources_that_cannot_be_asked(self):
        nine = [a for k in range(2, 10) for a in ("--server", f"s{k}")] + ["s1"]
        whole = f"{h.HORAL}: --min-sources takes a whole number from 1 to 8\n"
        cases = [
            (["-n", *nine], "too many sources: at most 8, the host included"),
            (["--nts", *nine], "too many sources: at most 8, the host included"),
            (["--server", "b", "a"], "--server and --pool need -n or --nts"),
            (["-p", "--pool", "a"], "--server and --pool need -n or --nts"),
            (["-n", "--min-sources", "2", "a"], "--min-sources 2 is more than the sources named (1)"),
            (["-n", "--min-sources", "3", "--server", "b", "a"],
             "--min-sources 3 is more than the sources named (2)"),
            (["--min-sources", "1", "a"], "--min-sources needs -n or --nts"),
            # An invalid figure is an error wherever it stands, a valid one after it too.
            (["-n", "--pool", "--min-sources", "x", "--min-sources", "1", "a"],
             whole[len(h.HORAL) + 2:-1]),
            (["-n", "--max-step", "x", "--max-step", "1", "a"],
             "--max-step takes seconds, more than 0 and at most 4294967296"),
        ] + [(["-n", "--pool", "--min-sources", bad, "a"], whole[len(h.HORAL) + 2:-1])
             for bad in ("0", "9", "-1", "1.5", "abc", "", "01", "3 ")] + \
            [([*args, "a"], "--timeout takes seconds, from 0.1 to 30")
             for args in (["--timeout", "0.09"], ["--timeout", "30.001"], ["--timeout", "0"],
                          ["--timeout", "1e1"], ["--timeout", ""], ["--timeout", ".5"],
                          ["-n", "--timeout", "x", "--timeout", "1"])]
        for args, message in cases:
            with self.subTest(args=args):
                r = h.run(*args)
                self.assertEqual((1, "", f"{h.HORAL}: {message}\n" + h.USAGE.format(h.HORAL)),
                                 (r.rc, r.out, r.err))

    def test_nts_without_its_module(self):
        lone = os.path.join(h.scratch(), "lone")
        os.makedirs(lone, exist_ok=True)
        binary = shutil.copy(h.HORAL, lone)
        r = h.run("--nts", "-p", "127.0.0.1", binary=binary)
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertTrue(r.err.startswith(f"{binary}: NTS: Could not load the NTS module (GnuTLS): "
                                         f"{lone}/../libexec/horal/horal-nts.so: cannot open"), r.err)


if __name__ == "__main__":
    h.main()
