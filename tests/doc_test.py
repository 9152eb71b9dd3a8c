"""The manual page cannot drift from the code: every message that the
program can write appears in DIAGNOSTICS, every option that it accepts in
OPTIONS (and no other), and groff renders the page without a warning."""
import glob
import os
import re
import subprocess
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(TOP, "doc", "horal.8")


def sources():
    text = ""
    for path in sorted(glob.glob(os.path.join(TOP, "src", "*", "*.cpp"))):
        with open(path) as f:
            text += f.read()
    return text


def section(name):
    """The text of a section of the page, roff markup taken out."""
    with open(PAGE) as f:
        roff = f.read()
    body = re.search(r"^\.SH " + name + r"\n(.*?)(?=^\.SH )", roff, re.S | re.M).group(1)
    lines = []
    for line in body.splitlines():
        m = re.match(r"\.(\w+)\s*(.*)", line)
        if m:
            args = [a if a[:1] != '"' else a[1:-1]
                    for a in re.findall(r'"[^"]*"|\S+', m.group(2))]
            # The alternating-font macros join their arguments without spaces.
            joined = m.group(1) in ("BI", "IB", "BR", "RB", "IR", "RI")
            line = ("" if joined else " ").join(args)
        lines.append(line)
    text = " ".join(lines)
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\")
    return re.sub(r"\s+", " ", text)


def message_pattern(literal):
    """A C string literal of a message as a pattern: printf fields match a word."""
    text = bytes(literal, "ascii").decode("unicode_escape").strip()
    text = re.sub(r"\s+", " ", text)
    parts = re.split(r"%[a-z]+", text)
    return r"\S+".join(re.escape(p) for p in parts)


class ManualPage(unittest.TestCase):
    def test_every_message_in_diagnostics(self):
        src = sources()
        calls = re.findall(r'host_(?:err|errx|warnx)\((?:\d+, )?"((?:[^"\\]|\\.)*)"', src)
        leap = re.search(r'leap_warning\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', src).group(1)
        calls.append("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', leap)))
        calls.append(re.search(r'"(Usage: %s [^"]*?)\\n"', src).group(1))
        self.assertGreaterEqual(len(calls), 20)
        self.assertIn('perror("horal")', src)
        diagnostics = section("DIAGNOSTICS")
        self.assertIn("horal: error", diagnostics)
        for literal in calls:
            with self.subTest(message=literal):
                self.assertRegex(diagnostics, message_pattern(literal))

    def test_options_match_the_parser(self):
        src = sources()
        letters = set(re.search(r'getopt_long\(argc, argv, "\+?(\w+)"', src).group(1))
        options = section("OPTIONS")
        documented = set(re.findall(r"(?:^|\s)-([a-z])(?=\s)", options))
        self.assertEqual(letters, documented)
        longs = set(re.findall(r'\{"([a-z-]+)", (?:no|required)_argument', src))
        self.assertGreaterEqual(len(longs), 4)
        self.assertEqual(longs, set(re.findall(r"(?:^|\s)--([a-z][a-z-]+)", options)))
        synopsis = section("SYNOPSIS")
        self.assertEqual(letters, set(re.search(r"\[ ?-(\w+) ?\]", synopsis).group(1)))
        for name in longs:
            self.assertIn("--" + name, synopsis)

    def test_groff_renders_without_warnings(self):
        p = subprocess.run(["groff", "-man", "-ww", "-z", PAGE], capture_output=True, text=True)
        self.assertEqual((0, ""), (p.returncode, p.stderr))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-v"])
