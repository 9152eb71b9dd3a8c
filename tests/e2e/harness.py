"""Shared pieces of the end-to-end tests: the real horal binary, fake servers
on the real ports of 127.0.0.1, TZif files and NTP packets made here.

Every test runs inside tests/e2e/sandbox (private user, network and mount
namespace); prepare(), which each test class calls first, refuses to run
anywhere else. Importing this module does nothing else.
"""
import atexit
import contextlib
import dataclasses
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HORAL = os.environ.get("HORAL_BIN", "")
INTERPOSE = os.environ.get("HORAL_INTERPOSE", "")
# What a ThreadSanitizer build is not to report: glibc's, not horal's.
TSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan.supp")
NTP_EPOCH = 2208988800
FRAC = 1 << 32

_scratch = None
_prepared = False


def _in_sandbox():
    if os.environ.get("HORAL_SANDBOX") != "1":
        return False
    with open("/proc/self/uid_map") as f:
        if f.read().split() == ["0", "0", "4294967295"]:
            return False  # the machine's own user namespace
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def prepare():
    """Checks that this runs inside tests/e2e/sandbox, so horal can never set
    the machine's real clock or send beyond loopback, and makes names resolve
    from /etc/hosts alone: an unknown host fails at once with HOST_NOT_FOUND
    (1) and no lookup leaves the machine. Called by every test class."""
    global _prepared
    if _prepared:
        return
    if not _in_sandbox():
        raise SystemExit("refusing to run outside tests/e2e/sandbox")
    if not os.path.isabs(HORAL) or not os.path.isfile(INTERPOSE):
        raise SystemExit("HORAL_BIN and HORAL_INTERPOSE must name the built files")
    bind_file("/etc/nsswitch.conf", "hosts: files\nservices: files\nprotocols: files\n")
    _prepared = True


def scratch():
    """The temporary folder of this test process, removed when it ends."""
    global _scratch
    if _scratch is None:
        _scratch = tempfile.mkdtemp(prefix="horal-e2e-")
        atexit.register(shutil.rmtree, _scratch, True)
    return _scratch


class TestCase(unittest.TestCase):
    """Base of the end-to-end tests: prepares the sandbox first."""

    @classmethod
    def setUpClass(cls):
        prepare()

    def assertFailedWithin(self, r, message, at_least, below):
        """r failed with status 1, nothing on standard output, the one
        message, after at least at_least and less than below seconds."""
        self.assertEqual((1, "", f"{HORAL}: {message}\n"), (r.rc, r.out, r.err))
        self.assertGreaterEqual(r.elapsed, at_least)
        self.assertLess(r.elapsed, below)


def bind_file(target, text):
    """Mounts a file with text over target for the rest of this sandbox."""
    path = os.path.join(scratch(), os.path.basename(target) + str(len(os.listdir(scratch()))))
    with open(path, "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", path, target], check=True)


def unbind(target):
    subprocess.run(["umount", target], check=True)


@contextlib.contextmanager
def replaced(target, text):
    """target holds text within the block."""
    bind_file(target, text)
    try:
        yield
    finally:
        unbind(target)


class Result:
    """A run: its status, streams and time, and the calls it made that can
    change the clock: clock_calls as (call, value, value), set_calls the
    values of settimeofday alone."""

    def __init__(self, rc, out, err, elapsed, clock_calls):
        self.rc, self.out, self.err = rc, out, err
        self.elapsed, self.clock_calls = elapsed, clock_calls
        self.set_calls = [tuple(c[1:]) for c in clock_calls if c[0] == "settimeofday"]

    def __repr__(self):
        return f"rc={self.rc} out={self.out!r} err={self.err!r}"


@dataclasses.dataclass
class Clock:
    """What the interposer makes of horal's clock: frozen at now ("S.U"),
    moved on by transit ("S.U[,S.U...]") at each receive, shifted from the
    real clock by shift, stepped as steps says ("A:S[:P]": after A seconds,
    then every P, by S seconds; the monotonic clock is not), failing from
    the gtod_fail-th reading on."""
    now: str = None
    transit: str = None
    shift: str = None
    steps: str = None
    gtod_fail: int = None

    def environment(self):
        names = {"now": "HORAL_TEST_NOW", "transit": "HORAL_TEST_TRANSIT",
                 "shift": "HORAL_TEST_SHIFT", "steps": "HORAL_TEST_STEPS",
                 "gtod_fail": "HORAL_TEST_GTOD_FAIL"}
        return {names[k]: str(v) for k, v in dataclasses.asdict(self).items() if v is not None}


