#!/usr/bin/env python3
"""horal against the tools it replaces: time to result, cost and accuracy.

In the private user and network namespace of the tests, a real chronyd serves
its clock on 127.0.0.1:123 and inetd's built-in time service answers on
127.0.0.1:37. Every client is then run in turn, round after round (A B C ...
A B C ...), so that whatever the machine does meanwhile hits all of them
alike. Per client: wall time (median and interquartile range), CPU time, peak
resident memory, the packets on the wire, and the error of the offset it
reports while its own clock is set back by a known amount. NTS is measured
with one CA file and with the system's store (a copy of it with the
benchmark's CA added, mounted over the real one in the namespace), against a
floor of its own. A second part puts four chronyd servers with clocks of
their own (three at +2.5 s, one at +60 s) before horal and chronyd -Q, one
source and four, and shows who finds the right time and how fast; a third
puts a relay that holds every datagram for a fixed time each way between the
clients and a second chronyd, and shows how the stopping rules behave there;
the last measures each client's error through a relay that bends the path
(jitter, tails, asymmetry, loss, duplication), on a loaded client and with
four sources of mixed paths, against chronyd on this machine's own clock.

    bench/run.py             full run; writes docs/benchmarks.md and .png
    bench/run.py --quick     a few runs; writes build-bench/benchmarks.md
    bench/run.py --accuracy  the last part alone, put in place of the one there
    bench/run.py --ab BUILD  horal's own rows against another build's, interleaved
"""
import argparse
import datetime
import heapq
import os
import platform
import random
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(TOP, "build-bench")
PEERS = os.path.join(TOP, "build-peers")
HORAL = os.path.join(BUILD, "horal")
INTERPOSE = os.path.join(BUILD, "tests", "libhoral_interpose.so")
CHRONYD = os.path.join(PEERS, "chrony/usr/sbin/chronyd")
INETD = os.path.join(PEERS, "inetd/usr/sbin/inetutils-inetd")
NTPSEC = os.path.join(PEERS, "ntpsec")
NTPDIG = os.path.join(NTPSEC, "usr/bin/ntpdig")
NTPDATE = os.path.join(NTPSEC, "usr/sbin/ntpdate")
MEASURE = os.path.join(BUILD, "measure")
SHIFT = 2.5  # the clients' clocks are set back by this much for the accuracy runs


# --- preparation, outside the namespace ----------------------------------------

def sh(*cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def prepare(quick):
    sh("cmake", "-S", TOP, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DHORAL_TESTS=ON",
       stdout=subprocess.DEVNULL)
    sh("cmake", "--build", BUILD, "-j", str(os.cpu_count()), "--target", "horal",
       "horal_interpose", "horal_nts", "horal_siv", stdout=subprocess.DEVNULL)
    for floor in ("floor_sntp", "floor_rfc868"):
        sh("cc", "-O2", "-o", os.path.join(BUILD, floor), os.path.join(TOP, "bench", floor + ".c"))
    gnutls = subprocess.run(["pkg-config", "--cflags", "--libs", "gnutls"], check=True,
                            capture_output=True, text=True).stdout.split()
    sh("cc", "-O2", "-o", os.path.join(BUILD, "floor_nts"), os.path.join(TOP, "bench", "floor_nts.c"),
       *gnutls)
    # What loading GnuTLS costs at start: a C program that does nothing,
    # and the same linked to GnuTLS.
    for name, libs in (("exit_c", []), ("exit_gnutls", gnutls)):
        sh("cc", "-O2", "-o", os.path.join(BUILD, name), "-x", "c", "-", *libs,
           input=b"#include <gnutls/gnutls.h>\nint main(void) { return "
                 + (b"gnutls_check_version(0) == 0" if libs else b"0") + b"; }\n")
    sh("cc", "-O2", "-static", "-o", MEASURE, os.path.join(TOP, "bench", "measure.c"))
    sh(os.path.join(TOP, "tests/peers/fetch"), PEERS)
    if not os.path.exists(NTPDIG):
        debs = os.path.join(PEERS, "debs")
        pkgs = ["ntpsec-ntpdig", "ntpsec-ntpdate", "python3-ntp"]
        sh("apt-get", "download", *pkgs, cwd=debs, stdout=subprocess.DEVNULL,
           stderr=subprocess.DEVNULL)
        for name in os.listdir(debs):
            if name.split("_")[0] in pkgs:
                sh("dpkg-deb", "-x", os.path.join(debs, name), NTPSEC)
        # The ntp module finds its C helper beside itself when not installed.
        lib = os.path.join(NTPSEC, "usr/lib/x86_64-linux-gnu/ntp/libntpc.so")
        shutil.copy(lib, os.path.join(NTPSEC, "usr/lib/python3/dist-packages/ntp/"))
    # The chart is for the full run only: the quick one installs nothing.
    if not quick and not shutil.which("gnuplot") and os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                        "gnuplot-nox"], stdout=subprocess.DEVNULL)


# --- servers, inside the namespace ----------------------------------------------

# Eight chronyd servers with clocks of their own: the first four are the
# four-source case, all eight the eight-source one (two falsetickers).
SOURCES = {"127.0.0.4": 2.5, "127.0.0.5": 2.5, "127.0.0.6": 2.5, "127.0.0.7": 60.0,
           "127.0.0.8": 2.5, "127.0.0.9": 2.5, "127.0.0.10": 2.5, "127.0.0.11": 60.0}
# Three servers of the benchmark's own, 2 ms apart, each claiming 10 ms of
# root delay and of root dispersion: good servers on one LAN.
LAN = {"127.0.0.12": 0.0, "127.0.0.13": 0.002, "127.0.0.14": 0.004}
LAN_ROOT = round(0.01 * 65536)
# A name of the falseticker 127.0.0.7, for the case of one server named twice.
TWICE = "f7.bench"
NAMES = [f"s{i}.bench" for i in range(len(SOURCES))]  # the sources' names, one each
SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt"


