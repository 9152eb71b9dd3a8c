"""--nts-state against the tests' own NTS server: a later run sends a kept
cookie instead of making a key establishment, never the same cookie twice,
loads no TLS library, and falls back to a key establishment whenever the
kept session may not be used: a crypto-NAK, its age, other trust anchors,
a folder or file that others may use, a damaged file."""
import os
import shutil
import stat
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
        """The state folder's files, each server's entry and its spare (the
        entry as it was before the last write, which the next one reuses),
        each with its mode."""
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
        self.assertEqual([("own.test", 0o600), ("own.test.spare", 0o600)], self.entries())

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
        self.assertEqual(["own.test", "own.test.spare", "two.test", "two.test.spare"],
                         [name for name, _ in self.entries()])

    def test_a_pools_addresses_keep_one_entry_each(self):
        with n.NtsServer("127.0.0.8", [self.good]) as one, \
                n.NtsServer("127.0.0.9", [self.good]) as two:
            for _ in range(2):
                r = self.nts("--pool", "-p", "pair.test")
                self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertEqual((1, 1), (len(one.sessions), len(two.sessions)))
        self.assertEqual(["pair.test,127.0.0.8", "pair.test,127.0.0.8.spare",
                          "pair.test,127.0.0.9", "pair.test,127.0.0.9.spare"],
                         [name for name, _ in self.entries()])

    def test_without_nts_the_option_is_unused(self):
        with h.SntpServer(h.answer_all(lambda q: h.ntp_reply(q))):
            r = h.run("-pn", "--nts-state", self.state, "127.0.0.1")
        self.assertEqual((0, ""), (r.rc, r.err), r)
        self.assertFalse(os.path.exists(self.state))


if __name__ == "__main__":
    h.main()