@dataclasses.dataclass
class Faults:
    """Calls that the interposer makes fail, the first N of each, the K-th
    thread start ("K+": it and every later one), and the period of SIGALRM
    in microseconds, to interrupt waits."""
    sendto: int = 0
    recvfrom: int = 0
    wait: int = 0
    thread: int = 0
    signal_us: int = None

    def environment(self):
        e = {}
        if self.thread:
            e["HORAL_TEST_PTHREAD_FAIL"] = str(self.thread)
        for key, count in (("HORAL_TEST_SENDTO_FAIL", self.sendto),
                           ("HORAL_TEST_RECVFROM_FAIL", self.recvfrom),
                           ("HORAL_TEST_WAIT_FAIL", self.wait)):
            if count:
                e[key] = str(count)
        if self.signal_us is not None:
            e["HORAL_TEST_SIGNAL_US"] = str(self.signal_us)
        return e


def run(*args, clock=None, faults=None, record_set=True, tz="UTC", env=None, argv0=None,
        stdout=None, stderr=None, pass_fds=(), timeout=60, wrap=(), binary=None):
    """Runs horal (or binary, a copy of it) with args (behind the command
    wrap, if given) under the interposer; returns its status, streams and
    the calls that would have changed the clock."""
    # The interposer loads before the sanitizer runtime of an instrumented build.
    e = {"PATH": "/usr/bin:/bin", "TZ": tz, "LD_PRELOAD": INTERPOSE,
         "ASAN_OPTIONS": "verify_asan_link_order=0",
         "TSAN_OPTIONS": f"suppressions={TSAN_SUPPRESSIONS}"}
    e.update((clock or Clock()).environment())
    e.update((faults or Faults()).environment())
    set_log = os.path.join(scratch(), f"set-{time.monotonic_ns()}")
    if record_set:
        e["HORAL_TEST_SET_LOG"] = set_log
    e.update(env or {})
    start = time.monotonic()
    program = binary or HORAL
    argv = [*wrap, program, *args] if wrap else [argv0 or program, *args]
    p = subprocess.run(argv, executable=None if wrap else program, env=e,
                       stdout=stdout or subprocess.PIPE, stderr=stderr or subprocess.PIPE,
                       pass_fds=pass_fds, timeout=timeout)
    elapsed = time.monotonic() - start
    calls = []
    if os.path.exists(set_log):
        with open(set_log) as f:
            calls = [(line.split()[0], *(int(x) for x in line.split()[1:])) for line in f]
        os.unlink(set_log)
    # A host name may hold any byte: what is not UTF-8 comes back as surrogates.
    return Result(p.returncode, (p.stdout or b"").decode(errors="surrogateescape"),
                  (p.stderr or b"").decode(errors="surrogateescape"), elapsed, calls)


USAGE = ("Usage: {0} [-ncpsa] host\n"
         "  -n: use SNTP instead of RFC868 time protocol\n"
         "  -c: correct leap second count\n"
         "  -p: just print, don't set\n"
         "  -s: just set, don't print\n"
         "  -v: verbose output\n")


def offset_of(result):
    """The seconds of the offset line that ends result's output (-v)."""
    m = re.search("^" + re.escape(HORAL) + r": adjust local clock by (-?\d+(?:\.\d+)?) seconds\n\Z",
                  result.out, re.MULTILINE)
    if not m:
        raise AssertionError(f"no offset line at the end of {result!r}")
    return float(m.group(1))


def date_line(unix_seconds):
    """The date line of a UTC time, in TZ=UTC."""
    return time.strftime("%a %b %e %H:%M:%S UTC %Y\n", time.gmtime(unix_seconds))


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


class FakeServer:
    """A server of the tests' own: the sockets it owns and the threads that
    serve them until close(), which shuts its stream sockets down (waking a
    thread blocked in accept or recv), joins the threads and closes the
    sockets. A loop of a thread ends when self.stopped is set (a datagram
    loop waits with a time-out to see it) or its socket fails. Use it as a
    context manager."""

    def __init__(self):
        self.stopped = False
        self._sockets, self._threads = [], []

    def bound(self, host, port, kind=socket.SOCK_STREAM):
        """A socket of the server's bound to host:port; a stream one listens."""
        s = socket.socket(family_of(host), kind)
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        if kind == socket.SOCK_STREAM:
            s.listen(8)
        return self.own(s)

    def own(self, s):
        """s, closed with the server (an accepted connection it holds)."""
        self._sockets.append(s)
        return s

    def serve(self, *loops):
        for loop in loops:
            t = threading.Thread(target=loop, daemon=True)
            t.start()
            self._threads.append(t)

    def close(self):
        self.stopped = True
        for s in self._sockets:
            if s.type != socket.SOCK_STREAM:
                continue  # shut down, it would hand its loop an empty datagram
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # not connected, or closed already
        for t in self._threads:
            t.join(20)
        for s in self._sockets:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TimeServer(FakeServer):
    """RFC 868 server on host:port (127.0.0.1:37). For each connection,
    reply(n) gives the bytes to send and close, or None to hold the
    connection silent."""

    def __init__(self, reply, port=37, host="127.0.0.1"):
        super().__init__()
        self.reply, self.connections = reply, 0
        self.sock = self.bound(host, port)
        self.serve(self._accept)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            data = self.reply(self.connections)
            if data is None:
                self.own(conn)
                continue
            conn.sendall(data)
            conn.close()


