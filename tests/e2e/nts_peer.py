"""NTS of the tests' own: certificates and chains made here, and an NTS-KE
server with its NTP server that speak NTS with real keys, so that tests can
send authenticated replies with chosen header fields and present chosen
chains. The keys come from the TLS 1.3 exporter (RFC 8446, section 7.5),
computed from the exporter secret that Python's ssl writes to its key log.
Needs python3-cryptography; importing this module starts nothing."""
import ctypes
import datetime
import ipaddress
import os
import select
import socket
import ssl
import struct
import tempfile
import threading
import time

import harness as h
from cryptography import x509
from cryptography.hazmat.primitives import cmac, hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESSIV
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DAY = datetime.timedelta(days=1)
SERVER_AUTH = ExtendedKeyUsageOID.SERVER_AUTH
CLIENT_AUTH = ExtendedKeyUsageOID.CLIENT_AUTH
CODE_SIGNING = ExtendedKeyUsageOID.CODE_SIGNING

UID, COOKIE, PLACEHOLDER, AUTH = 0x0104, 0x0204, 0x0304, 0x0404


# --- certificates -----------------------------------------------------------------

class Cert:
    """A key and its certificate; pem() is the certificate in PEM."""

    def __init__(self, key, cert):
        self.key, self.cert = key, cert

    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def der(self):
        return self.cert.public_bytes(serialization.Encoding.DER)

    def key_pem(self):
        return self.key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())