def start_servers(tmp):
    # The first server also serves NTS, with a certificate for localhost; the
    # four servers of the sources part share another one. Both are in a copy
    # of the system's store, mounted over it.
    sans = ",".join([f"IP:{a}" for a in SOURCES] + [f"DNS:{n}" for n in NAMES])
    for name, alt in (("nts", "DNS:localhost,IP:127.0.0.1"), ("sources", sans)):
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", os.path.join(tmp, name + ".key"), "-out",
           os.path.join(tmp, name + ".pem"), "-days", "30", "-subj", "/CN=localhost", "-addext",
           f"subjectAltName={alt}", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bundle = os.path.join(tmp, "ca-certificates.crt")
    with open(bundle, "wb") as out:
        for path in (SYSTEM_STORE, os.path.join(tmp, "nts.pem")):
            with open(path, "rb") as f:
                out.write(f.read())
    sh("mount", "--bind", bundle, SYSTEM_STORE)
    hosts = os.path.join(tmp, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n127.0.0.7 {TWICE}\n"
                + "".join(f"{a} {n}\n" for a, n in zip(SOURCES, NAMES)))
    sh("mount", "--bind", hosts, "/etc/hosts")
    conf = os.path.join(tmp, "server.conf")
    with open(conf, "w") as f:
        f.write("local stratum 8\nallow 127.0.0.0/8\nbindaddress 127.0.0.1\ncmdport 0\n"
                f"pidfile {tmp}/server.pid\nntsserverkey {tmp}/nts.key\n"
                f"ntsservercert {tmp}/nts.pem\nntsport 4460\nntsdumpdir {tmp}\n")
    conf2 = os.path.join(tmp, "server2.conf")
    with open(conf2, "w") as f:  # behind the delaying relay
        f.write("local stratum 8\nallow 127.0.0.0/8\nbindaddress 127.0.0.2\ncmdport 0\n"
                f"pidfile {tmp}/server2.pid\n")
    inetd_conf = os.path.join(tmp, "inetd.conf")
    with open(inetd_conf, "w") as f:
        f.write("127.0.0.1:time stream tcp nowait root internal\n")
    log = open(os.path.join(tmp, "servers.log"), "w")
    procs = [subprocess.Popen([CHRONYD, "-f", c, "-u", "root", "-x", "-d"], stdout=log,
                              stderr=log) for c in (conf, conf2)]
    for address, shift in SOURCES.items():
        c = os.path.join(tmp, f"source-{address}.conf")
        with open(c, "w") as f:
            f.write(f"local stratum 8\nallow 127.0.0.0/8\nbindaddress {address}\ncmdport 0\n"
                    f"pidfile {c}.pid\nntsserverkey {tmp}/sources.key\n"
                    f"ntsservercert {tmp}/sources.pem\nntsport 4460\nntsdumpdir {c}.d\n")
        os.makedirs(c + ".d")
        # Its clock shift seconds ahead, through the interposer: without
        # kernel receive stamps it stamps with the shifted clock.
        env = dict(os.environ, LD_PRELOAD=INTERPOSE, HORAL_TEST_SHIFT=str(shift),
                   HORAL_TEST_NO_KERNEL_STAMPS="1")
        procs.append(subprocess.Popen([CHRONYD, "-f", c, "-u", "root", "-x", "-d"], stdout=log,
                                      stderr=log, env=env))
    procs.append(subprocess.Popen([INETD, "-d", f"--pidfile={tmp}/inetd.pid", inetd_conf],
                                  stdout=log, stderr=log))
    for _ in range(100):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.1)
                s.sendto(b"\x1b" + bytes(47), ("127.0.0.2", 123))
                s.recv(100)
                for address in ("127.0.0.1", *SOURCES):
                    s.sendto(b"\x1b" + bytes(47), (address, 123))
                    s.recv(100)
            with socket.create_connection(("127.0.0.1", 37), timeout=0.2) as c:
                c.recv(4)
            for address in ("127.0.0.1", *SOURCES):
                with socket.create_connection((address, 4460), timeout=0.2):
                    pass
            return procs
        except OSError:
            time.sleep(0.05)
    raise SystemExit("bench: servers did not start")


class LanServer:
    """An SNTP server on address:123 that answers at once with this
    machine's clock plus offset, claiming 10 ms of root delay and dispersion."""

    def __init__(self, address, offset):
        self.offset, self.stopped = offset, False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 123))
        self.sock.settimeout(0.1)  # to see stopped
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped:
            try:
                request, client = self.sock.recvfrom(1024)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(request) < 48:
                continue
            now = int((time.time() + 2208988800 + self.offset) * 2**32)
            reply = struct.pack(">BBbbII4sQ8sQQ", 0x24, 2, 4, -20, LAN_ROOT, LAN_ROOT, b"GPS\0",
                                now - 10 * 2**32, request[40:48], now, now)
            self.sock.sendto(reply, client)

    def close(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


class BendRelay:
    """UDP relay on listen:123 to upstream:123 that bends the path: for each
    datagram, bend(direction) gives the delays of the copies sent ([] drops
    it, two copies duplicate it; different delays reorder; one fixed delay
    holds every datagram alike). It counts the requests it passes and keeps,
    per exchange, the delay each way, so that the error of the sample of
    least delay among those that made it back is known: the condition's
    floor."""

    def __init__(self, listen, upstream, bend):
        self.upstream, self.bend, self.requests = (upstream, 123), bend, 0
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.front.bind((listen, 123))
        self.back = {}
        self.out_delay, self.exchanges = {}, []  # transmit stamp -> delay out; (total, error)
        self.queue, self.cv, self.stop = [], threading.Condition(), False
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self._sender, self._front_reader)]
        for t in self.threads:
            t.start()

    def reset(self):
        self.out_delay, self.exchanges, self.requests = {}, [], 0

    def floor(self):
        """The error of the exchange of least delay so far, or None."""
        return min(self.exchanges)[1] if self.exchanges else None

    def _later(self, sock, data, to, delay):
        with self.cv:
            heapq.heappush(self.queue, (time.monotonic() + delay, random.random(), sock, data, to))
            self.cv.notify()

    def _sender(self):
        while True:
            with self.cv:
                while not self.stop and (not self.queue or self.queue[0][0] > time.monotonic()):
                    self.cv.wait(None if not self.queue else self.queue[0][0] - time.monotonic())
                if self.stop:
                    return
                _, _, sock, data, to = heapq.heappop(self.queue)
            sock.sendto(data, to)

    def _back_reader(self, sock, client):
        while True:
            try:
                data = sock.recv(2048)
            except OSError:
                return
            for delay in self.bend("back"):
                out = self.out_delay.get(data[24:32])
                if out is not None:
                    self.exchanges.append((out + delay, abs(out - delay) / 2))
                self._later(self.front, data, client, delay)

    def _front_reader(self):
        while True:
            try:
                data, client = self.front.recvfrom(2048)
            except OSError:
                return
            self.requests += 1
            if client not in self.back:
                b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.back[client] = b
                threading.Thread(target=self._back_reader, args=(b, client), daemon=True).start()
            for delay in self.bend("out"):
                self.out_delay.setdefault(data[40:48], delay)
                self._later(self.back[client], data, self.upstream, delay)

    def close(self):
        with self.cv:
            self.stop = True
            self.cv.notify()
        # shutdown() wakes the readers blocked in recv; then the port is free.
        for s in [self.front, *self.back.values()]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self.threads:
            t.join()


def bends():
    """The conditions of the accuracy part: name -> bend(direction)."""
    r = random.Random(5905)

    def jitter(direction):
        return [r.uniform(0.002, 0.008)]

    def tail(direction):
        return [0.0005 + (0.08 if r.random() < 0.05 else 0)]

    def asymmetry(direction):
        return [0.002 if direction == "out" else 0.02]

    def loss(direction):
        return [] if r.random() < 0.3 else [0.0005]

    def duplication(direction):
        first = r.uniform(0, 0.01)
        return [first, first + 0.7] if r.random() < 0.2 else [first]
    return {"clean": lambda d: [0.0], "jitter 5±3 ms": jitter, "tail 5 % +80 ms": tail,
            "asymmetry 2/20 ms": asymmetry, "30 % loss": loss,
            "duplication, reordering": duplication}


# --- measuring -------------------------------------------------------------------