def rfc868_bytes(unix_seconds):
    return struct.pack(">I", (unix_seconds + NTP_EPOCH) % FRAC)


# --- NTP packets --------------------------------------------------------------

def fixed(seconds):
    """NTP seconds (int, float or Fraction) as a 32.32 integer, truncated."""
    return int(seconds * FRAC)


def transmit_of(request):
    """The transmit stamp of a request, as a 32.32 integer."""
    return struct.unpack(">Q", request[40:48])[0]


def ntp_reply(request, offset=0, hold=0, li=0, version=4, mode=4, stratum=2,
              reference=None, dispersion=0, originate=None, receive=None,
              transmit=None, size=48, fill=0, root_delay=0, refid=0x7F000001):
    """A reply to request: the server's clock runs offset seconds (32.32 units
    when int) ahead of the request's transmit stamp; it holds the request for
    hold units. Any field can be forced; root delay and dispersion in 16.16
    units, the reference identifier an int or four bytes."""
    t1 = transmit_of(request)
    t2 = t1 + offset if receive is None else receive
    t3 = t2 + hold if transmit is None else transmit
    ref = (t2 - 10 * FRAC) if reference is None else reference
    org = t1 if originate is None else originate
    if isinstance(refid, bytes):
        refid = struct.unpack(">I", refid)[0]
    packet = struct.pack(
        ">BBbbIIIQQQQ",
        (li << 6) | (version << 3) | mode,   # leap indicator, version, mode
        stratum, 4, -20,                     # stratum, poll, precision
        root_delay,                          # root delay, 16.16
        dispersion,                          # root dispersion, 16.16
        refid,                               # reference identifier
        ref % (1 << 64), org % (1 << 64),    # reference, originate
        t2 % (1 << 64), t3 % (1 << 64))      # receive, transmit
    return packet + bytes([fill]) * (size - 48) if size >= 48 else packet[:size]


class SntpServer(FakeServer):
    """SNTP server on host:port (127.0.0.1:123). For the n-th request (from
    1), answer(n, request) returns a list of (delay_s, bytes, source) sends
    (the bytes may be a function, called when they are sent);
    source None sends from the server's own socket, a port number from that
    port of the server's address, a (host, port) pair from there, another
    SntpServer from its socket. Records every request."""

    def __init__(self, answer, port=123, host="127.0.0.1"):
        super().__init__()
        self.answer, self.requests, self.arrivals = answer, [], []
        self.host = host
        self.sock = self.bound(host, port, socket.SOCK_DGRAM)
        self.sock.settimeout(0.05)
        self._others = {}
        self.serve(self._serve)

    def _send(self, data, client, from_port):
        if callable(data):
            data = data()
        if from_port is None:
            self.sock.sendto(data, client)
            return
        if isinstance(from_port, SntpServer):
            from_port.sock.sendto(data, client)
            return
        if from_port not in self._others:
            where = from_port if isinstance(from_port, tuple) else (self.host, from_port)
            self._others[from_port] = self.bound(where[0], where[1], socket.SOCK_DGRAM)
        self._others[from_port].sendto(data, client)

    def _serve(self):
        pending = []  # (due, data, client, from_port)
        while not self.stopped:
            now = time.monotonic()
            for item in [p for p in pending if p[0] <= now]:
                pending.remove(item)
                self._send(*item[1:])
            try:
                request, client = self.sock.recvfrom(1024)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append(request)
            self.arrivals.append(time.monotonic())
            for delay, data, from_port in self.answer(len(self.requests), request):
                if delay <= 0:
                    self._send(data, client, from_port)
                else:
                    pending.append((time.monotonic() + delay, data, client, from_port))


def real_reply(request, offset=0.0, **fields):
    """A reply stamped with this machine's clock plus offset seconds."""
    t = fixed(time.time() + NTP_EPOCH + offset)
    return ntp_reply(request, receive=t, transmit=t, **fields)


def answer_all(make):
    """An answer function that replies at once to every request with make(request)."""
    return lambda n, request: [(0, make(request), None)]


# --- TZif files ---------------------------------------------------------------

