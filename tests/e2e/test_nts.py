"""--nts against servers of the tests' own: an NTS-KE and NTP server with
real keys that sends authenticated replies with chosen header fields and
presents chosen chains, and NTS-KE servers that fail in chosen ways. Needs
no peer from tests/peers/fetch."""
import json
import os
import re
import time
import unittest

import harness as h
import nts_peer as n
from nts_peer import GOOD_KE, FakeKeServer, endless, ke_record

HOSTS = ("127.0.0.5 fake.test\n127.0.0.8 own.test\n"
         "127.0.0.8 two.test\n127.0.0.9 two.test\n"
         "127.0.0.5 pair.test\n127.0.0.8 pair.test\n")
OWN = "own.test"
AFTER_ANCHOR = "NTS: the server's time is after the trust anchor expired"
BEFORE_ANCHOR = "NTS: the server's time is before the trust anchor becomes valid"
AFTER_CERT = "NTS: the server's time is after a certificate of the server expired"


def first_then_good(fields):
    """An answer: the first request gets a reply with fields, later ones a
    plain good reply."""
    return lambda k, q: [(0, fields(q) if k == 1 else {})]


class OwnServers(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = d = os.path.join(h.scratch(), "nts-own")
        os.makedirs(d)
        cls.ca = n.make_cert("horal test CA", ca=True, start=-2, end=60)
        cls.ca_pem = n.write_pem(os.path.join(d, "ca.pem"), cls.ca)
        cls.sans = ("own.test", "two.test", "fake.test", "pair.test")
        cls.good = n.write_identity(os.path.join(d, "good"),
                                    n.make_cert(OWN, cls.ca, sans=cls.sans))
        cls.enterClassContext(h.hosts(HOSTS))

    def identity(self, name, leaf, *chain):
        return n.write_identity(os.path.join(self.dir, name), leaf, *chain)

    def nts(self, *args, ca=None, **run):
        return h.run("--nts", "--nts-ca", ca or self.ca_pem, *args, **run)

    def assertRefused(self, r, message):
        self.assertEqual((1, ""), (r.rc, r.out), r)
        self.assertTrue(r.err.startswith(f"{h.HORAL}: {message}"), r.err)
        self.assertEqual([], r.set_calls)

    def test_header_rules_of_authenticated_replies(self):
        # (case, the first reply's fields, status, warning or fatal message, requests)
        warn = f"{h.HORAL}: {{}}\n"
        cases = [
            ("leap indicator 3", lambda q: {"li": 3}, 0,
             warn.format("NTS: the server is not synchronised (leap indicator 3), reply rejected"), 2),
            ("stratum 16", lambda q: {"stratum": 16}, 0,
             warn.format("NTS: the server is not synchronised (stratum 16), reply rejected"), 2),
            ("stratum 255", lambda q: {"stratum": 255}, 0,
             warn.format("NTS: the server is not synchronised (stratum 255), reply rejected"), 2),
            ("kiss code RATE", lambda q: {"stratum": 0, "refid": b"RATE"}, 0,
             warn.format("NTS: the server sent the kiss code RATE, reply rejected"), 2),
            ("unprintable kiss code", lambda q: {"stratum": 0, "refid": b"A\x1b[2"}, 0,
             warn.format("NTS: the server sent the kiss code A?[2, reply rejected"), 2),
            ("kiss code DENY", lambda q: {"stratum": 0, "refid": b"DENY"}, 1,
             warn.format("NTS: the server refused service (kiss code DENY)"), 1),
            ("kiss code RSTR", lambda q: {"stratum": 0, "refid": b"RSTR"}, 1,
             warn.format("NTS: the server refused service (kiss code RSTR)"), 1),
            ("stratum 15 is synchronised", lambda q: {"stratum": 15}, 0, "", 1),
            ("zero reference timestamp (orphan mode)", lambda q: {"reference": 0}, 0, "", 1),
            ("reference after receive", lambda q: {"reference": q.transmit + h.FRAC}, 0,
             warn.format("Incomprehensible NTP packet rejected"), 2),
            ("sealed with another key", lambda q: {"key": bytes(32)}, 0, "", 2),
        ]
        for name, fields, status, err, requests in cases:
            with self.subTest(name), n.NtsServer("127.0.0.8", [self.good],
                                                 first_then_good(fields)) as srv:
                r = self.nts("-pv", OWN)
                self.assertEqual((status, err), (r.rc, r.err), r)
                self.assertEqual(requests, len(srv.requests))
                self.assertTrue(all(q.authentic for q in srv.requests), "requests' tags")

    def test_kisses_as_chronyd_sends_them(self):
        # Leap indicator 3 and stratum 0: a kiss all the same. DENY and RSTR
        # end the query after one request.
        for code in ("DENY", "RSTR"):
            kiss = {"li": 3, "stratum": 0, "refid": code.encode()}
            with self.subTest(code), n.NtsServer("127.0.0.8", [self.good],
                                                 lambda k, q: [(0, kiss)]) as srv:
                r = self.nts("-pv", OWN)
                self.assertEqual((1, "", f"{h.HORAL}: NTS: the server refused service (kiss code "
                                  f"{code})\n"), (r.rc, r.out, r.err))
                self.assertEqual(1, len(srv.requests))

    def test_rate_slows_down(self):
        rate = {"li": 3, "stratum": 0, "refid": b"RATE"}
        warned = f"{h.HORAL}: NTS: the server sent the kiss code RATE, reply rejected\n"
        with n.NtsServer("127.0.0.8", [self.good], first_then_good(lambda q: rate)) as srv:
            r = self.nts("-pv", OWN)
        self.assertEqual((0, warned), (r.rc, r.err), r)
        self.assertEqual(2, len(srv.requests))
        self.assertGreaterEqual(srv.requests[1].arrival - srv.requests[0].arrival, 2.0)
        # Always RATE: 2 s, then 4 s, which the window of 3 s cannot hold.
        with n.NtsServer("127.0.0.8", [self.good], lambda k, q: [(0, rate)]) as srv:
            r = self.nts("-pv", "--timeout", "3", OWN)
        self.assertEqual((1, "", 2 * warned + f"{h.HORAL}: NTS: the server asked to slow down (RATE)\n"),
                         (r.rc, r.out, r.err))
        self.assertEqual(2, len(srv.requests))
        self.assertLess(r.elapsed, 2.9)

    def test_key_establishment_moves_to_the_next_address(self):
        # pair.test is 127.0.0.5, which fails, then 127.0.0.8, which is good.
        untrusted = self.identity("untrusted", n.make_cert("pair.test", sans=("pair.test",)))
        cases = [("stalls after accepting", self.good, lambda c: time.sleep(1.5)),
                 ("a certificate that fails", untrusted, lambda c: None)]
        for name, identity, behave in cases:
            with self.subTest(name), FakeKeServer(identity, behave), \
                    n.NtsServer("127.0.0.8", [self.good]) as srv:
                r = self.nts("-pv", "--timeout", "2", "pair.test")
                self.assertEqual((0, ""), (r.rc, r.err), r)
                self.assertEqual(1, len(srv.requests))
                self.assertLess(r.elapsed, 2)
        # Both fail: the first is named in a warning, the run ends with the last.
        refused = r"the server's certificate was refused: The certificate is NOT trusted\..*"
        with FakeKeServer(untrusted, lambda c: None), \
                FakeKeServer(untrusted, lambda c: None, host="127.0.0.8"):
            r = self.nts("-pv", "pair.test")
        self.assertEqual((1, ""), (r.rc, r.out), r)
        self.assertRegex(r.err, "^" + re.escape(f"{h.HORAL}: NTS-KE: 127.0.0.5: ") + refused + "\n"
                         + re.escape(f"{h.HORAL}: NTS-KE: ") + refused + "\n$")

    def test_error_records_end_at_once(self):
        error = ke_record(True, 2, b"\0\1")
        cases = [("the connection kept open", lambda c: (c.sendall(error), time.sleep(1.5))),
                 ("the connection closed after it", lambda c: (c.sendall(error), c.close()))]
        for name, behave in cases:
            with self.subTest(name), FakeKeServer(self.good, behave):
                r = self.nts("-pv", "fake.test")
                self.assertRefused(r, "NTS-KE: the server sent Error 1\n")
                self.assertLess(r.elapsed, 1)

    def test_a_server_record_that_cannot_be_looked_up(self):
        with n.NtsServer("127.0.0.8", [self.good], records=ke_record(False, 6, b"nosuch.invalid")):
            r = self.nts("-pv", OWN)
        self.assertEqual((1, ""), (r.rc, r.out), r)
        self.assertRegex(r.err, "^" + re.escape(f"{h.HORAL}: NTS: the Server record names "
                                                "nosuch.invalid, which cannot be looked up: rc = 1: ")
                         + ".*\n$")

    def test_a_key_establishment_the_window_cuts_short(self):
        # One cookie and no reply: the second key establishment begins at
        # 0.6 s, and the window of --timeout 1.5 ends it.
        with n.NtsServer("127.0.0.8", [self.good], lambda k, q: [], cookies=lambda k: 1,
                         ke_delay=lambda k: 0 if k == 1 else 1.5):
            r = self.nts("-pv", "--timeout", "1.5", OWN)
        self.assertFailedWithin(r, "Not enough valid responses received in time", 1.4, 2.5)

    def test_address_space_limits(self):
        # Under any limit: status 0, or status 1 and one line; never a
        # signal, which GnuTLS's libraries give on some failed allocations.
        if os.environ.get("HORAL_SANITIZED") == "1":
            self.skipTest("AddressSanitizer reserves terabytes of address space")
        ips = ("127.0.0.8", "127.0.0.9", "127.0.0.10")
        identity = self.identity("ips", n.make_cert("ips", self.ca, sans=ips))
        with n.NtsServer(ips[0], [identity]), n.NtsServer(ips[1], [identity]), \
                n.NtsServer(ips[2], [identity]):
            for sources in (1, 3):
                args = [a for ip in ips[1:sources] for a in ("--server", ip)] + [ips[0]]
                for mib in range(8, 33):
                    with self.subTest(sources=sources, mib=mib):
                        r = self.nts("-p", *args, wrap=("prlimit", f"--as={mib << 20}", "--"))
                        self.assertIn(r.rc, (0, 1), r)
                        if r.rc == 1:
                            self.assertEqual(1, r.err.count("\n"), r)
                        if mib < 14 + 2 * sources:
                            self.assertEqual(
                                f"{h.HORAL}: NTS: the address-space limit (ulimit -v) of {mib << 10} "
                                f"KiB is below the {(14 + 2 * sources) << 10} KiB that NTS needs "
                                f"with {sources} source{'s' if sources > 1 else ''}\n", r.err)

    def test_purpose_of_the_certificate(self):
        refused = "NTS-KE: the server's certificate was refused: The certificate is NOT trusted. " \
                  "The certificate chain does not match the intended purpose."
        cases = [("server authentication", [n.SERVER_AUTH], None),
                 ("no extended key usage", None, None),
                 ("server and client authentication", [n.SERVER_AUTH, n.CLIENT_AUTH], None),
                 ("client authentication only", [n.CLIENT_AUTH], refused),
                 ("code signing only", [n.CODE_SIGNING], refused)]
        for name, eku, message in cases:
            leaf = n.make_cert(OWN, self.ca, sans=self.sans, eku=eku)
            with self.subTest(name), n.NtsServer("127.0.0.8", [self.identity("eku", leaf)]):
                r = self.nts("-p", OWN)
                if message is None:
                    self.assertEqual((0, ""), (r.rc, r.err), r)
                else:
                    self.assertRefused(r, message)

    def test_dates_come_from_the_verified_path(self):
        old_ca = n.make_cert("old CA", ca=True, start=-60, end=-30)
        late_ca = n.make_cert("late CA", ca=True, start=10, end=60)
        stranger = n.make_cert("stranger", ca=True)
        root = n.make_cert("root", ca=True, start=-2, end=60)
        inter = n.make_cert("inter", root, ca=True)
        cross = n.make_cert("inter", old_ca, ca=True, key=inter.key, start=-50, end=-40)
        leaf = n.make_cert(OWN, inter, sans=self.sans)
        pinned = n.make_cert(OWN, self.ca, sans=self.sans)
        pinned_old = n.make_cert(OWN, self.ca, sans=self.sans, start=-20, end=-10)
        old_leaf = n.make_cert(OWN, old_ca, sans=self.sans)
        # (case, the chain presented, the anchors trusted, refusal or None)
        cases = [
            ("expired anchor, an unrelated certificate appended",
             [old_leaf, stranger], [old_ca], AFTER_ANCHOR),
            ("anchor not yet valid", [n.make_cert(OWN, late_ca, sans=self.sans)], [late_ca],
             BEFORE_ANCHOR),
            ("an expired cross-certificate presented off the path",
             [leaf, inter, cross], [root], None),
            ("the root presented too", [leaf, inter, root], [root], None),
            ("a pinned leaf is its own anchor", [pinned], [pinned], None),
            ("a pinned leaf that expired", [pinned_old], [pinned_old], AFTER_CERT),
        ]
        for name, chain, anchors, message in cases:
            ca = n.write_pem(os.path.join(self.dir, "anchors.pem"), *anchors)
            with self.subTest(name), n.NtsServer("127.0.0.8", [self.identity("chain", *chain)]):
                r = self.nts("-p", OWN, ca=ca)
                if message is None:
                    self.assertEqual((0, ""), (r.rc, r.err), r)
                else:
                    self.assertRefused(r, message + "\n")

    def test_each_key_establishment_keeps_its_own_chain(self):
        # The first session gives one cookie and its reply none, with the
        # smallest error bound of the run (0.15 s of transit); the second
        # session presents a leaf that has expired, and its 3 samples are
        # worse (0.2 s). The sample that sets the clock is the first
        # session's, so its chain decides.
        expired = self.identity("expired", n.make_cert(OWN, self.ca, sans=self.sans,
                                                       start=-20, end=-10))

        def answer(k, q):
            return [(0, {"cookies": 0} if k == 1 else {})]
        with n.NtsServer("127.0.0.8", [self.good, expired], answer,
                         cookies=lambda k: 1 if k == 1 else 8) as srv:
            r = self.nts("-v", OWN, clock=h.Clock(now=f"{int(time.time())}.0",
                                                  transit="0.15,0.2"))
        self.assertEqual((0, ""), (r.rc, r.err), r)
        # A burst: four samples, the one of least delay kept.
        self.assertEqual((2, 4), (len(srv.sessions), len(srv.requests)))
        offset = float(r.out.split(" by ")[1].split()[0])
        self.assertAlmostEqual(-0.075, offset, delta=1e-5)  # the first session's sample

    def test_ntp_requests_go_to_the_key_establishments_address(self):
        # two.test is 127.0.0.8 (no NTS-KE there; an NTP server that
        # records) and then 127.0.0.9, where the key establishment answers.
        with h.SntpServer(lambda k, q: [], host="127.0.0.8") as other, \
                n.NtsServer("127.0.0.9", [self.good]) as srv:
            r = self.nts("-pv", "two.test")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual((0, 1), (len(other.requests), len(srv.requests)))
        self.assertLess(r.elapsed, 1)

    def test_large_cookies_and_a_lost_reply(self):
        # With 1024-byte cookies no placeholder fits: a reply that returns
        # one cookie per placeholder stays within 1232 bytes, so the first
        # genuine reply after the loss ends the query.
        def answer(k, q):
            return [] if k == 1 else [(0, {})]
        with n.NtsServer("127.0.0.8", [self.good], answer, cookie_len=1024) as srv:
            r = self.nts("-pv", OWN)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual(2, len(srv.requests))
        self.assertEqual([0, 0], [q.placeholders for q in srv.requests])
        self.assertTrue(all(len(q.data) <= 1232 for q in srv.requests))
        self.assertGreaterEqual(r.elapsed, 0.6)
        # 100-byte cookies: placeholders for what the pool lacks, within the bound.
        with n.NtsServer("127.0.0.8", [self.good], answer) as srv:
            r = self.nts("-pv", OWN)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertEqual([0, 1], [q.placeholders for q in srv.requests])

    def test_a_crypto_nak_before_the_genuine_reply(self):
        def answer(k, q):
            return [(0, {"nak": True}), (0.02, {})]
        with n.NtsServer("127.0.0.8", [self.good], answer) as srv:
            r = self.nts("-pv", OWN)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        # Each reply 20 ms after its request: a burst of four, one session.
        self.assertEqual((1, 4), (len(srv.sessions), len(srv.requests)))

    def test_json_report(self):
        with n.NtsServer("127.0.0.8", [self.good]):
            r = self.nts("-p", "--json", OWN)
        self.assertEqual((0, ""), (r.rc, r.err), r)
        report = json.loads(r.out.encode())
        self.assertEqual(("nts", OWN, "127.0.0.8", 2, "none"),
                         (report["protocol"], report["server"], report["address"],
                          report["stratum"], report["action"]))
        self.assertLess(abs(report["offset"]), 0.01)
        self.assertEqual("agrees", report["sources"][0]["status"])

    def test_ca_file_that_cannot_be_read_is_reported_first(self):
        missing = os.path.join(self.dir, "missing.pem")
        r = h.run("--nts", "--nts-ca", missing, "-p", "no-such-host.invalid")
        self.assertEqual((1, "", f"{h.HORAL}: NTS: Could not read {missing}: No such file or directory\n"),
                         (r.rc, r.out, r.err))
        empty = n.write_pem(os.path.join(self.dir, "empty.pem"))
        r = h.run("--nts", "--nts-ca", empty, "-p", "no-such-host.invalid")
        self.assertEqual((1, "", f"{h.HORAL}: NTS-KE: no trusted certificate in the file: {empty}\n"),
                         (r.rc, r.out, r.err))

    def test_several_sources_merged_after_their_key_establishments(self):
        # fake.test's key establishment names own.test's NTP server: one
        # source, which keeps the name given first.
        server_record = ke_record(False, 6, b"127.0.0.8")
        with n.NtsServer("127.0.0.8", [self.good], also=[("127.0.0.5", server_record)]) as srv:
            r = self.nts("-p", "--json", "--server", "fake.test", OWN)
        self.assertEqual((0, f"{h.HORAL}: own.test (127.0.0.8): also named fake.test: asked once\n"),
                         (r.rc, r.err), r)
        self.assertEqual(2, len(srv.sessions))
        self.assertEqual(1, len(srv.requests))
        report = json.loads(r.out.encode())
        self.assertEqual([(OWN, "127.0.0.8", "agrees")],
                         [(s["host"], s["address"], s["status"]) for s in report["sources"]])

    def test_timeout_bounds_the_key_establishment(self):
        with FakeKeServer(self.good, lambda c: time.sleep(2)):
            r = self.nts("-p", "--timeout", "1", "fake.test")
        self.assertFailedWithin(r, "NTS-KE: timed out", 0.9, 2.5)

    def test_key_establishment_servers_that_fail(self):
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
            with self.subTest(name), FakeKeServer(self.good, **server):
                r = self.nts("-pv", "fake.test")
                self.assertRefused(r, want)
                self.assertLess(r.elapsed, 5)


SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt"
UNTRUSTED = "NTS-KE: the server's certificate was refused: The certificate is NOT trusted."


class SystemStore(h.TestCase):
    """Without --nts-ca: the bundle of the system's store, with the tests'
    roots added to a copy of it mounted over the real one (in the sandbox's
    own mount namespace). horal takes from it only the anchors a chain can
    need; the decisions must be those of the whole store."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.exists(SYSTEM_STORE):
            raise unittest.SkipTest("no system store (Debian: ca-certificates)")
        cls.dir = d = os.path.join(h.scratch(), "nts-system")
        os.makedirs(d)
        cls.root = n.make_cert("horal test root", ca=True, start=-2, end=60)
        cls.old_root = n.make_cert("horal old root", ca=True, start=-400, end=400)
        cls.inter = n.make_cert("horal test intermediate", cls.root, ca=True)
        cls.cross = n.make_cert("horal test intermediate", cls.old_root, ca=True,
                                key=cls.inter.key)
        sans = ("own.test",)
        cls.chains = {
            "trusted": [n.make_cert(OWN, cls.root, sans=sans)],
            "through an intermediate": [n.make_cert(OWN, cls.inter, sans=sans), cls.inter],
            "cross-signed, by the new root": [n.make_cert(OWN, cls.inter, sans=sans), cls.inter],
            "cross-signed, by the old root": [n.make_cert(OWN, cls.inter, sans=sans), cls.cross],
            "the root sent too": [n.make_cert(OWN, cls.inter, sans=sans), cls.inter, cls.root],
            "untrusted": [n.make_cert(OWN, sans=sans)],
            "wrong name": [n.make_cert("other.test", cls.root, sans=("other.test",))],
            "wrong purpose": [n.make_cert(OWN, cls.root, sans=sans, eku=[n.CLIENT_AUTH])],
        }
        cls.refused = {"untrusted": UNTRUSTED, "wrong name": UNTRUSTED,
                       "wrong purpose": UNTRUSTED}
        with open(SYSTEM_STORE, "rb") as f:
            cls.system = f.read()
        cls.bundle = os.path.join(d, "ca-certificates.crt")
        with open(cls.bundle, "wb") as f:
            f.write(cls.system + cls.root.pem() + cls.old_root.pem())
        cls.enterClassContext(h.hosts(HOSTS))

    def test_decisions_of_the_system_store(self):
        with open(self.bundle) as f:
            bundle = f.read()
        with h.replaced(SYSTEM_STORE, bundle):
            for name, chain in self.chains.items():
                identity = n.write_identity(os.path.join(self.dir, "id"), *chain)
                with self.subTest(name), n.NtsServer("127.0.0.8", [identity]):
                    r = h.run("--nts", "-pv", OWN)
                    if name in self.refused:
                        self.assertEqual((1, ""), (r.rc, r.out), r)
                        self.assertTrue(r.err.startswith(f"{h.HORAL}: {self.refused[name]}"), r.err)
                    else:
                        self.assertEqual((0, ""), (r.rc, r.err), r)

    def test_store_without_the_tests_roots_refuses(self):
        identity = n.write_identity(os.path.join(self.dir, "id"), *self.chains["trusted"])
        with n.NtsServer("127.0.0.8", [identity]):
            r = h.run("--nts", "-pv", OWN)
        self.assertEqual((1, ""), (r.rc, r.out), r)
        self.assertTrue(r.err.startswith(f"{h.HORAL}: {UNTRUSTED} The certificate issuer is unknown."),
                        r.err)

    def test_selection_decides_as_the_whole_store(self):
        # The module's own verification, with the anchors it picks and with
        # all of them, on the same chains: a pick that dropped a needed
        # anchor would refuse what the whole store accepts.
        if os.environ.get("HORAL_SANITIZED") == "1":
            self.skipTest("an instrumented module cannot be loaded into Python")
        module = n.Module()
        trust = module.trust(self.bundle)
        pinned = n.make_cert(OWN, self.root, sans=("own.test",))
        pinned_file = n.write_pem(os.path.join(self.dir, "pinned.pem"), pinned, self.root)
        cases = [(trust, name, chain) for name, chain in self.chains.items()]
        cases.append((module.trust(pinned_file), "a pinned leaf", [pinned]))
        for store, name, chain in cases:
            with self.subTest(name):
                picked = module.verify(store, chain, OWN, select=True)
                whole = module.verify(store, chain, OWN, select=False)
                self.assertEqual(whole, picked)
                self.assertEqual(name in self.refused, picked[0] != 0, picked)


if __name__ == "__main__":
    h.main()
