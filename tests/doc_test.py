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
    parts = re.split(r"%[-+ #0-9.]*[a-z]+", text)
    return r"\S+".join(re.escape(p) for p in parts)


# The calls that write a message, and which of their arguments holds it.
MESSAGE_CALLS = {"os_err": 1, "os_errx": 1, "os_warnx": 0, "os_warn_errno": 1,
                 "os_fail": 1, "os_failx": 1,
                 "horal_usage_error": 0, "fail": 1, "fail_into": 1}


def arguments(src, start):
    """The top-level arguments of the call whose "(" is at start."""
    args, depth, current, i = [], 0, "", start + 1
    while i < len(src):
        c = src[i]
        if c == '"':
            end = i + 1
            while src[end] != '"':
                end += 2 if src[end] == "\\" else 1
            current += src[i:end + 1]
            i = end + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(current.strip())
                return args
            depth -= 1
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
            i += 1
            continue
        current += c
        i += 1
    return args


def messages(src):
    """Every message literal of the calls that write one; a ternary at the
    call site gives each of its texts, adjacent literals are joined."""
    found = []
    for m in re.finditer(r"\b(" + "|".join(MESSAGE_CALLS) + r")\(", src):
        if src[m.start() - 1] in ".>" or re.search(r"(int|bool|void|char) \*?$",
                                                   src[max(0, m.start() - 12):m.start()]):
            continue  # a definition or a member, not a call
        args = arguments(src, m.end() - 1)
        index = MESSAGE_CALLS[m.group(1)]
        if len(args) <= index:
            continue
        for branch in re.split(r"\?|:(?=\s*\")", args[index]):
            literals = re.findall(r'"((?:[^"\\]|\\.)*)"', branch)
            if literals:
                found.append("".join(literals))
    return found


def table_texts(src):
    """The texts of the tables that map a verdict to its message:
    entries of the form {enum_type::name, "text"}."""
    return re.findall(r'\{\s*[a-z_]+::[a-z_0-9]+,\s*"((?:[^"\\]|\\.)*)"\s*\}', src)


class ManualPage(unittest.TestCase):
    def test_every_message_in_diagnostics(self):
        src = sources()
        calls = messages(src)
        tables = table_texts(src)
        self.assertIn("Invalid NTP packet size, packet reject", tables)
        self.assertIn("NTS: the server refused service (kiss code %s)", tables)
        calls += tables
        leap = re.search(r'leap_warning\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', src).group(1)
        calls.append("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', leap)))
        calls.append(re.search(r'"(Usage: %s [^"]*?)\\n"', src).group(1))
        self.assertGreaterEqual(len(calls), 60)
        self.assertIn('os_warn_errno("horal"', src)
        diagnostics = section("DIAGNOSTICS")
        self.assertIn("horal: error", diagnostics)
        # The page lists the reasons of "NTS-KE: reason" under that entry.
        self.assertIn("NTS-KE: reason", diagnostics)
        calls = [c[len("NTS-KE: "):] if c.startswith("NTS-KE: ") else c for c in calls]
        missing = [c for c in dict.fromkeys(calls) if not re.search(message_pattern(c), diagnostics)]
        self.assertEqual([], missing, "messages the manual page's DIAGNOSTICS lacks")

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
