"""--nts-state against the tests' own NTS server: a later run sends a kept
cookie instead of making a key establishment, never the same cookie twice
(not when the folder cannot be written, not with a hundred runs at once
and kills), asks only for the cookies missing, loads no TLS library, and
falls back to a key establishment whenever the kept session may not be
used: a crypto-NAK, its age, other trust anchors, a path that expired, a
folder or file that others may use, a damaged or linked file. A server's
refusal and RATE are remembered."""
import concurrent.futures
import json
import os
import random
import shutil
import stat
import subprocess
import tempfile

import harness as h
import nts_peer as n
from nts_peer import COOKIE

HOSTS = "127.0.0.8 own.test\n127.0.0.9 two.test\n127.0.0.8 pair.test\n127.0.0.9 pair.test\n"
OWN = "own.test"


def cookies_sent(server):
    """The cookie of each request the server took, in order."""
    return [[v for kind, v, _ in n.fields_of(r.data) if kind == COOKIE][0]
            for r in server.requests]


def answering(**fields):
    return lambda n, q: [(0, fields)]


class KeptSessions(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = d = os.path.join(h.scratch(), "nts-state")
        os.makedirs(d)
        cls.ca = n.make_cert("horal test CA", ca=True, start=-2, end=60)
        cls.ca_pem = n.write_pem(os.path.join(d, "ca.pem"), cls.ca)
        cls.good = n.write_identity(os.path.join(d, "good"),
                                    n.make_cert(OWN, cls.ca, sans=("own.test", "two.test",
                                                                   "pair.test")))
        cls.enterClassContext(h.hosts(HOSTS))

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.dir)
        os.rmdir(self.state)  # the first run makes it

    def nts(self, *args, ca=None, binary=None, **run):
        return h.run("--nts", "--nts-ca", ca or self.ca_pem, "--nts-state", self.state, *args,
                     binary=binary, **run)

    def entry(self, name="own.test"):
        return os.path.join(self.state, name)

    def entries(self):
        """The state folder's files, one for each server, each with its mode."""
        return sorted((name, stat.S_IMODE(os.stat(os.path.join(self.state, name)).st_mode))
                      for name in os.listdir(self.state))

    def test_later_runs_send_kept_cookies(self):
        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            runs = [self.nts("-pv", OWN) for _ in range(4)]
            for r in runs:
                self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertEqual(1, len(srv.sessions), "one key establishment for four runs")
            sent = cookies_sent(srv)
        self.assertEqual(4, len(sent))
        self.assertEqual(len(sent), len(set(sent)), "no cookie is sent twice")
        self.assertEqual(0o700, stat.S_IMODE(os.stat(self.state).st_mode))
        self.assertEqual([("own.test", 0o600)], self.entries())

    def test_a_kept_session_loads_no_tls_library(self):
        # A copy of the program with the AES-SIV module beside it and no TLS
        # module: it cannot make a key establishment, and needs none.
        lone = os.path.join(self.dir, "lone")
        os.makedirs(lone, exist_ok=True)
        binary = shutil.copy(h.HORAL, lone)
        shutil.copy(os.path.join(os.path.dirname(h.HORAL), "horal-siv.so"), lone)
        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            r = self.nts("-p", OWN, binary=binary)
            self.assertEqual(1, r.rc)
            self.assertTrue(r.err.startswith(
                f"{binary}: NTS: Could not load the NTS module (GnuTLS): "), r.err)
            self.assertEqual((0, ""), (self.nts("-p", OWN).rc, ""))
            r = self.nts("-pv", OWN, binary=binary)
            self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertEqual(1, len(srv.sessions))

    def test_a_restarted_server_naks_and_a_key_establishment_follows(self):
        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            self.assertEqual(0, self.nts("-p", OWN).rc)
        # The same server with new keys: the kept cookie draws a NAK.
        with n.NtsServer("127.0.0.8", [self.good], nak_unknown=True) as srv:
            r = self.nts("-pv", OWN)
            self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertEqual((1, 1), (srv.naks, len(srv.sessions)))
            self.assertEqual(0, self.nts("-p", OWN).rc)
            self.assertEqual((1, 1), (srv.naks, len(srv.sessions)), "the new session was kept")

    def test_when_a_key_establishment_is_made_again(self):
        # (case, the clock of the run that keeps the session, of the next
        # runs, their anchors, what is done to the file between)
        later = h.Clock(shift=str(2 * 86400 + 60))
        cases = [
            ("older than two days", None, later, None, None),
            ("made in the future (a clock set back since)", h.Clock(shift="3600"), None, None,
             None),
            ("other trust anchors", None, None, "other", None),
            ("a damaged file", None, None, None, "damaged"),
            ("a file that others may read", None, None, None, "mode"),
        ]
        other = os.path.join(self.dir, "other.pem")
        n.write_pem(other, self.ca)
        with open(other, "a") as f:
            f.write("\n")  # the same anchor, other content
        for name, first_clock, clock, ca, spoil in cases:
            with self.subTest(name), n.NtsServer("127.0.0.8", [self.good]) as srv:
                shutil.rmtree(self.state, True)
                self.assertEqual(0, self.nts("-p", OWN, clock=first_clock).rc)
                warning = ""
                if spoil == "damaged":
                    with open(self.entry(), "r+b") as f:
                        f.truncate(300)
                    warning = f"{h.HORAL}: NTS: the state file {self.entry()} is not used: damaged\n"
                elif spoil == "mode":
                    os.chmod(self.entry(), 0o644)
                    warning = (f"{h.HORAL}: NTS: the state file {self.entry()} is not used: "
                               "group or others may use it (mode 0644)\n")
                ca = other if ca else None
                r = self.nts("-p", OWN, ca=ca, clock=clock)
                self.assertEqual((0, warning), (r.rc, r.err), r)
                self.assertEqual(2, len(srv.sessions))
                self.assertEqual(0o600, stat.S_IMODE(os.stat(self.entry()).st_mode))
                # The new session is kept: the next run makes none.
                self.assertEqual(0, self.nts("-p", OWN, ca=ca, clock=clock).rc)
                self.assertEqual(2, len(srv.sessions))

    def test_a_folder_others_may_use_is_not_used(self):
        os.makedirs(self.state, 0o755)
        os.chmod(self.state, 0o755)
        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            for _ in range(2):
                r = self.nts("-p", OWN)
                self.assertEqual((0, f"{h.HORAL}: NTS: the state folder {self.state} is not used: "
                                     "group or others may use it (mode 0755)\n"), (r.rc, r.err))
            self.assertEqual(2, len(srv.sessions))
        self.assertEqual([], os.listdir(self.state))

    def test_several_sources_keep_one_entry_each(self):
        with n.NtsServer("127.0.0.8", [self.good]) as one, \
                n.NtsServer("127.0.0.9", [self.good]) as two:
            for _ in range(2):
                r = self.nts("--server", "two.test", "-p", OWN)
                self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertEqual((1, 1), (len(one.sessions), len(two.sessions)))
        self.assertEqual(["own.test", "two.test"], [name for name, _ in self.entries()])

    def test_two_names_of_one_server_are_one_source(self):
        # pair.test shares own.test's address: one source, however their
        # sessions are found (none kept, one kept, both kept); once both
        # are kept no run makes a key establishment.
        with n.NtsServer("127.0.0.8", [self.good]) as one, \
                n.NtsServer("127.0.0.9", [self.good]):
            for _ in range(3):
                before = len(one.sessions)
                r = self.nts("-p", "--json", "--server", "pair.test", OWN)
                self.assertEqual((0, f"{h.HORAL}: own.test (127.0.0.8): also named pair.test: "
                                     "asked once\n"), (r.rc, r.err), r)
                self.assertEqual([("own.test", "agrees")], [(s["host"], s["status"]) for s in
                                                            json.loads(r.out)["sources"]])
            self.assertEqual(before, len(one.sessions))

    def test_a_pools_addresses_keep_one_entry_each(self):
        with n.NtsServer("127.0.0.8", [self.good]) as one, \
                n.NtsServer("127.0.0.9", [self.good]) as two:
            for _ in range(2):
                r = self.nts("--pool", "-p", "pair.test")
                self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertEqual((1, 1), (len(one.sessions), len(two.sessions)))
        self.assertEqual(["pair.test,127.0.0.8", "pair.test,127.0.0.9"],
                         [name for name, _ in self.entries()])

    def test_a_kept_run_asks_only_for_the_cookies_missing(self):
        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            for _ in range(3):
                self.assertEqual((0, ""), (self.nts("-p", OWN).rc, ""))
            self.assertEqual(1, len(srv.sessions))
            # The key establishment's eight, one sent: no placeholder; each
            # kept run sends one of the seven kept and is given one back.
            self.assertEqual([0, 0, 0], [r.placeholders for r in srv.requests])
            self.assertEqual([228] * 3, [len(r.data) for r in srv.requests])
        with open(self.entry(), "rb") as f:
            self.assertIn(b"HORALNTS\x02", f.read(9))

    def test_a_read_only_state_never_repeats_a_cookie(self):
        # A /var/lib remounted read-only after disk errors.
        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            for _ in range(2):
                self.assertEqual(0, self.nts("-p", OWN).rc)
            subprocess.run(["mount", "--bind", self.state, self.state], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", self.state], check=True)
            try:
                for _ in range(3):
                    r = self.nts("-p", OWN)
                    self.assertEqual((0, f"{h.HORAL}: NTS: Could not keep the state in "
                                         f"{self.entry()}: Read-only file system; its kept "
                                         "session is not used, lest a cookie be sent twice\n"),
                                     (r.rc, r.err), r)
            finally:
                h.unbind(self.state)
            self.assertEqual(4, len(srv.sessions), "a key establishment each run")
            sent = cookies_sent(srv)
            self.assertEqual(len(sent), len(set(sent)), "no cookie is sent twice")
            # Writable again: the kept session of before the remount is used.
            self.assertEqual((0, 4), (self.nts("-p", OWN).rc, len(srv.sessions)))

    def test_a_full_state_folder_never_repeats_a_cookie(self):
        # The folder on a file system with no space left once its entry is
        # written: entries are rewritten in place, so the kept session goes
        # on; a write that needed more space would say so and not be used.
        os.mkdir(self.state, 0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", self.state],
                       check=True)
        try:
            with n.NtsServer("127.0.0.8", [self.good]) as srv:
                self.assertEqual(0, self.nts("-p", OWN).rc)
                fd = os.open(os.path.join(self.state, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
                try:
                    while os.write(fd, b"\0" * 4096) > 0:
                        pass
                except OSError:
                    pass  # no space left
                finally:
                    os.close(fd)
                runs = [self.nts("-p", OWN) for _ in range(4)]
                for r in runs:
                    self.assertEqual(0, r.rc, r)
                    self.assertIn(r.err, ("", f"{h.HORAL}: NTS: Could not keep the state in "
                                          f"{self.entry()}: No space left on device; its kept "
                                          "session is not used, lest a cookie be sent twice\n"))
                sent = cookies_sent(srv)
                self.assertEqual(len(sent), len(set(sent)), "no cookie is sent twice")
                self.assertEqual(1, len(srv.sessions), "in place, the kept session goes on")
        finally:
            subprocess.run(["umount", self.state], check=True)

    def test_a_path_that_expires_makes_a_key_establishment(self):
        # A server certificate valid one more day, then renewed; both clocks
        # 30 hours later, or only the server's (the local clock behind).
        short = n.write_identity(os.path.join(self.dir, "short"),
                                 n.make_cert(OWN, self.ca, end=1, sans=("own.test",)))
        later = str(30 * 3600)
        cases = [
            ("both clocks later", h.Clock(shift=later), {},
             "NTS: the kept session in {state}/own.test is not used: a certificate of its "
             "path has expired\n"),
            ("the local clock behind", None, {"offset": 30 * 3600},
             "NTS: the server's time is after a certificate of the server expired: the kept "
             "session is dropped\n"),
        ]
        for name, clock, reply, warning in cases:
            later_reply = {}
            with self.subTest(name), n.NtsServer("127.0.0.8", [short, self.good],
                                                 answer=lambda k, q: [(0, later_reply)]) as srv:
                self.setUp()
                self.assertEqual(0, self.nts("-p", OWN).rc)
                later_reply.update(reply)
                r = self.nts("-pv", OWN, clock=clock)
                self.assertEqual((0, f"{h.HORAL}: " + warning.format(state=self.state)),
                                 (r.rc, r.err), r)
                self.assertEqual(2, len(srv.sessions))
                self.assertEqual((0, ""), (self.nts("-p", OWN, clock=clock).rc, ""))
                self.assertEqual(2, len(srv.sessions), "the renewed session is kept")

    def test_a_file_with_other_links_is_not_written_through(self):
        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            self.assertEqual(0, self.nts("-p", OWN).rc)
            elsewhere = os.path.join(self.dir, "elsewhere")
            shutil.rmtree(elsewhere, True)
            os.link(self.entry(), elsewhere)
            with open(elsewhere, "rb") as f:
                before = f.read()
            r = self.nts("-p", OWN)
            self.assertEqual((0, f"{h.HORAL}: NTS: the state file {self.entry()} is not used: "
                                 "it has other links (1)\n"), (r.rc, r.err))
            with open(elsewhere, "rb") as f:
                self.assertEqual(before, f.read())
            self.assertEqual(1, os.stat(self.entry()).st_nlink)
            self.assertEqual((2, 0), (len(srv.sessions), self.nts("-p", OWN).rc))
            os.unlink(elsewhere)

    def test_a_refusal_is_kept_for_a_day(self):
        for code in ("DENY", "RSTR"):
            with self.subTest(code):
                self.setUp()
                refuse = {"stratum": 0, "refid": code.encode()}
                with n.NtsServer("127.0.0.8", [self.good],
                                 answer=lambda k, q: [(0, refuse)]) as srv:
                    r = self.nts("-p", OWN)
                    self.assertEqual(1, r.rc)
                    self.assertIn(code, r.err)
                    asked = len(srv.requests)
                    r = self.nts("-p", "--json", OWN)
                    self.assertEqual(1, r.rc)
                    self.assertRegex(r.err, (
                        rf"^{h.HORAL}: NTS: the server refused service \(kiss code {code}\) at "
                        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: not asked again before "
                        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC "
                        rf"\(remove {self.state}/own.test to ask it sooner\)\n$"))
                    report = json.loads(r.out)
                    self.assertEqual(("denied", r.err[len(h.HORAL) + 2:-1]),
                                     (report["action"], report["reason"]))
                    self.assertEqual(["failed"], [s["status"] for s in report["sources"]])
                    self.assertEqual((asked, 1), (len(srv.requests), len(srv.sessions)),
                                     "no packet and no key establishment")
                    # With another source it counts as failed.
                    r = self.nts("-p", "--server", "127.0.0.1", OWN)
                    self.assertIn(f"own.test (127.0.0.8): NTS: the server refused service "
                                  f"(kiss code {code})", r.err)
                    refuse.clear()
                    r = self.nts("-p", OWN, clock=h.Clock(shift=str(86400 + 60)))
                    self.assertEqual((0, ""), (r.rc, r.err), "a day later one run asks again")
                    # Its kept session, no key establishment; the burst asks
                    # again (four requests at most) while a loaded server's
                    # answers are slower than the burst's 1 ms goal.
                    self.assertIn(len(srv.requests) - asked, range(1, 5))
                    self.assertEqual(1, len(srv.sessions))

    def test_a_rate_allows_one_request_until_an_answer_without(self):
        # The server RATEs, or drops the requests numbered in lost.
        mode = {"rate": True, "lost": set(), "hold": 0}

        def answer(k, q):
            if k in mode["lost"]:
                return []
            return [(mode["hold"], {"stratum": 0, "refid": b"RATE"} if mode["rate"] else {})]

        with n.NtsServer("127.0.0.8", [self.good], answer=answer) as srv:
            r = self.nts("-p", "--timeout", "1", OWN)
            self.assertEqual((1, 1), (r.rc, len(srv.requests)))
            r = self.nts("-p", OWN)
            self.assertEqual((1, f"{h.HORAL}: NTS: the server asked to slow down (RATE)\n"),
                             (r.rc, r.err))
            self.assertLess(r.elapsed, 1, "no retry")
            self.assertEqual(2, len(srv.requests))
            mode.update(rate=False, lost={3, 5})
            r = self.nts("-p", OWN)
            self.assertEqual(1, r.rc, "the one request was lost")
            self.assertIn("NTS: no reply to the one request a run that the server's RATE of ",
                          r.err)
            self.assertEqual(3, len(srv.requests))
            self.assertEqual((0, ""), (self.nts("-p", OWN).rc, ""))
            self.assertEqual(4, len(srv.requests))
            r = self.nts("-p", OWN)
            self.assertEqual((0, ""), (r.rc, r.err), "the RATE is cleared: a lost reply is retried")
            # The lost one and the one after it; a burst may add more when the
            # machine is busy enough that the reply's bound exceeds 1 ms.
            self.assertIn(len(srv.requests), range(6, 10))
            # A RATE remembered and a reply 20 ms late, which a burst would
            # follow with more: the one request's sample is the result.
            mode.update(rate=True)
            self.nts("-p", "--timeout", "1", OWN)
            asked = len(srv.requests)
            mode.update(rate=False, hold=0.02)
            r = self.nts("-p", OWN)
            self.assertEqual((0, "", 1), (r.rc, r.err, len(srv.requests) - asked))

    def test_runs_at_once_and_kills_never_send_a_cookie_twice(self):
        rng = random.Random(7)

        def one(i):
            # About a third are killed at a random moment of their run.
            wrap = ("timeout", "-s", "KILL", f"{rng.uniform(0.001, 0.02):.4f}") if i % 3 == 0 \
                else ()
            return self.nts("-p", OWN, wrap=wrap).rc

        with n.NtsServer("127.0.0.8", [self.good]) as srv:
            self.assertEqual(0, self.nts("-p", OWN).rc)
            with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
                codes = list(pool.map(one, range(100)))
            self.assertEqual(0, self.nts("-p", OWN).rc, "the state is still usable")
            sent = cookies_sent(srv)
        self.assertTrue(all(c == 0 for i, c in enumerate(codes) if i % 3 != 0), codes)
        self.assertGreater(len(sent), 60)
        self.assertEqual(len(sent), len(set(sent)), "no cookie is sent twice")

    def test_without_nts_the_option_is_unused(self):
        with h.SntpServer(h.answer_all(lambda q: h.ntp_reply(q))):
            r = h.run("-pn", "--nts-state", self.state, "127.0.0.1")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertFalse(os.path.exists(self.state))


if __name__ == "__main__":
    h.main()