def snmp():
    """UDP datagrams and TCP segments sent in this namespace so far."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f]
    table = {}
    for head, values in zip(rows[::2], rows[1::2]):
        table.update({head[0] + k: v for k, v in zip(head[1:], values[1:])})
    return int(table["Udp:OutDatagrams"]), int(table["Tcp:OutSegs"])


def run_once(argv, env):
    u0, t0 = snmp()
    p = subprocess.run([MEASURE, *argv], env=env, capture_output=True)
    u1, t1 = snmp()
    err = p.stderr.decode(errors="replace")
    m = re.search(r"measure: wall_us=(\d+) cpu_us=(\d+) maxrss_kib=(\d+) status=(\d+)\n$", err)
    return dict(wall=int(m.group(1)) / 1e6, cpu=int(m.group(2)) / 1e6, rss_kib=int(m.group(3)),
                udp=u1 - u0, tcp=t1 - t0, out=p.stdout.decode(errors="replace") + err[:m.start()],
                status=int(m.group(4)))


def tools(tmp, server="127.0.0.1"):
    ca = os.path.join(tmp, "nts.pem")

    def chrony_conf(name, extra, more="", name_of_server=None):
        path = os.path.join(tmp, f"{server}-{name}")
        with open(path, "w") as f:
            f.write(f"server {name_of_server or server} {extra}\npidfile {path}.pid\n"
                    f"cmdport 0\n{more}")
        return path
    env = {"PATH": f"{NTPSEC}/usr/bin:/usr/bin:/bin", "TZ": "UTC",
           "PYTHONPATH": f"{NTPSEC}/usr/lib/python3/dist-packages"}
    ntp_offset = r"\(\+\d{4}\) ([+-]\d+\.\d+) \+/-"
    horal_offset = r"adjust local clock by (\S+) seconds"
    # (name, protocol, argv for timing, argv for accuracy, offset pattern)
    return env, [
        ("horal -pn", "SNTP", [HORAL, "-pn", server], [HORAL, "-pnv", server], horal_offset),
        ("floor SNTP (C)", "SNTP", [os.path.join(BUILD, "floor_sntp"), server], None,
         r"offset (\S+)"),
        ("ntpdig", "SNTP", [NTPDIG, server], None, ntp_offset),
        ("ntpdate -q", "SNTP", ["sh", NTPDATE, "-q", server], None, ntp_offset),
        ("chronyd -Q", "SNTP", [CHRONYD, "-f", chrony_conf("q.conf", "iburst"), "-u", "root",
                                "-Q"], None, r"System clock wrong by (\S+) seconds"),
        ("chronyd -Q maxsamples 1", "SNTP",
         [CHRONYD, "-f", chrony_conf("q1.conf", "iburst maxsamples 1"), "-u", "root", "-Q"],
         None, r"System clock wrong by (\S+) seconds"),
        ("horal -p", "RFC 868", [HORAL, "-p", server], [HORAL, "-pv", server], horal_offset),
        ("floor RFC 868 (C)", "RFC 868", [os.path.join(BUILD, "floor_rfc868"), server], None,
         r"offset (\S+)"),
    ] + ([] if server != "127.0.0.1" else [
        ("horal --nts --nts-ca -p", "NTS", [HORAL, "--nts", "--nts-ca", ca, "-p", "localhost"],
         [HORAL, "--nts", "--nts-ca", ca, "-pv", "localhost"], horal_offset),
        (KEPT, "NTS", [HORAL, "--nts", "--nts-ca", ca, "--nts-state", state_dir(tmp), "-p",
                       "localhost"],
         [HORAL, "--nts", "--nts-ca", ca, "--nts-state", state_dir(tmp), "-pv", "localhost"],
         horal_offset),
        ("horal --nts -p (system store)", "NTS", [HORAL, "--nts", "-p", "localhost"],
         [HORAL, "--nts", "-pv", "localhost"], horal_offset),
        ("floor NTS (C)", "NTS", [os.path.join(BUILD, "floor_nts"), server], None,
         r"offset (\S+)"),
        ("chronyd -Q nts", "NTS",
         [CHRONYD, "-4", "-f", chrony_conf("qnts.conf", "iburst nts maxsamples 1",
                                           f"ntstrustedcerts {ca}\n", name_of_server="localhost"),
          "-u", "root", "-Q"], None, r"System clock wrong by (\S+) seconds"),
        ("chronyd -Q nts nosystemcert", "NTS",
         [CHRONYD, "-4", "-f", chrony_conf("qnts-nosys.conf", "iburst nts maxsamples 1",
                                           f"ntstrustedcerts {ca}\nnosystemcert\n",
                                           name_of_server="localhost"),
          "-u", "root", "-Q"], None, r"System clock wrong by (\S+) seconds"),
    ])


# A run with kept cookies: the state filled by one run before the timings,
# and kept full by each reply's new cookies.
KEPT = "horal --nts --nts-state -p (kept cookies)"


def state_dir(tmp):
    return os.path.join(tmp, "nts-state")


def iqr(values):
    if len(values) < 4:
        return max(values) - min(values)
    q = statistics.quantiles(values, n=4)
    return q[2] - q[0]


def rounds(items, runs):
    """The items, runs times over, in an order shuffled anew each round (with
    a fixed seed): a process that starts after an idle wait (chronyd -Q
    sleeps for seconds) runs on a cold CPU, and no client may always be the
    one that does."""
    order = random.Random(868)
    for _ in range(runs):
        shuffled = list(items)
        order.shuffle(shuffled)
        yield from shuffled


def measure(runs, accuracy_runs, tmp):
    env, clients = tools(tmp)
    for name, _, argv, _, _ in clients:
        if name == KEPT and run_once(argv, env)["status"] != 0:
            raise SystemExit("bench: the run that fills the NTS state failed")
    timings = {c[0]: [] for c in clients}
    for name, _, argv, _, _ in rounds(clients, runs):
        r = run_once(argv, env)
        if r["status"] != 0:
            raise SystemExit(f"bench: {name} failed: {r['out']}")
        timings[name].append(r)
    shifted = dict(env, LD_PRELOAD=INTERPOSE, HORAL_TEST_SHIFT=f"-{SHIFT}",
                   HORAL_TEST_NO_KERNEL_STAMPS="1")
    errors = {c[0]: [] for c in clients}
    for _ in range(accuracy_runs):
        for name, _, argv, acc_argv, pattern in clients:
            r = run_once(acc_argv or argv, shifted)
            m = re.search(pattern, r["out"])
            if not m:
                raise SystemExit(f"bench: no offset from {name}: {r['out']}")
            errors[name].append(float(m.group(1)) - SHIFT)
    return clients, timings, errors


CHRONY_OFFSET = r"System clock wrong by (\S+) seconds"
KEPT_ONE = "horal --nts --nts-state -p, one source (kept)"
KEPT_ONE_NAMED = "horal --nts --nts-state -p, one source by name (kept)"
HORAL_OFFSET = r"adjust local clock by (\S+) seconds"


def sources_tools(tmp):
    """horal and chronyd -Q before the servers of SOURCES, one, four and
    eight; before the LAN servers; and with the falseticker named twice."""
    ca = os.path.join(tmp, "sources.pem")
    first, *more = SOURCES
    nts = ["--nts", "--nts-ca", ca]

    def servers(n):
        return [a for m in more[:n - 1] for a in ("--server", m)]

    def chrony(name, nts, addresses, extra=""):
        path = os.path.join(tmp, f"sources-{name}.conf")
        with open(path, "w") as f:
            f.write("".join(f"server {a} iburst{' nts' if nts else ''} maxsamples 1\n"
                            for a in addresses)
                    + f"pidfile {path}.pid\ncmdport 0\n"
                    + (f"ntstrustedcerts {ca}\nnosystemcert\n" if nts else "") + extra)
        return [CHRONYD, "-f", path, "-u", "root", "-Q"]
    four, lan = list(SOURCES)[:4], list(LAN)
    twice = [TWICE, "127.0.0.7", first]
    named = [a for m in NAMES[1:] for a in ("--server", m)]
    kept = [*nts, "--nts-state", os.path.join(tmp, "sources-state")]
    # (name, protocol, argv, offset pattern, the one-source row it is compared with)
    return [
        ("horal -pn, one source", "SNTP", [HORAL, "-pnv", first], HORAL_OFFSET, None),
        ("horal -pn, four sources", "SNTP", [HORAL, "-pnv", *servers(4), first], HORAL_OFFSET,
         "horal -pn, one source"),
        ("horal -pn, eight sources", "SNTP", [HORAL, "-pnv", *servers(8), first], HORAL_OFFSET,
         "horal -pn, one source"),
        ("horal --nts -p, one source", "NTS", [HORAL, *nts, "-pv", first], HORAL_OFFSET, None),
        ("horal --nts -p, four sources", "NTS", [HORAL, *nts, "-pv", *servers(4), first],
         HORAL_OFFSET, "horal --nts -p, one source"),
        ("horal --nts -p, eight sources", "NTS", [HORAL, *nts, "-pv", *servers(8), first],
         HORAL_OFFSET, "horal --nts -p, one source"),
        ("horal -pn, one source by name", "SNTP", [HORAL, "-pnv", NAMES[0]], HORAL_OFFSET, None),
        ("horal -pn, eight sources by name", "SNTP", [HORAL, "-pnv", *named, NAMES[0]],
         HORAL_OFFSET, "horal -pn, one source by name"),
        (KEPT_ONE, "NTS", [HORAL, *kept, "-pv", first], HORAL_OFFSET, None),
        ("horal --nts --nts-state -p, eight sources (kept)", "NTS",
         [HORAL, *kept, "-pv", *servers(8), first], HORAL_OFFSET, KEPT_ONE),
        (KEPT_ONE_NAMED, "NTS", [HORAL, *kept, "-pv", NAMES[0]], HORAL_OFFSET, None),
        ("horal --nts --nts-state -p, eight sources by name (kept)", "NTS",
         [HORAL, *kept, "-pv", *named, NAMES[0]], HORAL_OFFSET, KEPT_ONE_NAMED),
        ("chronyd -Q, four", "SNTP", chrony("q", False, four), CHRONY_OFFSET, None),
        ("chronyd -Q minsources 3, four", "SNTP", chrony("q3", False, four, "minsources 3\n"),
         CHRONY_OFFSET, None),
        ("chronyd -Q minsources 5, eight", "SNTP", chrony("q5", False, SOURCES, "minsources 5\n"),
         CHRONY_OFFSET, None),
        ("chronyd -Q nts, four", "NTS", chrony("qn", True, four), CHRONY_OFFSET, None),
        ("chronyd -Q nts minsources 3, four", "NTS",
         chrony("qn3", True, four, "minsources 3\n"), CHRONY_OFFSET, None),
        ("horal -pn, LAN servers 2 ms apart", "SNTP",
         [HORAL, "-pnv", "--server", lan[1], "--server", lan[2], lan[0]], HORAL_OFFSET, None),
        ("chronyd -Q, LAN servers 2 ms apart", "SNTP", chrony("lan", False, lan), CHRONY_OFFSET,
         None),
        ("horal -pn, 127.0.0.7 named twice", "SNTP",
         [HORAL, "-pnv", "--server", twice[0], "--server", twice[1], twice[2]], HORAL_OFFSET,
         None),
        ("chronyd -Q, 127.0.0.7 named twice", "SNTP", chrony("twice", False, twice),
         CHRONY_OFFSET, None),
    ]


def measure_sources(runs, tmp, loaded):
    """Interleaved runs of each client before the servers: its runs and the
    offsets it reported; with loaded, the NTS rows only, with eight
    processes that spin on the CPU meanwhile."""
    clients = sources_tools(tmp)
    if loaded:
        clients = [c for c in clients if c[0].startswith("horal --nts")]
    # The kept sessions made before the timings: each run then sends a
    # kept cookie and keeps what its reply brings.
    for name, _, argv, _, _ in clients:
        if "(kept)" in name:
            subprocess.run(argv, env={"PATH": "/usr/bin:/bin", "TZ": "UTC"}, capture_output=True)
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
    runs_of = {c[0]: [] for c in clients}
    lan = [LanServer(a, o) for a, o in LAN.items()]
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(8 if loaded else 0)]
    try:
        for name, _, argv, pattern, _ in rounds(clients, runs):
            r = run_once(argv, env)
            m = re.search(pattern, r["out"])
            r["offset"] = float(m.group(1)) if m else None
            runs_of[name].append(r)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
        for server in lan:
            server.close()
    return clients, runs_of


def server_cpu_s(pid):
    """The CPU time of process pid and of its children (chronyd's NTS-KE
    helper), summed over their threads: nanoseconds from schedstat where the
    kernel keeps it, else clock ticks."""
    pids = [pid] + [int(d) for d in os.listdir("/proc") if d.isdigit()
                    and _ppid(int(d)) == pid]
    total = 0.0
    for p in pids:
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                path = f"/proc/{p}/task/{task}/schedstat"
                if os.path.exists(path):
                    with open(path) as f:
                        total += int(f.read().split()[0]) / 1e9
                else:
                    with open(f"/proc/{p}/task/{task}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def _ppid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return -1


def ip_octets():
    """The bytes that IP sent in this namespace so far (both ends, on loopback)."""
    with open("/proc/net/netstat") as f:
        rows = [line.split() for line in f if line.startswith("IpExt:")]
    return int(rows[1][rows[0].index("OutOctets")])


def measure_server(runs, tmp, server_pid):
    """chronyd's CPU and the bytes on the wire per run: a run that makes a
    key establishment, one that sends a kept cookie, and plain -n, each
    runs times in interleaved blocks."""
    env, clients = tools(tmp)
    argv = {c[0]: c[2] for c in clients}
    chosen = ["horal --nts --nts-ca -p", KEPT, "horal -pn"]
    cpu = {n: 0.0 for n in chosen}
    octets = {n: 0 for n in chosen}
    block = 50
    for start in range(0, runs, block):
        for name in chosen:
            c0, b0 = server_cpu_s(server_pid), ip_octets()
            for _ in range(min(block, runs - start)):
                subprocess.run(argv[name], env=env, capture_output=True, check=True)
            cpu[name] += server_cpu_s(server_pid) - c0
            octets[name] += ip_octets() - b0
    return {n: (cpu[n] / runs, octets[n] / runs) for n in chosen}


def measure_load(runs):
    """Runs of a C program that exits at once, alone and linked to GnuTLS."""
    programs = {"C program": os.path.join(BUILD, "exit_c"),
                "linked to GnuTLS": os.path.join(BUILD, "exit_gnutls")}
    out = {name: [] for name in programs}
    for name, path in rounds(programs.items(), runs):
        out[name].append(run_once([path], {"PATH": "/usr/bin:/bin"}))
    ldd = subprocess.run(["ldd", programs["linked to GnuTLS"]], capture_output=True,
                         text=True).stdout
    libs = sorted({m.group(1) for m in re.finditer(r"^\s*(lib[\w+-]+)\.so", ldd, re.M)}
                  - {"libc"})
    return out, libs


def measure_delay(delays_ms, runs, tmp):
    env, clients = tools(tmp, server="127.0.0.3")
    chosen = [c for c in clients if c[1] == "SNTP" and c[0] != "chronyd -Q"]
    rows = []
    for ms in delays_ms:
        relay = BendRelay("127.0.0.3", "127.0.0.2", lambda direction, held=ms / 1000.0: [held])
        try:
            for _ in range(runs):
                for name, _, argv, acc_argv, pattern in chosen:
                    before = relay.requests
                    r = run_once(acc_argv or argv, env)
                    m = re.search(pattern, r["out"])
                    rows.append(dict(delay=ms, name=name, wall=r["wall"],
                                     requests=relay.requests - before, status=r["status"],
                                     offset=float(m.group(1)) if m else None))
        finally:
            relay.close()
    return rows


def accuracy_clients(tmp, servers):
    """(name, argv, offset pattern, bound pattern) of each client before servers."""
    def chrony_conf(name, more=""):
        path = os.path.join(tmp, f"acc-{name}.conf")
        with open(path, "w") as f:
            f.write("".join(f"server {a} iburst\n" for a in servers)
                    + f"pidfile {path}.pid\ncmdport 0\n{more}")
        return path
    json_offset, json_bound = r'"offset":(-?[\d.e-]+)', r'"error_bound":([\d.e-]+)'
    ntp_offset, ntp_bound = r"\(\+\d{4}\) ([+-]\d+\.\d+) \+/-", r"\+/- (\d+\.\d+)"
    more = [a for s in servers[1:] for a in ("--server", s)]
    clients = [
        ("horal -pn", [HORAL, "-pn", "--json", *more, servers[0]], json_offset, json_bound),
        ("horal -pn --burst", [HORAL, "-pn", "--burst", "--json", *more, servers[0]], json_offset,
         json_bound),
        ("ntpdig", [NTPDIG, *servers], ntp_offset, ntp_bound),
        ("ntpdig -p 4", [NTPDIG, "-p", "4", *servers], ntp_offset, ntp_bound),
        ("chronyd -Q", [CHRONYD, "-f", chrony_conf("q", "minsources 2\n" if len(servers) > 1 else ""),
                        "-u", "root", "-Q"], r"System clock wrong by (\S+) seconds", None),
    ]
    if len(servers) > 1:  # horal asks them all at once without --burst too
        clients.pop(1)
    return clients


def accuracy_runs_of(clients, runs, env, relays, pin=None):
    rows = []
    for name, argv, offset_re, bound_re in rounds(clients, runs):
        for relay in relays:
            relay.reset()
        r = run_once([*(pin or []), *argv], env)
        m = re.search(offset_re, r["out"])
        b = re.search(bound_re, r["out"]) if bound_re else None
        floors = [f for f in (relay.floor() for relay in relays) if f is not None]
        rows.append(dict(name=name, wall=r["wall"], status=r["status"],
                         requests=sum(relay.requests for relay in relays) or r["udp"] // 2,
                         error=float(m.group(1)) if m else None,
                         bound=float(b.group(1)) if b else None,
                         floor=min(floors) if floors else None))
    return rows


def measure_accuracy(runs, tmp):
    """Each client's error against chronyd on this machine's own clock (the
    truth is an offset of 0), through a relay per condition; a loaded
    client; four sources of mixed paths. condition -> rows."""
    env = {"PATH": f"{NTPSEC}/usr/bin:/usr/bin:/bin", "TZ": "UTC",
           "PYTHONPATH": f"{NTPSEC}/usr/lib/python3/dist-packages"}
    out = {}
    for name, bend in bends().items():
        relay = BendRelay("127.0.0.3", "127.0.0.2", bend)
        try:
            out[name] = accuracy_runs_of(accuracy_clients(tmp, ["127.0.0.3"]), runs, env, [relay])
        finally:
            relay.close()
    # The loaded client: eight busy loops pinned with it to two CPUs; the
    # server at hand, by SNTP, several sources and NTS.
    spinners = [subprocess.Popen(["taskset", "-c", "0,1", "sh", "-c", "while :; do :; done"])
                for _ in range(8)]
    try:
        ca = os.path.join(tmp, "nts.pem")
        clients = accuracy_clients(tmp, ["127.0.0.2"])
        clients += [("horal -pn, 2 sources", [HORAL, "-pn", "--json", "--server", "127.0.0.2",
                                              "127.0.0.1"],
                     r'"offset":(-?[\d.e-]+)', r'"error_bound":([\d.e-]+)'),
                    ("horal --nts -p", [HORAL, "--nts", "--nts-ca", ca, "-p", "--json", "localhost"],
                     r'"offset":(-?[\d.e-]+)', r'"error_bound":([\d.e-]+)')]
        out["loaded client"] = accuracy_runs_of(clients, runs, env, [], pin=["taskset", "-c", "0,1"])
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    # Four sources of mixed paths: clean, jitter, tail, asymmetry.
    paths = bends()
    relays = [BendRelay(f"127.0.0.{20 + i}", "127.0.0.2", paths[n])
              for i, n in enumerate(("clean", "jitter 5±3 ms", "tail 5 % +80 ms", "asymmetry 2/20 ms"))]
    try:
        out["four sources, mixed paths"] = accuracy_runs_of(
            accuracy_clients(tmp, [f"127.0.0.{20 + i}" for i in range(4)]), runs, env, relays)
    finally:
        for relay in relays:
            relay.close()
    return out


def accuracy_lines(accuracy):
    lines = [
        ACCURACY_START, "## Accuracy through a bending relay", "",
        "Each client against chronyd serving this machine's own clock (127.0.0.2), so that "
        "the truth is an offset of 0 and every reported offset is the client's error; "
        "interleaved runs, a relay of the benchmark's own (127.0.0.3; per datagram and "
        "direction: jitter uniform in 2–8 ms, a tail of 5 % of datagrams 80 ms late, 2 ms "
        "out and 20 ms back, 30 % dropped, 20 % duplicated 0.7 s later with 0–10 ms of "
        "reordering). The loaded client has eight busy loops pinned with it to two CPUs and "
        "asks the server at hand; the four sources go through four relays (clean, jitter, "
        "tail, asymmetry). Bound: runs whose reported offset lay outside their own error "
        "bound (horal's `error_bound`, ntpdig's `+/-`). Floor: the median of each run's "
        "best possible error, that of the exchange of least delay the relay passed (half "
        "the asymmetry on the asymmetric path).", "",
        "| condition | client | median \\|error\\| ms | p90 ms | max ms | bound missed | "
        "requests (median) | wall ms (median) | failed | floor ms |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for condition, rows in accuracy.items():
        for name in dict.fromkeys(r["name"] for r in rows):
            rs = [r for r in rows if r["name"] == name]
            ok = [r for r in rs if r["status"] == 0 and r["error"] is not None]
            errs = sorted(abs(r["error"]) for r in ok)
            missed = sum(1 for r in ok if r["bound"] is not None and abs(r["error"]) > r["bound"])
            floors = [r["floor"] for r in rs if r["floor"] is not None]
            p90 = errs[min(len(errs) - 1, int(0.9 * len(errs)))] if errs else None
            cells = [f"{statistics.median(errs) * 1000:.3f}", f"{p90 * 1000:.3f}",
                     f"{errs[-1] * 1000:.3f}"] if errs else ["-", "-", "-"]
            bounded = any(r["bound"] is not None for r in ok)
            lines.append(
                f"| {condition} | {name} | {' | '.join(cells)} | "
                f"{f'{missed} of {len(ok)}' if bounded else '-'} | "
                f"{statistics.median(r['requests'] for r in rs):.0f} | "
                f"{ms(statistics.median(r['wall'] for r in rs))} | {len(rs) - len(ok)} of {len(rs)} | "
                f"{f'{statistics.median(floors) * 1000:.3f}' if floors else '-'} |")
    return lines + ["", ACCURACY_END]


ACCURACY_START = "<!-- accuracy: bench/run.py --accuracy writes from here -->"
ACCURACY_END = "<!-- accuracy: to here -->"


def splice_accuracy(path, lines):
    """The accuracy section of the file at path replaced by lines (or added)."""
    text = open(path).read() if os.path.exists(path) else ""
    block = "\n".join(lines)
    if ACCURACY_START in text and ACCURACY_END in text:
        head, rest = text.split(ACCURACY_START, 1)
        text = head + block + rest.split(ACCURACY_END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


# --- report --------------------------------------------------------------------

def versions():
    def first_line(argv, env=None):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=10)
            return (p.stdout or p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "unknown"
    env = {"PYTHONPATH": f"{NTPSEC}/usr/lib/python3/dist-packages", "PATH": "/usr/bin:/bin"}
    commit = first_line(["git", "-C", TOP, "describe", "--always", "--dirty"])
    return {
        "horal": f"0.1.0 ({commit})",
        "chronyd": first_line([CHRONYD, "-v"]),
        "ntpdig": first_line([NTPDIG, "--version"], env),
        "compiler": first_line(["c++", "--version"]),
        "kernel": platform.release(),
        "cpu": next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                     if line.startswith("model name")), "unknown"),
        "cores": str(os.cpu_count()),
    }


def ms(seconds):
    return f"{seconds * 1000:.2f}"


def kept_ratio_lines(source_clients, source_runs):
    """What kept sessions add to asking eight sources: (8 kept / 1 kept)
    against (8 plain / 1 plain), by address and by name, from the same
    interleaved runs."""
    med = {c[0]: statistics.median(r["wall"] for r in source_runs[c[0]]) for c in source_clients}
    pairs = [("by address", "horal -pn, eight sources", "horal -pn, one source",
              "horal --nts --nts-state -p, eight sources (kept)", KEPT_ONE),
             ("by name", "horal -pn, eight sources by name", "horal -pn, one source by name",
              "horal --nts --nts-state -p, eight sources by name (kept)", KEPT_ONE_NAMED)]
    lines = [""]
    for how, p8, p1, k8, k1 in pairs:
        if not all(n in med for n in (p8, p1, k8, k1)):
            continue
        plain, kept = med[p8] / med[p1], med[k8] / med[k1]
        lines.append(f"- Eight sources {how}: with kept sessions {kept:.2f}× one kept, plain "
                     f"{plain:.2f}× one plain: the kept sessions' own share "
                     f"{kept / plain:.2f}.")
    return lines


def sources_table(source_clients, source_runs):
    """The rows of the sources part: time, memory, and what each reported."""
    one = {c[0]: statistics.median(r["wall"] for r in source_runs[c[0]]) for c in source_clients}
    one_rss = {c[0]: statistics.median(r["rss_kib"] for r in source_runs[c[0]])
               for c in source_clients}
    lines = ["| client | protocol | median wall ms | IQR ms | × one source | peak RSS MiB "
             "| × one source | offset reported s | status |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name, proto, _, _, base in source_clients:
        rs = source_runs[name]
        offsets = [r["offset"] for r in rs if r["offset"] is not None]
        ratio = f"{one[name] / one[base]:.2f}" if base else "-"
        rss_ratio = f"{one_rss[name] / one_rss[base]:.2f}" if base else "-"
        offset = f"{statistics.median(offsets):+.3f}" if offsets else "none"
        statuses = ", ".join(map(str, sorted({r["status"] for r in rs})))
        lines.append(f"| {name} | {proto} | {ms(one[name])} | "
                     f"{ms(iqr([r['wall'] for r in rs]))} | {ratio} | "
                     f"{one_rss[name] / 1024:.2f} | {rss_ratio} | {offset} | {statuses} |")
    return lines


# The fleet of the kept-cookies figures: machines on the shipped hourly
# timer, whose runs spread over its 10-minute random delay; a kept session
# is made again every two days.
FLEET = 1_000_000
WINDOW_S = 600
KEPT_DAYS = 2


def fleet_lines(args, med, rss, server):
    ke, kept, plain = server["horal --nts --nts-ca -p"], server[KEPT], server["horal -pn"]
    runs_a_day = 24 * FLEET
    ke_a_day = FLEET / KEPT_DAYS  # the key establishments of a kept session's renewals
    lines = [
        "", "## NTS with kept cookies", "",
        f"`{KEPT}`: `--nts-state` with a state filled by one run before the timings, each "
        "run sending a kept cookie and keeping the cookie its reply brings, so no run of "
        f"the table makes a key establishment. Its median wall time is "
        f"{med[KEPT] / med['horal -pn']:.2f}× that of `horal -pn` and its peak memory "
        f"{rss[KEPT] / rss['horal -pn']:.2f}× (a run with a key establishment: "
        f"{med['horal --nts --nts-ca -p'] / med['horal -pn']:.2f}× and "
        f"{rss['horal --nts --nts-ca -p'] / rss['horal -pn']:.2f}×).", "",
        f"The server's cost of a run, chronyd's CPU summed over its processes (the NTS-KE "
        f"helper included) over {args.server_runs} runs of each in interleaved blocks, and "
        "the bytes IP sent on loopback (both directions):", "",
        "| run | server CPU ms per run | bytes per run |", "|---|---|---|",
    ]
    for name, (cpu, octets) in (("a key establishment (`--nts`)", ke),
                                ("a kept cookie (`--nts --nts-state`)", kept),
                                ("plain `-n`", plain)):
        lines.append(f"| {name} | {cpu * 1000:.3f} | {octets:.0f} |")

    def busy(cpu):  # the server's cores busy through the window
        return FLEET / WINDOW_S * cpu
    lines += [
        "", f"A run with a kept cookie costs the server {kept[0] / ke[0]:.2f} of a run with a "
        f"key establishment. For {FLEET:,} machines on the hourly timer (runs spread over its "
        f"{WINDOW_S // 60}-minute random delay): {FLEET / 3600:.0f} runs a second on average "
        f"and {FLEET / WINDOW_S:.0f} a second in the window. Each with a key establishment: "
        f"{FLEET / WINDOW_S:.0f} handshakes a second in the window, {busy(ke[0]):.2f} busy "
        f"cores of the server through it, {runs_a_day * ke[1] / 1e9:.0f} GB a day. With kept "
        f"cookies (a new session every {KEPT_DAYS} days): {ke_a_day / 86400:.1f} key "
        f"establishments a second, {busy(kept[0]):.2f} busy cores in the window, "
        f"{((runs_a_day - ke_a_day) * kept[1] + ke_a_day * ke[1]) / 1e9:.0f} GB a day."]
    return lines


def report(args, clients, timings, errors, sources, load, delay_rows, server, out_md, out_png):
    floors = {"SNTP": "floor SNTP (C)", "RFC 868": "floor RFC 868 (C)", "NTS": "floor NTS (C)"}
    med = {n: statistics.median(r["wall"] for r in rs) for n, rs in timings.items()}
    lines = [
        "# horal benchmarks", "",
        f"Measured {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC by "
        f"`bench/run.py{' --quick' if args.quick else ''}`: {args.runs} interleaved runs of "
        f"each client (in an order shuffled each round, so that none always follows the idle "
        f"seconds of chronyd -Q), {args.accuracy_runs} accuracy runs with the client's clock set back by "
        f"{SHIFT} s.", "",
    ]
    lines += [f"- {k}: {v}" for k, v in versions().items()]
    lines += [
        "", "Servers: chronyd serving its local clock (`local stratum 8`) on 127.0.0.1:123 and "
        "the built-in time service of inetutils-inetd on 127.0.0.1:37, in a private user and "
        "network namespace. Wall time is the whole process from fork to exit; times are also "
        "given as ratios to the floor of the same protocol, a bare C client that sends one "
        "request and prints the answer with no checks at all. Packets count what the "
        "namespace sent during the run, client and server together (UDP datagrams; TCP "
        "segments, handshake included). The error is the reported offset less the known "
        f"{SHIFT} s (interposer on the client's gettimeofday and clock_gettime; kernel receive "
        "stamps refused so that chronyd -Q reads the same clock).", "",
        "## On loopback", "",
        "| client | protocol | median wall ms | IQR ms | × floor | CPU ms | peak RSS MiB "
        "| UDP | TCP | offset error ms (median, worst) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, proto, argv, acc_argv, _ in clients:
        rs = timings[name]
        walls = [r["wall"] for r in rs]
        err = errors[name]
        worst = max(err, key=abs)
        lines.append(
            f"| {name} | {proto} | {ms(med[name])} | {ms(iqr(walls))} | "
            f"{med[name] / med[floors[proto]]:.2f} | "
            f"{ms(statistics.median(r['cpu'] for r in rs))} | "
            f"{statistics.median(r['rss_kib'] for r in rs) / 1024:.2f} | "
            f"{statistics.median(r['udp'] for r in rs):.0f} | "
            f"{statistics.median(r['tcp'] for r in rs):.0f} | "
            f"{statistics.median(err) * 1000:+.3f}, {worst * 1000:+.3f} |")
    store, ca_file = "horal --nts -p (system store)", "horal --nts --nts-ca -p"
    rss = {n: statistics.median(r["rss_kib"] for r in rs) for n, rs in timings.items()}
    lines += ["", "RFC 868 carries whole seconds: with the clock set back by 2.5 s the best "
              "answer is 2 or 3, an error of 500 ms either way. NTS is given against a floor "
              "of its own (`bench/floor_nts.c`): one TLS 1.3 handshake with ALPN ntske/1, the "
              "key-establishment records, the key export and one authenticated exchange, "
              "with no certificate or reply checked. The system's store is a copy of "
              "Debian's bundle with the benchmark's CA added, mounted over "
              f"`{SYSTEM_STORE}` in the namespace: with it horal takes "
              f"{med[store] / med[ca_file]:.2f}× the wall time and "
              f"{rss[store] / rss[ca_file]:.2f}× the peak memory of `--nts-ca` (interleaved "
              "runs). chronyd -Q nts loads the system's certificates too; with "
              "`nosystemcert` it does not.", "",
              "Commands (the server is 127.0.0.1; accuracy runs of horal add `-v`):", ""]
    for name, _, argv, _, _ in clients:
        shown = []
        for a in argv:
            if a.endswith(".conf"):  # chronyd's configuration, shown by its content
                with open(a) as f:
                    a = "<" + "; ".join(line for line in f.read().splitlines()
                                        if line.startswith(("server", "nosystemcert"))) + ">"
            shown.append(os.path.relpath(a, TOP) if a.startswith(TOP) else a)
        lines.append(f"- {name}: `{' '.join(shown)}`")
    lines += fleet_lines(args, med, rss, server)
    idle, loaded = sources
    lines += [
        "", "## Several sources", "",
        "Eight more chronyd servers, on 127.0.0.4 to 127.0.0.11, serve clocks of their own "
        "through the interposer (kernel receive stamps refused): 127.0.0.7 and 127.0.0.11 are "
        "60 s ahead, falsetickers, the others 2.5 s. horal asks 127.0.0.4 alone, then the "
        "first four or all eight at once (`--server` for the others); chronyd -Q gets them as "
        "`server ... iburst maxsamples 1` lines (with `nts` and the CA for NTS), with and "
        "without `minsources`. Three servers of the benchmark's own on 127.0.0.12 to "
        "127.0.0.14 are 2 ms apart and claim 10 ms of root delay and of root dispersion each, "
        "as good servers on one LAN may; and 127.0.0.7 is named twice, by the name "
        f"{TWICE} and its address, beside 127.0.0.4. Runs interleaved; the offset is the "
        "median of what each reported: 2.5 is right for the chronyd servers, 60 the "
        "falseticker's, about 0.002 for the LAN servers.", ""]
    lines += sources_table(*idle)
    lines += kept_ratio_lines(*idle)
    lines += ["", "The NTS rows again with eight processes that spin on the CPU beside them "
              "(the benchmark starts and stops them itself):", ""]
    lines += sources_table(*loaded)
    load_runs, libs = load
    walls = {n: statistics.median(r["wall"] for r in rs) for n, rs in load_runs.items()}
    rsss = {n: statistics.median(r["rss_kib"] for r in rs) for n, rs in load_runs.items()}
    lines += [
        "", "## What loading GnuTLS costs", "",
        "A C program that exits at once, alone and linked to GnuTLS (which is what "
        "`horal-nts.so` brings in for `--nts` only): "
        f"{ms(walls['C program'])} ms and {rsss['C program'] / 1024:.2f} MiB against "
        f"{ms(walls['linked to GnuTLS'])} ms and {rsss['linked to GnuTLS'] / 1024:.2f} MiB, "
        f"so {ms(walls['linked to GnuTLS'] - walls['C program'])} ms and "
        f"{(rsss['linked to GnuTLS'] - rsss['C program']) / 1024:.2f} MiB go to loading and "
        f"relocating GnuTLS and what it links: {', '.join(libs)}. None of them can be left "
        "out without giving up GnuTLS: Debian's libgnutls30 links them all (p11-kit for "
        "PKCS #11, idn2 and unistring for international names, tasn1 for ASN.1, nettle, "
        "hogweed and gmp for the ciphers and public keys, ffi through p11-kit), and the "
        "loader maps and relocates each at start whether the run uses it or not; only a "
        "GnuTLS built otherwise would avoid them."]
    if delay_rows:
        lines += [
            "", "## Behind a delay", "",
            "The same SNTP clients against a second chronyd (127.0.0.2) through a relay on "
            "127.0.0.3 that holds every datagram for the given time on its way to the server "
            "and again on its way back (a user-space relay on loopback: all traffic stays on "
            "127.0.0.0/8 in the namespace). Requests counts the datagrams that the client "
            "sent through the relay.", "",
            "| delay each way ms | client | median wall ms | requests (median, max) | status |",
            "|---|---|---|---|---|",
        ]
        for delay in sorted({r["delay"] for r in delay_rows}):
            for name in dict.fromkeys(r["name"] for r in delay_rows):
                rs = [r for r in delay_rows if r["delay"] == delay and r["name"] == name]
                statuses = sorted({r["status"] for r in rs})
                lines.append(
                    f"| {delay} | {name} | {ms(statistics.median(r['wall'] for r in rs))} | "
                    f"{statistics.median(r['requests'] for r in rs):.0f}, "
                    f"{max(r['requests'] for r in rs)} | "
                    f"{', '.join(map(str, statuses))} |")
    if out_png and shutil.which("gnuplot"):
        data = os.path.join(BUILD, "bench.dat")
        with open(data, "w") as f:
            for name, proto, *_ in clients:
                f.write(f"\"{name}\" {med[name] / med[floors[proto]]:.4f}\n")
        script = f"""set terminal png size 900,480 font ",10"
