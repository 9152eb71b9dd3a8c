"""A hostile process environment: closed standard descriptors, signals on
failed writes, a leap-second file that would block, too little memory, a
zone abbreviation longer than any buffer."""
import os
import harness as h

NOW = "1000000000"
OUT = h.date_line(1000000005) + f"{h.HORAL}: adjust local clock by 5 seconds\n"
SANITIZED = os.environ.get("HORAL_SANITIZED") == "1"


class RecordingTimeServer(h.FakeServer):
    """RFC 868 server on 127.0.0.1:37 that sends two bytes (a short reply)
    and records everything the client sends before it closes."""

    def __init__(self):
        super().__init__()
        self.received = b""
        self.sock = self.bound("127.0.0.1", 37)
        self.serve(self._serve)

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.sendall(b"\x83\xaa")
            conn.settimeout(2)
            try:
                while chunk := conn.recv(4096):
                    self.received += chunk
            except OSError:
                pass


def shell(script):
    """A wrap that runs horal after the shell script, as sh -c does."""
    return ("sh", "-c", script + '; exec "$@"', "sh")


class Descriptors(h.TestCase):
    def test_closed_standard_error_reaches_no_socket(self):
        with RecordingTimeServer() as srv:
            r = h.run("-pv", "127.0.0.1", clock=h.Clock(now=NOW), wrap=shell("exec 2>&-"))
        self.assertEqual((1, ""), (r.rc, r.out))
        self.assertEqual(b"", srv.received)
        # Nothing listening: no SIGPIPE, status 1.
        r = h.run("-pv", "127.0.0.1", wrap=shell("exec 2>&-"))
        self.assertEqual((1, ""), (r.rc, r.out))

    def test_output_that_cannot_be_written(self):
        failed = f"{h.HORAL}: Could not write to standard output: {{}}\n"
        no_room = shell("ulimit -f 0; exec >" + os.path.join(h.scratch(), "out"))
        read_end, write_end = os.pipe()
        os.close(read_end)
        cases = [
            ("a pipe without a reader", {"stdout": write_end}, (), "Broken pipe"),
            ("no room for a byte (ulimit -f 0)", {}, no_room, "File too large"),
            ("closed", {}, shell("exec >&-"), "Bad file descriptor"),
        ]
        try:
            for name, streams, wrap, reason in cases:
                with self.subTest(name), h.TimeServer(lambda n: h.rfc868_bytes(1000000005)):
                    r = h.run("-pv", "127.0.0.1", clock=h.Clock(now=NOW), wrap=wrap, **streams)
                    self.assertEqual((1, failed.format(reason)), (r.rc, r.err), r)
        finally:
            os.close(write_end)
        # With -s nothing is written, so a closed output is no failure.
        with h.TimeServer(lambda n: h.rfc868_bytes(1000000005)):
            r = h.run("-s", "127.0.0.1", clock=h.Clock(now=NOW), wrap=shell("exec >&-"))
        self.assertEqual((0, ""), (r.rc, r.err), r)


class LeapFile(h.TestCase):
    def test_fifo_fails_the_load_at_once(self):
        root = h.unixroot_with(None)
        os.mkfifo(os.path.join(root, "usr/share/zoneinfo/right/UTC"))
        with h.TimeServer(lambda n: h.rfc868_bytes(1000000005)):
            r = h.run("-cpv", "127.0.0.1", clock=h.Clock(now=NOW), env={"UNIXROOT": root})
        self.assertEqual((0, h.LEAP_WARNING, OUT), (r.rc, r.err, r.out), r)
        self.assertLess(r.elapsed, 1)


LONG_ZONE = "A" * 100000


class LongZone(h.TestCase):
    def test_abbreviation_longer_than_any_fixed_line(self):
        with h.TimeServer(lambda n: h.rfc868_bytes(1000000005)):
            r = h.run("-pv", "127.0.0.1", clock=h.Clock(now=NOW), tz=f"<{LONG_ZONE}>0")
        self.assertEqual((0, ""), (r.rc, r.err))
        self.assertEqual(f"Sun Sep  9 01:46:45 {LONG_ZONE} 2001\n", r.out.splitlines(True)[0])


def lowest_start():
    """The lowest address-space limit in KiB at which horal starts: the
    usage text, which needs no heap (found by bisection)."""
    def starts(kib):
        return h.run(wrap=("prlimit", f"--as={kib * 1024}", "--")).rc == 1
    low, high = 256, 65536
    while high - low > 8:
        mid = (low + high) // 2
        low, high = (low, mid) if starts(mid) else (mid, high)
    return high


class LittleMemory(h.TestCase):
    """From the lowest limit up, every failure ends with status 1 and its
    message, and a long date line is written whole: nothing on those paths
    needs the heap. Only what comes before the program's own code may end a
    run otherwise: the loader finding no room for the C library (a long
    argument takes room first), or the kernel refusing to grow the stack
    (SIGSEGV)."""

    def setUp(self):
        if SANITIZED:
            self.skipTest("a sanitizer build cannot start under such a limit")

    def check(self, r, *ok):
        if r.rc == -11 or r.rc == 127 and "error while loading shared libraries" in r.err:
            return  # not started: the kernel or the loader found no room
        self.assertIn(r.rc, ok, r)
        self.assertNotIn("terminate", r.err)

    def test_failures_and_long_lines_from_the_lowest_limit(self):
        start = lowest_start()
        long_host = "x" * 100000
        with h.hosts("127.0.0.1 localhost\n"), \
                h.TimeServer(lambda n: h.rfc868_bytes(1000000005)):
            for kib in range(start, start + 1024, 64):
                with self.subTest(kib=kib):
                    limit = ("prlimit", f"--as={kib * 1024}", "--")
                    r = h.run("-p", "nowhere", wrap=limit)
                    self.check(r, 1)
                    if r.rc == 1:
                        self.assertRegex(r.err, f"^{h.HORAL}: nowhere: rc = \\d+\n: [^\n]+\n$")
                    r = h.run("-p", long_host, wrap=limit)
                    self.check(r, 1)
                    if r.rc == 1:
                        self.assertTrue(r.err.startswith(f"{h.HORAL}: {long_host}: rc = "))
                    r = h.run("-pv", "127.0.0.1", clock=h.Clock(now=NOW), tz=f"<{LONG_ZONE}>0",
                              wrap=limit)
                    self.check(r, 0, 1)
                    if r.rc == 0:
                        # Short of memory, the zone rules themselves may lose
                        # the abbreviation; what they give is written whole.
                        self.assertRegex(r.out, "^Sun Sep  9 01:46:45 (A{100000}|[A-Z]*) 2001\n" +
                                         OUT.splitlines(True)[1] + "$")
                    elif r.rc == 1:
                        self.assertRegex(r.err, f"^{h.HORAL}: [^\n]+\n(: [^\n]+\n)?$")


if __name__ == "__main__":
    h.main()