def make_cert(name, issuer=None, start=-1, end=30, ca=False, sans=(), eku=None, key=None):
    """A P-256 certificate for name, valid from start to end days from now,
    signed by issuer (a Cert) or by itself, with the subject alternative
    names sans and the extended key usages eku (none when None)."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer.cert.subject if issuer else subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now + start * DAY)
               .not_valid_after(now + end * DAY)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        names = [x509.IPAddress(ipaddress.ip_address(s)) if s[0].isdigit() or ":" in s
                 else x509.DNSName(s) for s in sans]
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if eku is not None:
        builder = builder.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    return Cert(key, builder.sign(issuer.key if issuer else key, hashes.SHA256()))


def write_pem(path, *certs):
    """Writes the certificates, in order, as one PEM file; returns path."""
    with open(path, "wb") as f:
        f.write(b"".join(c.pem() for c in certs))
    return path


def write_identity(path, leaf, *chain):
    """The files a TLS server presents: path.pem (leaf, then chain) and
    path.key; returns path."""
    write_pem(path + ".pem", leaf, *chain)
    with open(path + ".key", "wb") as f:
        f.write(leaf.key_pem())
    return path


# --- NTS crypto -------------------------------------------------------------------

def hkdf_expand_label(hash_algorithm, secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    return HKDFExpand(hash_algorithm, length, info).derive(secret)


def digest(hash_algorithm, data):
    d = hashes.Hash(hash_algorithm)
    d.update(data)
    return d.finalize()


def exporter(hash_algorithm, secret, label, context, length):
    """TLS-Exporter(label, context, length) from the exporter master secret."""
    derived = hkdf_expand_label(hash_algorithm, secret, label, digest(hash_algorithm, b""),
                                hash_algorithm.digest_size)
    return hkdf_expand_label(hash_algorithm, derived, b"exporter",
                             digest(hash_algorithm, context), length)


def nts_keys(hash_algorithm, secret):
    """(C2S, S2C) for NTPv4 and AEAD_AES_SIV_CMAC_256."""
    label = b"EXPORTER-network-time-security"
    return tuple(exporter(hash_algorithm, secret, label, bytes([0, 0, 0, 15, d]), 32)
                 for d in (0, 1))


def _cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def _dbl(block):
    n = int.from_bytes(block, "big") << 1
    if n >> 128:
        n = (n ^ 0x87) & ((1 << 128) - 1)
    return n.to_bytes(16, "big")


def s2v(key, strings, plain):
    """RFC 5297's S2V over the strings and plain: the synthetic IV. With an
    empty plaintext it is all that AES-SIV gives, which python3-cryptography
    38 refuses to compute."""
    k1 = key[:len(key) // 2]
    d = _cmac(k1, bytes(16))
    for s in strings:
        d = bytes(a ^ b for a, b in zip(_dbl(d), _cmac(k1, s)))
    if len(plain) >= 16:
        t = plain[:-16] + bytes(a ^ b for a, b in zip(plain[-16:], d))
    else:
        padded = plain + b"\x80" + bytes(15 - len(plain))
        t = bytes(a ^ b for a, b in zip(_dbl(d), padded))
    return _cmac(k1, t)


def seal(key, ad, nonce, plain):
    """AEAD_AES_SIV_CMAC_256 as NTS uses it: tag, then ciphertext."""
    if not plain:
        return s2v(key, [ad, nonce], b"")
    return AESSIV(key).encrypt(plain, [ad, nonce])


def pad4(data):
    return data + bytes(-len(data) % 4)


def field(kind, value):
    value = pad4(value)
    return struct.pack(">HH", kind, 4 + len(value)) + value


def fields_of(packet):
    """[(type, value, offset)] of the extension fields after the header."""
    out, at = [], 48
    while at + 4 <= len(packet):
        kind, length = struct.unpack(">HH", packet[at:at + 4])
        if length < 4 or at + length > len(packet):
            break
        out.append((kind, packet[at + 4:at + length], at))
        at += length
    return out


def ke_record(critical, kind, body=b""):
    return struct.pack(">HH", (0x8000 if critical else 0) | kind, len(body)) + body


GOOD_KE = (ke_record(True, 1, b"\0\0") + ke_record(False, 4, b"\0\x0f")
           + ke_record(False, 5, b"c" * 100) + ke_record(True, 0))


# --- the server -------------------------------------------------------------------

class Session:
    def __init__(self, number, c2s, s2c):
        self.number, self.c2s, self.s2c = number, c2s, s2c


class Request:
    """One NTP request as the server took it, and when (the monotonic clock)."""

    def __init__(self, data, session, cookie_len, placeholders, authentic):
        self.data, self.session = data, session
        self.cookie_len, self.placeholders, self.authentic = cookie_len, placeholders, authentic
        self.transmit = h.transmit_of(data)
        self.arrival = time.monotonic()


class NtsServer(h.FakeServer):
    """An NTS-KE server (TLS 1.3, ALPN ntske/1) on host:4460 and its NTP
    server on host:123. The n-th key establishment (from 1) presents
    identities[n-1] (a path given to write_identity; the last repeats) and
    gives cookies(n) cookies of cookie_len bytes. For the n-th NTP request,
    answer(n, request) returns a list of (delay_s, reply fields) to send:
    a dict for reply(), or bytes as they are. Records sessions and requests.
    also: more NTS-KE addresses of this NTP server, each with records of its
    own (a Server record naming host, say). ke_delay(n): the seconds the
    n-th key establishment holds its answer. nak_unknown: a request with a
    cookie of no session of this server draws a crypto-NAK (as a server
    restarted with new keys answers), counted in naks."""

    def __init__(self, host, identities, answer=None, cookies=lambda n: 8, cookie_len=100,
                 records=b"", also=(), ke_delay=lambda n: 0, nak_unknown=False):
        super().__init__()
        self.nak_unknown, self.naks = nak_unknown, 0
        self.ke_delay = ke_delay
        self.host, self.answer = host, answer or (lambda n, q: [(0, {})])
        self.cookies, self.cookie_len, self.records = cookies, cookie_len, records
        self.contexts = []
        self.keylog = tempfile.mktemp(prefix="keylog-", dir=h.scratch())
        for identity in identities:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            ctx.load_cert_chain(identity + ".pem", identity + ".key")
            ctx.set_alpn_protocols(["ntske/1"])
            ctx.keylog_filename = self.keylog
            self.contexts.append(ctx)
        self.sessions, self.requests, self._by_cookie = [], [], {}
        self.ke = self.bound(host, 4460)
        self.ntp = self.bound(host, 123, socket.SOCK_DGRAM)
        self._ke_lock = threading.Lock()  # one key log: one key establishment at a time
        self.serve(lambda: self._serve_ke(self.ke, self.records), self._serve_ntp)
        for where, records_there in also:
            sock = self.bound(where, 4460)
            self.serve(lambda sock=sock, r=records_there: self._serve_ke(sock, r))

    # -- key establishment
    def _exporter_secret(self):
        with open(self.keylog) as f:
            lines = [line.split() for line in f if line.startswith("EXPORTER_SECRET")]
        return bytes.fromhex(lines[-1][2])

    def _serve_ke(self, listener, records):
        while not self.stopped:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            with self._ke_lock:
                self._one_ke(raw, records)

    def _one_ke(self, raw, records):
        n = len(self.sessions) + 1
        ctx = self.contexts[min(n, len(self.contexts)) - 1]
        try:
            with ctx.wrap_socket(raw, server_side=True) as conn:
                conn.recv(1024)  # the client's records
                algorithm = hashes.SHA384() if "SHA384" in conn.cipher()[0] else hashes.SHA256()
                c2s, s2c = nts_keys(algorithm, self._exporter_secret())
                session = Session(n, c2s, s2c)
                self.sessions.append(session)
                time.sleep(self.ke_delay(n))
                answer = ke_record(True, 1, b"\0\0") + ke_record(False, 4, b"\0\x0f")
                for _ in range(self.cookies(n)):
                    answer += ke_record(False, 5, self._cookie(session))
                conn.sendall(answer + records + ke_record(True, 0))
        except (OSError, ssl.SSLError):
            raw.close()

    def _cookie(self, session):
        cookie = os.urandom(self.cookie_len)
        self._by_cookie[cookie] = session
        return cookie

    # -- NTP
    def _serve_ntp(self):
        pending = []
        while not self.stopped:
            now = time.monotonic()
            for item in [p for p in pending if p[0] <= now]:
                pending.remove(item)
                self.ntp.sendto(item[1], item[2])
            try:
                ready, _, _ = select.select([self.ntp], [], [], 0.01)
            except (OSError, ValueError):
                return
            if not ready:
                continue
            data, client = self.ntp.recvfrom(4096)
            request = self._take(data)
            if request is None:
                uid = [value for kind, value, _ in fields_of(data) if kind == UID]
                if self.nak_unknown and uid and len(data) >= 48:
                    self.naks += 1
                    header = struct.pack(">BBbbII4sQQQQ", 0x24, 0, 4, -20, 0, 0, b"NTSN", 0,
                                         struct.unpack(">Q", data[40:48])[0], 0, 0)
                    self.ntp.sendto(header + field(UID, uid[0]), client)
                continue
            self.requests.append(request)
            for delay, what in self.answer(len(self.requests), request):
                packet = what if isinstance(what, bytes) else self.reply(request, **what)
                pending.append((time.monotonic() + delay, packet, client))

    def _take(self, data):
        f = {kind: (value, at) for kind, value, at in fields_of(data)}
        if COOKIE not in f or AUTH not in f or UID not in f:
            return None
        cookie = f[COOKIE][0][:self.cookie_len]
        session = self._by_cookie.pop(cookie, None)
        if session is None:
            return None
        placeholders = sum(1 for kind, _, _ in fields_of(data) if kind == PLACEHOLDER)
        value, at = f[AUTH]
        nonce_len, sealed_len = struct.unpack(">HH", value[:4])
        nonce = value[4:4 + nonce_len]
        tag = value[4 + len(pad4(nonce)):4 + len(pad4(nonce)) + sealed_len]
        authentic = tag == s2v(session.c2s, [data[:at], nonce], b"")
        return Request(data, session, len(f[COOKIE][0]), placeholders, authentic)

    def reply(self, request, offset=0.0, hold=0.0, li=0, stratum=2, refid=b"GPS\0",
              reference=None, cookies=None, nak=False, key=None):
        """The reply to request: the server's clock offset seconds ahead of
        the request's transmit stamp, the request held hold seconds; new
        cookies (default: one for the cookie and each placeholder); sealed
        with key (default: the session's S2C). nak: a crypto-NAK instead."""
        t1 = request.transmit
        t2 = t1 + h.fixed(offset)
        t3 = t2 + h.fixed(hold)
        ref = t2 - 10 * h.FRAC if reference is None else reference
        if nak:
            stratum, refid = 0, b"NTSN"
        header = struct.pack(">BBbbII4sQQQQ", (li << 6) | (4 << 3) | 4, stratum, 4, -20, 0, 0,
                             refid, ref % (1 << 64), t1, t2 % (1 << 64), t3 % (1 << 64))
        uid = [value for kind, value, _ in fields_of(request.data) if kind == UID][0]
        ad = header + field(UID, uid)
        if nak:
            return ad
        count = request.placeholders + 1 if cookies is None else cookies
        plain = b"".join(field(COOKIE, self._cookie(request.session)) for _ in range(count))
        nonce = os.urandom(16)
        sealed = seal(key or request.session.s2c, ad, nonce, plain)
        body = struct.pack(">HH", len(nonce), len(sealed)) + nonce + pad4(sealed)
        return ad + field(AUTH, body)


# --- NTS-KE servers that fail ------------------------------------------------------

class FakeKeServer(h.FakeServer):
    """TLS 1.3 (or only 1.2) with ALPN ntske/1 on host:4460 (127.0.0.5);
    behave(conn) speaks for the server once the client's request has
    arrived. tls=False speaks bare TCP."""

    def __init__(self, identity, behave, tls=True, tls12=False, host="127.0.0.5"):
        super().__init__()
        self.behave, self.tls = behave, tls
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(identity + ".pem", identity + ".key")
        self.ctx.set_alpn_protocols(["ntske/1"])
        if tls12:
            self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        else:
            self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.sock = self.bound(host, 4460)
        self.serve(self._serve)

    def _serve(self):
        try:
            raw, _ = self.sock.accept()
        except OSError:
            return
        self.own(raw)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True) if self.tls else raw
            self.own(conn)
            if self.tls:
                conn.recv(1024)
            self.behave(conn)
        except (OSError, ssl.SSLError):
            pass


