"""Counts the skipped tests of one ctest run from its JUnit file (ctest
--output-junit), which keeps every entry's output, passing ones included:
a Python suite's own summary ("Ran 13 tests", "OK (skipped=12)"), a
Google Test's "[  SKIPPED ]", or an entry that ctest did not run at all.
Prints one line per entry with skipped tests: "VARIANT ENTRY SKIPPED of RAN".

Usage: skips.py VARIANT JUNIT-FILE"""
import re
import sys
import xml.etree.ElementTree as ET


def skipped(case):
    """(skipped, of) for one <testcase>."""
    out = case.findtext("system-out") or ""
    ran = re.findall(r"^Ran (\d+) tests? in ", out, re.M)
    if ran:
        summary = re.findall(r"^(?:OK|FAILED) \(([^)]*)\)$", out, re.M)
        count = re.search(r"skipped=(\d+)", summary[-1]) if summary else None
        return (int(count.group(1)) if count else 0), int(ran[-1])
    if re.search(r"^\[  SKIPPED \] ", out, re.M) or case.get("status") in ("notrun", "disabled"):
        return 1, 1
    return 0, 1


def main(variant, path):
    for case in ET.parse(path).getroot().iter("testcase"):
        count, of = skipped(case)
        if count:
            print(f"{variant} {case.get('name')} {count} of {of}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