set output "{out_png}"
set title "Median wall time as a multiple of the bare C client of the same protocol"
set logscale y
set yrange [0.5:*]
set ylabel "× floor (log scale)"
set style fill solid 0.8
set boxwidth 0.6
# Each name ends under its bar, so the last one stays inside the picture.
set xtics rotate by 25 right
set bmargin 10
set grid ytics
unset key
plot "{data}" using 0:2:xtic(1) with boxes lc rgb "#3a6ea5", \\
     "" using 0:2:(sprintf("%.2f", $2)) with labels offset 0,0.8
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        lines += ["", f"![Wall time as a multiple of the floor]({os.path.basename(out_png)})"]
    with open(out_md, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def ab_rows(tmp, other, only):
    """horal's own rows, alone and of several sources (those whose names
    contain only, when given), once with this build's program and once with
    other's (another build tree), each with a kept state of its own."""
    _, clients = tools(tmp)
    alone = [(name, argv) for name, _, argv, _, _ in clients if name.startswith("horal")]
    several = [(name, argv) for name, _, argv, _, _ in sources_tools(tmp)
               if name.startswith("horal") and "LAN" not in name and "twice" not in name]
    rows = []
    for build, tag in ((HORAL, "this"), (os.path.join(other, "horal"), "other")):
        for name, argv in alone + several:
            if only and only not in name:
                continue
            # The same command with the build's program and a state folder of its own.
            argv = [build if a == HORAL else a + "-" + tag if a.startswith(tmp) and a.endswith("state") else a
                    for a in argv]
            rows.append((f"{name} [{tag}]", argv))
    return rows


def ab(args, tmp):
    """Interleaved runs of the rows of ab_rows: the medians of each build,
    the ratio of this build to the other, and eight sources against one."""
    rows = ab_rows(tmp, args.ab, args.ab_only)
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
    for name, argv in rows:  # the kept sessions made before the timings
        if "kept" in name:
            subprocess.run(argv, env=env, capture_output=True)
    runs_of = {name: [] for name, _ in rows}
    lan = [LanServer(a, o) for a, o in LAN.items()]
    try:
        for name, argv in rounds(rows, args.ab_runs):
            r = run_once(argv, env)
            if r["status"] != 0:
                raise SystemExit(f"bench: {name} failed: {r['out']}")
            runs_of[name].append(r)
    finally:
        for server in lan:
            server.close()

    def med(name, key):
        return statistics.median(r[key] for r in runs_of[name])
    lines = [f"A/B: this build against {args.ab}, {args.ab_runs} interleaved runs of each row",
             "", "| row | wall ms this | wall ms other | this/other | CPU ms this/other | "
             "peak KiB this/other |", "|---|---|---|---|---|---|"]
    names = [name[:-len(" [this]")] for name, _ in rows if name.endswith("[this]")]
    for n in names:
        t, o = f"{n} [this]", f"{n} [other]"
        lines.append(f"| {n} | {ms(med(t, 'wall'))} | {ms(med(o, 'wall'))} | "
                     f"{med(t, 'wall') / med(o, 'wall'):.3f} | "
                     f"{ms(med(t, 'cpu'))}/{ms(med(o, 'cpu'))} | "
                     f"{med(t, 'rss_kib'):.0f}/{med(o, 'rss_kib'):.0f} |")
    pairs = [("plain by address", "horal -pn, eight sources", "horal -pn, one source"),
             ("plain by name", "horal -pn, eight sources by name", "horal -pn, one source by name"),
             ("NTS with key establishments", "horal --nts -p, eight sources",
              "horal --nts -p, one source"),
             ("NTS kept by address", "horal --nts --nts-state -p, eight sources (kept)", KEPT_ONE),
             ("NTS kept by name", "horal --nts --nts-state -p, eight sources by name (kept)",
              KEPT_ONE_NAMED)]
    lines += ["", "| eight against one | this | other |", "|---|---|---|"]
    for label, eight, one in pairs:
        if f"{eight} [this]" not in runs_of or f"{one} [this]" not in runs_of:
            continue
        lines.append(f"| {label} | "
                     + " | ".join(f"{med(f'{eight} [{t}]', 'wall') / med(f'{one} [{t}]', 'wall'):.2f}"
                                  for t in ("this", "other")) + " |")
    print("\n".join(lines))


def inside(args):
    tmp = tempfile.mkdtemp(prefix="horal-bench-")
    procs = start_servers(tmp)
    if args.ab:
        try:
            ab(args, tmp)
        finally:
            for p in procs:
                p.terminate()
                p.wait()
        return
    try:
        if not args.accuracy:
            clients, timings, errors = measure(args.runs, args.accuracy_runs, tmp)
            server = measure_server(args.server_runs, tmp, procs[0].pid)
            sources = (measure_sources(args.source_runs, tmp, False),
                       measure_sources(args.source_runs, tmp, True))
            load = measure_load(args.runs)
            delay_rows = measure_delay(args.delays, args.delay_runs, tmp) if args.delays else []
        accuracy = measure_accuracy(args.accuracy_part_runs, tmp)
    finally:
        for p in procs:
            p.terminate()
            p.wait()
    if not args.accuracy:
        report(args, clients, timings, errors, sources, load, delay_rows, server, args.out, args.png)
    # The accuracy part, after the rest (or in place of the one there).
    lines = accuracy_lines(accuracy)
    splice_accuracy(args.out, lines)
    print("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="a few runs, results in build-bench/")
    ap.add_argument("--accuracy", action="store_true",
                    help="only the accuracy part, spliced into the report")
    ap.add_argument("--ab", metavar="BUILD",
                    help="horal's rows against the horal of another build tree, interleaved")
    ap.add_argument("--ab-runs", type=int, default=25, help="runs of each row with --ab")
    ap.add_argument("--ab-only", metavar="TEXT", default="",
                    help="with --ab, only the rows whose names contain TEXT")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args, rest = ap.parse_known_args()
    args.accuracy_part_runs = 1 if args.quick else 20
    args.runs = 3 if args.quick else 25
    args.accuracy_runs = 2 if args.quick else 10
    args.delays = [20] if args.quick else [20, 150]
    args.delay_runs = 1 if args.quick else 5
    args.source_runs = 2 if args.quick else 25
    args.server_runs = 50 if args.quick else 1000
    out_dir = BUILD if args.quick else os.path.join(TOP, "docs")
    args.out = os.path.join(out_dir, "benchmarks.md")
    args.png = os.path.join(out_dir, "benchmarks.png")
    if args.inside:
        inside(args)
        return
    prepare(args.quick)
    os.makedirs(out_dir, exist_ok=True)
    cmd = [os.path.join(TOP, "tests/e2e/sandbox"), sys.executable, os.path.abspath(__file__),
           "--inside"] + (["--quick"] if args.quick else []) + (["--accuracy"] if args.accuracy else []) \
        + (["--ab", os.path.abspath(args.ab), "--ab-runs", str(args.ab_runs),
           "--ab-only", args.ab_only] if args.ab else [])
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