def endless(conn):
    for _ in range(100):
        conn.sendall(ke_record(False, 0x4000, b"x" * 1000))


def silent(conn):
    time.sleep(16)


# --- the TLS module itself ------------------------------------------------------------

class _Path(ctypes.Structure):
    _fields_ = [("not_before", ctypes.c_int64 * 16), ("not_after", ctypes.c_int64 * 16),
                ("server_certs", ctypes.c_size_t), ("certs", ctypes.c_size_t)]


_VERIFY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                           ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t, ctypes.c_char_p,
                           ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.POINTER(_Path),
                           ctypes.c_char_p)
_TRUST_OPEN = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                               ctypes.POINTER(ctypes.c_int))


class _Module(ctypes.Structure):
    _fields_ = [("abi", ctypes.c_int), ("trust_open", _TRUST_OPEN), ("key_exchange", ctypes.c_void_p),
                ("verify", _VERIFY)]


class Module:
    """horal-nts.so, beside the program, called directly: the anchors of a
    file and the verification of a chain as the key exchange does it."""

    def __init__(self):
        lib = ctypes.CDLL(os.path.join(os.path.dirname(h.HORAL), "horal-nts.so"))
        lib.horal_nts_module.restype = ctypes.POINTER(_Module)
        self.m = lib.horal_nts_module().contents

    def trust(self, path):
        error = ctypes.create_string_buffer(512)
        reason = ctypes.c_int(0)
        t = self.m.trust_open(path.encode(), error, ctypes.byref(reason))
        if not t:
            raise OSError(reason.value, error.value.decode())
        return t

    def verify(self, trust, chain, name, select):
        """(0, path) or (-1, the reason) for the chain (Certs, the leaf first)."""
        ders = [c.der() for c in chain]
        certs = (ctypes.c_char_p * len(ders))(*ders)
        lens = (ctypes.c_size_t * len(ders))(*[len(d) for d in ders])
        path = _Path()
        error = ctypes.create_string_buffer(512)
        r = self.m.verify(trust, certs, lens, len(ders), name.encode(), None, 0,
                          1 if select else 0, ctypes.byref(path), error)
        if r != 0:
            return r, error.value.decode()
        return r, [(path.not_before[i], path.not_after[i]) for i in range(path.certs)] + \
            [path.server_certs]
