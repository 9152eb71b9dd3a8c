"""--nts against chronyd's NTS server (HORAL_PEERS), against NTS-KE servers
of the test's own for the refusals, and through a relay of the test's own
that tampers with authenticated replies. Certificates are made here."""
import datetime
import ipaddress
import os
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

PEERS = os.environ.get("HORAL_PEERS", "")
CHRONYD = os.path.join(PEERS, "chrony/usr/sbin/chronyd")
HOSTS = ("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 wrongname.test\n"
         "127.0.0.5 fake.test\n127.0.0.6 expired.test\n127.0.0.7 notyet.test\n")
OFFSET = f"{h.HORAL}: adjust local clock by "
DAY = datetime.timedelta(days=1)


def make_cert(path, name, issuer=None, start=-1, end=30, ca=False, sans=()):
    """A P-256 key and certificate for name, valid from start to end days
    from now, signed by issuer (key, cert) or by itself; written as
    path.key and path.pem."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer[1].subject if issuer else subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now + start * DAY)
               .not_valid_after(now + end * DAY)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        names = [x509.IPAddress(ipaddress.ip_address(s)) if s[0].isdigit() or ":" in s
                 else x509.DNSName(s) for s in sans]
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    cert = builder.sign(issuer[0] if issuer else key, hashes.SHA256())
    with open(path + ".key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(path + ".pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return key, cert


def chronyd(dir, name, bind, cert, extra=""):
    """chronyd serving its clock with NTS on the addresses bind."""
    d = os.path.join(dir, name)
    os.makedirs(d)
    conf = os.path.join(d, "chrony.conf")
    with open(conf, "w") as f:
        # Clients on loopback connect from 127.0.0.1 whatever address they ask.
        f.write("local stratum 8\ncmdport 0\nallow 127.0.0.0/8\nallow ::1\n"
                + "".join(f"bindaddress {a}\n" for a in bind)
                + f"pidfile {d}/pid\ndriftfile {d}/drift\nntsdumpdir {d}\n"
                f"ntsserverkey {cert}.key\nntsservercert {cert}.pem\nntsport 4460\n" + extra)
    log = open(os.path.join(d, "log"), "w")
    # In a user namespace chronyd cannot drop to its own user; -x leaves the clock alone.
    return subprocess.Popen([CHRONYD, "-f", conf, "-u", "root", "-x", "-d"],
                            stdout=log, stderr=log), log


def wait_for_port(host, port):
    for _ in range(200):
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port}")


# --- NTS-KE servers of the test's own -----------------------------------------

def ke_record(critical, kind, body=b""):
    return struct.pack(">HH", (0x8000 if critical else 0) | kind, len(body)) + body


GOOD_KE = (ke_record(True, 1, b"\0\0") + ke_record(False, 4, b"\0\x0f")
           + ke_record(False, 5, b"c" * 100) + ke_record(True, 0))


class FakeKeServer:
    """TLS 1.3 (or only 1.2) with ALPN ntske/1 on 127.0.0.5:4460; behave(conn)
    speaks for the server once the client's request has arrived. tls=False
    speaks bare TCP."""

    def __init__(self, cert, behave, tls=True, tls12=False):
        self.behave, self.tls = behave, tls
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert + ".pem", cert + ".key")
        self.ctx.set_alpn_protocols(["ntske/1"])
        if tls12:
            self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        else:
            self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.5", 4460))
        self.sock.listen(4)
        self._held = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            raw, _ = self.sock.accept()
        except OSError:
            return
        self._held.append(raw)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True) if self.tls else raw
            self._held.append(conn)
            if self.tls:
                conn.recv(1024)
            self.behave(conn)
        except (OSError, ssl.SSLError):
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()
        for c in self._held:
            c.close()
        self._thread.join(5)


def silent(conn):
    time.sleep(16)


def endless(conn):
    for _ in range(100):
        conn.sendall(ke_record(False, 0x4000, b"x" * 1000))


# --- the tampering relay ------------------------------------------------------

def fields(reply):
    """(type, offset, length) of each extension field after the header."""
    out, at = [], 48
    while at + 4 <= len(reply):
        kind, length = struct.unpack(">HH", reply[at:at + 4])
        if length < 4:
            break
        out.append((kind, at, length))
        at += length
    return out


def tamper(mode, reply):
    f = {kind: (at, length) for kind, at, length in fields(reply)}
    uid_at, _ = f[0x0104]
    auth_at, _ = f[0x0404]
    b = bytearray(reply)
    if mode == "flip":
        b[-5] ^= 1                           # inside the ciphertext
    elif mode == "flip-header":
        b[44] ^= 1                           # the transmit timestamp
    elif mode == "swap-uid":
        b[uid_at + 4] ^= 0xFF
    elif mode == "strip":
        b = b[:auth_at]
    elif mode == "nak":
        b[1] = 0                             # stratum 0
        b[12:16] = b"NTSN"                   # kiss code
        b = b[:auth_at]
    return bytes(b)


class Relay:
    """127.0.0.3:123 to chronyd on 127.0.0.2:123 and back. The first reply is
    changed as mode says (or, with 'replay', every later reply is replaced by
    the first; with 'drop8', the first eight are lost; with 'nak-all', every
    reply becomes a crypto-NAK); every reply waits delay seconds."""

    def __init__(self, mode=None, delay=0.0):
        self.mode, self.delay, self.requests = mode, delay, 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.3", 123))
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.bind(("127.0.0.3", 0))
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        client, first, pending, n = None, None, [], 0
        while not self._stop:
            now = time.monotonic()
            for item in [p for p in pending if p[0] <= now]:
                pending.remove(item)
                self.sock.sendto(item[1], client)
            ready, _, _ = select.select([self.sock, self.up], [], [], 0.01)
            for s in ready:
                data, source = s.recvfrom(4096)
                if s is self.sock:
                    client = source
                    self.requests += 1
                    self.up.sendto(data, ("127.0.0.2", 123))
                    continue
                n += 1
                if self.mode == "drop8" and n <= 8:
                    continue
                if self.mode == "nak-all":
                    data = tamper("nak", data)
                elif n == 1:
                    first = data
                    if self.mode not in (None, "replay", "drop8"):
                        data = tamper(self.mode, data)
                elif self.mode == "replay":
                    data = first
                pending.append((time.monotonic() + self.delay, data))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()
        self.sock.close()
        self.up.close()


@unittest.skipUnless(os.path.exists(CHRONYD) or os.environ.get("CI"),
                     "peers not fetched: run tests/peers/fetch")
class Nts(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = d = tempfile.mkdtemp(prefix="nts-", dir=h.scratch())
        ca = make_cert(os.path.join(d, "ca"), "horal test CA", ca=True, start=-2, end=60)
        cls.ca = os.path.join(d, "ca.pem")
        sans = ("localhost", "fake.test", "127.0.0.1", "::1", "127.0.0.2", "127.0.0.5")
        make_cert(os.path.join(d, "good"), "localhost", ca, sans=sans)
        make_cert(os.path.join(d, "expired"), "expired.test", ca, start=-20, end=-10,
                  sans=("expired.test",))
        make_cert(os.path.join(d, "notyet"), "notyet.test", ca, start=10, end=20,
                  sans=("notyet.test",))
        make_cert(os.path.join(d, "stranger"), "localhost", sans=sans)  # self-signed, untrusted
        good = os.path.join(d, "good")
        cls.servers = [
            chronyd(d, "main", ("127.0.0.1", "::1"), good),
            chronyd(d, "behind", ("127.0.0.2",), good, "ntsntpserver 127.0.0.3\n"),
            chronyd(d, "expired", ("127.0.0.6",), os.path.join(d, "expired")),
            chronyd(d, "notyet", ("127.0.0.7",), os.path.join(d, "notyet")),
        ]
        for host in ("127.0.0.1", "::1", "127.0.0.2", "127.0.0.6", "127.0.0.7"):
            wait_for_port(host, 4460)
        cls.hosts = h.hosts(HOSTS)
        cls.hosts.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.hosts.__exit__(None, None, None)
        for p, log in cls.servers:
            p.terminate()
            p.wait()
            log.close()

    def nts(self, *args, **run):
        return h.run("--nts", "--nts-ca", self.ca, *args, **run)

    def offset_of(self, r):
        line = r.out.splitlines()[-1]
        self.assertTrue(line.startswith(OFFSET), r)
        return float(line[len(OFFSET):].split()[0])

    def test_true_offset_over_both_families(self):
        for host in ("localhost", "127.0.0.1", "::1"):
            with self.subTest(host=host):
                r = self.nts("-pv", host, clock=h.Clock(shift="-2.5"))
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertAlmostEqual(2.5, self.offset_of(r), delta=0.002)
                self.assertLess(r.elapsed, 1)

    def test_clock_at_1970_is_set_from_the_authenticated_time(self):
        before = time.time()
        r = self.nts("-v", "localhost", clock=h.Clock(now="0"))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        (sec, usec), = r.set_calls
        self.assertLess(abs(sec + usec / 1e6 - before), 2)
        self.assertEqual(h.date_line(sec), r.out.splitlines(True)[0])

    def test_refusals(self):
        d = self.dir
        before = f"{h.HORAL}: NTS: the server's time is before a certificate of the server becomes valid\n"
        after = f"{h.HORAL}: NTS: the server's time is after a certificate of the server expired\n"
        cases = [
            ("untrusted", ["-p", "localhost"], {"ca": os.path.join(d, "stranger.pem")},
             "NTS-KE: the server's certificate was refused: The certificate is NOT trusted."),
            ("wrong name", ["-p", "wrongname.test"], {},
             "NTS-KE: the server's certificate was refused"),
            ("expired", ["-p", "expired.test"], {}, after),
            ("expired, clock at 1970", ["-p", "expired.test"], {"clock": h.Clock(now="0")}, after),
            ("not yet valid", ["-p", "notyet.test"], {}, before),
            ("not yet valid, clock at 1970", ["-p", "notyet.test"], {"clock": h.Clock(now="0")},
             before),
            ("no NTS-KE service", ["-p", "fake.test"], {},
             "NTS-KE: Could not connect: Connection refused\n"),
        ]
        for name, args, opts, want in cases:
            with self.subTest(name):
                ca = opts.pop("ca", self.ca)
                r = h.run("--nts", "--nts-ca", ca, *args, **opts)
                self.assertEqual((1, ""), (r.rc, r.out), r)
                self.assertTrue(r.err.startswith(want if want.startswith(h.HORAL)
                                                 else f"{h.HORAL}: {want}"), r.err)
                self.assertEqual([], r.set_calls)

    def test_key_establishment_servers_that_fail(self):
        good = os.path.join(self.dir, "good")
        cases = [
            ("TLS 1.2 only", dict(behave=lambda c: None, tls12=True), "NTS-KE: TLS handshake failed"),
            ("closes early", dict(behave=lambda c: (c.sendall(GOOD_KE[:10]), c.close())),
             "NTS-KE: the server closed the connection before End of Message\n"),
            ("garbage", dict(behave=lambda c: c.sendall(b"\x17\x03\x03garbage" * 10), tls=False),
             "NTS-KE: TLS handshake failed"),
            ("oversized record", dict(behave=lambda c: c.sendall(ke_record(False, 5, b"c" * 65535))),
             "NTS-KE: the response is longer than 65536 bytes\n"),
            ("endless records", dict(behave=endless), "NTS-KE: the response is longer than 65536 bytes\n"),
            ("error record",
             dict(behave=lambda c: c.sendall(ke_record(True, 2, b"\0\1") + ke_record(True, 0))),
             "NTS-KE: the server sent Error 1\n"),
            ("no cookies", dict(behave=lambda c: c.sendall(GOOD_KE[:12] + ke_record(True, 0))),
             "NTS-KE: no cookie\n"),
        ]
        for name, server, want in cases:
            with self.subTest(name), FakeKeServer(good, **server):
                r = self.nts("-pv", "fake.test")
                self.assertEqual((1, ""), (r.rc, r.out), r)
                self.assertTrue(r.err.startswith(f"{h.HORAL}: {want}"), r.err)
                self.assertLess(r.elapsed, 5)

    def test_silent_key_establishment_server_is_bounded(self):
        with FakeKeServer(os.path.join(self.dir, "good"), silent, tls=False):
            r = self.nts("-pv", "fake.test", timeout=30)
        self.assertEqual((1, "", f"{h.HORAL}: NTS-KE: timed out\n"), (r.rc, r.out, r.err))
        self.assertGreaterEqual(r.elapsed, 14.9)
        self.assertLess(r.elapsed, 16.5)

    def test_tampered_first_reply_is_dropped_silently(self):
        # A forgery neither prints nor ends the attempt early: the wait runs
        # out, and the next request gets the genuine answer.
        for mode in ("flip", "flip-header", "swap-uid", "strip"):
            with self.subTest(mode), Relay(mode) as relay:
                r = self.nts("-pv", "127.0.0.2")
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(2, relay.requests)
                self.assertGreaterEqual(r.elapsed, 0.6)

    def test_crypto_nak_makes_a_new_key_establishment(self):
        # A NAK cannot be authenticated: it drops the cookies, and the next
        # request, with a cookie of a new key establishment, is answered.
        with Relay("nak") as relay:
            r = self.nts("-pv", "127.0.0.2")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(2, relay.requests)
        self.assertGreaterEqual(r.elapsed, 0.6)

    def test_only_crypto_naks_end_the_query(self):
        # Two key establishments in a row that draw only NAKs.
        with Relay("nak-all") as relay:
            r = self.nts("-pv", "127.0.0.2")
        self.assertEqual((1, "", f"{h.HORAL}: NTS: the server refused the cookie (crypto-NAK)\n"),
                         (r.rc, r.out, r.err))
        self.assertEqual(2, relay.requests)
        self.assertGreaterEqual(r.elapsed, 1.2)
        self.assertLess(r.elapsed, 3)

    def test_long_query_uses_more_cookies_than_given(self):
        # Replies held 0.25 s: no sample reaches the 0.1 s goal, so all 25 are
        # taken, with a cookie each.
        with Relay(delay=0.25) as relay:
            r = self.nts("-pv", "127.0.0.2", timeout=30)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(25, relay.requests)

    def test_empty_cookie_pool_makes_a_new_key_establishment(self):
        # Eight lost replies use up the eight cookies; the ninth request needs
        # a new key establishment within the window, and its reply counts.
        with Relay("drop8") as relay:
            r = self.nts("-pv", "127.0.0.2", timeout=30)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(9, relay.requests)
        self.assertGreaterEqual(r.elapsed, 8 * 0.6)

    def test_replayed_reply_is_not_a_new_sample(self):
        with Relay("replay", delay=0.25):
            r = self.nts("-pv", "127.0.0.2", timeout=30)
        self.assertEqual((1, ""), (r.rc, r.out), r)
        self.assertIn(r.err, (f"{h.HORAL}: Not enough valid responses received in time\n",
                              f"{h.HORAL}: Too many bad or lost packets\n"))


if __name__ == "__main__":
    h.main()