def leap_times(count):
    """count plausible leap-second times, the first at 78796800."""
    return [78796800 + i * 15778800 + i for i in range(count)]


def tzif(leaps, count=None, transitions=1, types=1, chars=4, magic=b"TZif",
         version=b"2", cut=None, body=None):
    """A TZif file whose first data block lists leaps; count overrides the
    leap count of the header; body, the bytes between header and records,
    overrides those that the counts ask for; cut keeps the first cut bytes."""
    n = len(leaps) if count is None else count
    header = magic + version + bytes(15) + struct.pack(
        ">6I", 0, 0, n, transitions, types, chars)
    if body is None:
        body = bytes(5 * transitions + 6 * types + chars)
    records = b"".join(struct.pack(">Ii", t, i + 1) for i, t in enumerate(leaps))
    data = header + body + records
    if version != b"\0":  # later versions repeat the data with 64-bit times
        data += b"TZif" + version + bytes(15) + bytes(24)
    return data if cut is None else data[:cut]


def unixroot_with(data, name="root"):
    """A new directory holding data as usr/share/zoneinfo/right/UTC."""
    root = tempfile.mkdtemp(prefix=name, dir=scratch())
    path = os.path.join(root, "usr/share/zoneinfo/right")
    os.makedirs(path)
    if data is not None:
        with open(os.path.join(path, "UTC"), "wb") as f:
            f.write(data)
    return root


@contextlib.contextmanager
def hosts(text):
    """/etc/hosts holds text within the block, and a name gets all its lines."""
    with replaced("/etc/hosts", text), replaced("/etc/host.conf", "multi on\n"):
        yield


# --- real peers -------------------------------------------------------------

PEERS = os.environ.get("HORAL_PEERS", "")
CHRONYD = os.path.join(PEERS, "chrony/usr/sbin/chronyd")


def chronyd(dir, name, bind, cert=None, shift=None, extra=""):
    """chronyd serving its clock on the addresses bind, with NTS when cert
    (a path with .pem and .key) is given, its clock shift seconds off the
    machine's (through the interposer: kernel receive stamps refused, so
    that it stamps with the shifted clock). Returns (process, log)."""
    d = os.path.join(dir, name)
    os.makedirs(d)
    conf = os.path.join(d, "chrony.conf")
    with open(conf, "w") as f:
        # Clients on loopback connect from 127.0.0.1 whatever address they ask.
        f.write("local stratum 8\ncmdport 0\nallow 127.0.0.0/8\nallow ::1\n"
                + "".join(f"bindaddress {a}\n" for a in bind)
                + f"pidfile {d}/pid\ndriftfile {d}/drift\n"
                + (f"ntsdumpdir {d}\nntsserverkey {cert}.key\nntsservercert {cert}.pem\n"
                   "ntsport 4460\n" if cert else "") + extra)
    env = dict(os.environ)
    if shift is not None:
        env.update(LD_PRELOAD=INTERPOSE, HORAL_TEST_SHIFT=str(shift),
                   HORAL_TEST_NO_KERNEL_STAMPS="1")
    log = open(os.path.join(d, "log"), "w")
    # In a user namespace chronyd cannot drop to its own user; -x leaves the clock alone.
    return subprocess.Popen([CHRONYD, "-f", conf, "-u", "root", "-x", "-d"], stdout=log,
                            stderr=log, env=env), log


def stop_servers(servers):
    """Ends the (process, log) pairs that chronyd() started, by their own PIDs."""
    for p, log in servers:
        p.terminate()
        p.wait()
        log.close()


def tcp_connections_made():
    """The TCP connections this network namespace has begun (the kernel's
    ActiveOpens): a run's key establishments, where nothing else connects."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("ActiveOpens")])


def wait_for_port(host, port):
    """Returns once something accepts TCP connections on host:port."""
    for _ in range(200):
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port}")


def wait_for_ntp(host):
    """Returns once an NTP server on host:123 answers."""
    for _ in range(200):
        with socket.socket(family_of(host), socket.SOCK_DGRAM) as s:
            s.settimeout(0.1)
            try:
                s.sendto(b"\x1b" + bytes(47), (host, 123))
                if len(s.recv(1024)) >= 48:
                    return
            except OSError:
                time.sleep(0.05)
    raise RuntimeError(f"no NTP server answers on {host}")


LEAP_WARNING = ("Warning: error reading tzfile. You will NOT be\n"
                "able to get legal time or posix compliance!\n")


SKIPPED = 77  # the suite's status when every test of it was skipped: CTest shows it so


def main():
    """Runs the suite's tests; a suite whose tests were all skipped exits
    with SKIPPED, so that it never shows as passed."""
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.testsRun and len(result.skipped) == result.testsRun else 0)
