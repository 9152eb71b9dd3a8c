"""The systemd units as installed (cmake --install into a folder of the
test's own): systemd-analyze's verdicts on them, and their own commands run
here: the skip beside another time service, the capability condition, the
boot run that waits for the network within its bound, the hourly run's
first free step and the kernel told the clock is synchronised (the
interposer answers adjtimex reads with a chosen status and records the
writes), the NTS session kept in the units' state folder, and the settings
file of today and of before."""
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h
import nts_peer as n

HOSTS = "127.0.0.2 t2\n"
STA_UNSYNC = 64
MARK = 0x10 | 0x04 | 0x08  # ADJ_STATUS, ADJ_MAXERROR, ADJ_ESTERROR
ANALYZE = shutil.which("systemd-analyze")
DAY = 86400.0


def good(offset):
    return h.answer_all(lambda q: h.real_reply(q, offset))


def install(prefix, destdir=None):
    """The build's installation below prefix (under destdir when given)."""
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = destdir
    subprocess.run(["cmake", "--install", os.path.dirname(h.HORAL), "--prefix", prefix],
                   check=True, capture_output=True, env=env)


def unit_settings(path):
    """The Environment= lines of a unit file, and its other keys (the last
    value of each; every value of a key given more than once, as
    key + "*")."""
    env, keys = {}, {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "Environment":
                env.update(item.split("=", 1) for item in shlex.split(value))
            elif value:
                keys[key] = value
                keys.setdefault(key + "*", []).append(value)
    return env, keys


def settings_file(path):
    """The variables of an environment file, as systemd reads it."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                env[key] = shlex.split(value)[0] if value else ""
    return env


class Units(h.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="units-", dir=h.scratch())
        cls.usr = os.path.join(cls.tmp, "usr")
        install(cls.usr)
        cls.units = os.path.join(cls.usr, "lib/systemd/system")
        cls.helper = os.path.join(cls.usr, "libexec/horal/horal-unit")
        cls.settings = os.path.join(cls.usr, "etc/default/horal")
        # systemctl that says what the test wants of the other time services.
        cls.stubs = os.path.join(cls.tmp, "stubs")
        os.makedirs(cls.stubs)
        # It records what it is asked to start or stop.
        cls.systemctl_log = os.path.join(cls.tmp, "systemctl.log")
        with open(os.path.join(cls.stubs, "systemctl"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = is-active ] || { echo "$*" >>' + cls.systemctl_log + '; exit 0; }\n'
                    '[ "$2" = "${HORAL_TEST_ACTIVE:-}" ] && { echo active; exit 0; }\n'
                    '[ "$2" = "${HORAL_TEST_FAILED:-}" ] && { echo failed; exit 3; }\n'
                    '[ "$2" = "${HORAL_TEST_UNREADABLE:-}" ] && '
                    '{ echo "Failed to retrieve unit state: Transport endpoint is not connected"; exit 1; }\n'
                    "echo inactive\nexit 3\n")
        os.chmod(os.path.join(cls.stubs, "systemctl"), 0o755)

    def setUp(self):
        self.enterContext(h.hosts(HOSTS))

    def command(self, unit, key, settings, index=0, **run):
        """The unit's ExecStart or its index-th ExecCondition, run here with
        the unit's environment and settings (the shipped file, plus lines of
        the test)."""
        env, keys = unit_settings(os.path.join(self.units, unit))
        with open(self.settings) as f:
            text = f.read()
        path = os.path.join(self.tmp, "settings")
        with open(path, "w") as f:
            f.write(text + "".join(f"{k}={shlex.quote(v)}\n" for k, v in settings.items()))
        env.update(settings_file(path))
        env.update(run.pop("env", {}))
        env["PATH"] = f"{self.stubs}:/usr/bin:/bin"
        program, *args = shlex.split(keys[key + "*"][index].lstrip("+"))
        return h.run(*args, binary=program, env=env, **run)

    def report(self, r):
        self.assertEqual(1, r.out.count("\n"), r)
        return json.loads(r.out)

    @unittest.skipUnless(ANALYZE, "no systemd-analyze")
    def test_what_systemd_analyze_says(self):
        root = os.path.join(self.tmp, "root")
        install("/usr", destdir=root)
        units = os.path.join(root, "usr/lib/systemd/system")
        # The machine's own units beside them, for what they name.
        subprocess.run(["cp", "-an", "/usr/lib/systemd/system/.", units], capture_output=True)
        names = ["horal.service", "horal-periodic.service", "horal-repair.service", "horal.timer",
                 "horal-repair.timer"]
        r = subprocess.run([ANALYZE, "verify", f"--root={root}", "--man=no", *names],
                           capture_output=True, text=True)
        self.assertEqual((0, ""), (r.returncode, r.stderr + r.stdout), r)
        for unit in names[:3]:
            r = subprocess.run([ANALYZE, "security", "--offline=true", f"--root={root}",
                                "--threshold=25", unit], capture_output=True, text=True)
            self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        env, keys = unit_settings(os.path.join(self.units, "horal.service"))
        self.assertEqual(("120", "5", "yes"), (env["HORAL_RETRY_FOR"], env["HORAL_RETRY_PAUSE"],
                                               keys["RemainAfterExit"]))
        self.assertIn("--timeout 10", env["HORAL_RUN_OPTIONS"])
        # The repair is the boot run again, one try at a time.
        self.assertEqual(env["HORAL_RUN_OPTIONS"], unit_settings(
            os.path.join(self.units, "horal-repair.service"))[0]["HORAL_RUN_OPTIONS"])
        self.assertGreater(int(keys["TimeoutStartSec"]), 120 + 10)

    @unittest.skipUnless(ANALYZE and shutil.which("setpriv"), "no systemd-analyze or setpriv")
    def test_no_run_without_the_capability_to_set_the_clock(self):
        for unit in ("horal.service", "horal-periodic.service", "horal-repair.service"):
            condition = "ConditionCapability=" + unit_settings(
                os.path.join(self.units, unit))[1]["ConditionCapability"]
            self.assertEqual("ConditionCapability=CAP_SYS_TIME", condition)
            r = subprocess.run([ANALYZE, "condition", condition], capture_output=True)
            self.assertEqual(0, r.returncode)
            r = subprocess.run(["setpriv", "--bounding-set", "-sys_time", ANALYZE, "condition",
                                condition], capture_output=True)
            self.assertNotEqual(0, r.returncode)

    def test_never_beside_another_time_service(self):
        units = ("horal.service", "horal-repair.service", "horal-periodic.service")
        for unit in units:
            for other in ("chrony.service", "ntpsec.service", "systemd-timesyncd.service"):
                with self.subTest(unit=unit, other=other):
                    r = self.command(unit, "ExecCondition", {"HORAL_SERVER": "t2"},
                                     env={"HORAL_TEST_ACTIVE": other})
                    self.assertEqual((1, f"{unit}: {other} is active and keeps the clock: "
                                      "this run is skipped\n"), (r.rc, r.err))
                    # A state that cannot be read is not "inactive".
                    r = self.command(unit, "ExecCondition", {"HORAL_SERVER": "t2"},
                                     env={"HORAL_TEST_UNREADABLE": other})
                    self.assertEqual((1, f"{unit}: the state of {other} could not be read (Failed to "
                                      "retrieve unit state: Transport endpoint is not connected, "
                                      "status 1): this run is skipped\n"), (r.rc, r.err))
            r = self.command(unit, "ExecCondition", {"HORAL_SERVER": "t2"},
                             env={"HORAL_TEST_FAILED": "chrony.service"})
            self.assertEqual((0, ""), (r.rc, r.err))
            r = self.command(unit, "ExecCondition", {})
            self.assertEqual((1, f"{unit}: no time server set; set HORAL_SERVER in "
                              f"{self.settings}\n"), (r.rc, r.err))
            # The hourly run stands down while the repair goes on.
            r = self.command(unit, "ExecCondition", {"HORAL_SERVER": "t2"},
                             env={"HORAL_TEST_ACTIVE": "horal-repair.timer"})
            self.assertEqual((1, "horal-periodic.service: horal-repair.timer sets the clock once a "
                              "server answers: this run is skipped\n") if unit == units[2] else (0, ""),
                             (r.rc, r.err))

    def test_settings_that_cannot_be_used(self):
        # Each said once with its variable, and the run skipped, never
        # retried; words are never globbed nor taken as options.
        path = self.settings
        for settings, line in [
            ({"HORAL_SERVER": "-s"},
             f"HORAL_SERVER: '-s' is not a server (it begins with '-'); fix it in {path}"),
            ({"HORAL_SERVER": "t2 --version"},
             f"HORAL_SERVER: '--version' is not a server (it begins with '-'); fix it in {path}"),
            ({"HORAL_SERVER": " "}, f"HORAL_SERVER holds only white space; set a server in {path}"),
            ({"HORAL_SERVER": "t2", "HORAL_PROTOCOL": "udp"},
             f"HORAL_PROTOCOL: 'udp' is none of sntp, nts, rfc868; fix it in {path}"),
            ({"HORAL_SERVER": "t2", "HORAL_RETRY_PAUSE": "abc"},
             f"HORAL_RETRY_PAUSE: 'abc' is not whole seconds (0 to 999999); fix it in {path}"),
            ({"HORAL_SERVER": "t2", "HORAL_RETRY_FOR": "1.5"},
             f"HORAL_RETRY_FOR: '1.5' is not whole seconds (0 to 999999); fix it in {path}"),
            ({"HORAL_SERVER": "t2", "HORAL_RETRY_PAUSE": "0"},
             f"HORAL_RETRY_PAUSE: 0 would try without a pause; fix it in {path}"),
        ]:
            with self.subTest(settings):
                r = self.command("horal.service", "ExecCondition", settings)
                self.assertEqual((1, f"horal.service: {line}\n"), (r.rc, r.err))
        # A pattern is a server's name as it stands, not the files it matches.
        with h.SntpServer(good(1), host="127.0.0.2"):
            r = self.command("horal-periodic.service", "ExecStart", {"HORAL_SERVER": "t2 *"},
                             env={"HORAL_TEST_KERNEL_STATUS": "0"})
        self.assertIn("horal: *: rc = 1", r.err)
        self.assertNotIn("horal: bin", r.err)

    def test_what_cannot_succeed_is_not_tried_again(self):
        # The check: a usage error or an unreadable file fails the unit
        # (255) before any try; a kernel that refuses the change skips it.
        for unit in ("horal.service", "horal-periodic.service"):
            for settings, env, rc, line in [
                ({"HORAL_SHARED_OPTIONS": "--min-sources 2 # two at least"}, {}, 255,
                 f"{unit}: the settings cannot be run (said above): no try is made; fix {self.settings}"),
                ({"HORAL_SHARED_OPTIONS": "--timeout 99"}, {}, 255, "--timeout takes seconds"),
                ({"HORAL_PROTOCOL": "nts", "HORAL_SHARED_OPTIONS": "--nts-ca /nonexistent"}, {}, 255,
                 "NTS: Could not read /nonexistent: No such file or directory"),
                ({}, {"HORAL_TEST_SET_FAIL": "1"}, 1,
                 f"{unit}: the kernel does not let this unit set the clock (a container?): "
                 "this run is skipped"),
                ({}, {}, 0, ""),
            ]:
                with self.subTest(unit=unit, settings=settings, env=env), \
                        h.SntpServer(good(1), host="127.0.0.2") as server:
                    r = self.command(unit, "ExecCondition", {"HORAL_SERVER": "t2", **settings},
                                     index=1, env=env)
                    self.assertEqual(rc, r.rc, r)
                    self.assertIn(line, r.err)
                    self.assertEqual(([], []), (r.clock_calls, server.requests))
        # A run that the kernel or the server refuses ends after one try.
        with h.SntpServer(good(DAY), host="127.0.0.2") as server:
            r = self.command("horal.service", "ExecStart", {"HORAL_SERVER": "t2"},
                             env={"HORAL_TEST_SET_FAIL": "1", "HORAL_RETRY_PAUSE": "1"})
        self.assertEqual((1, 1), (r.rc, len(server.requests)), r)
        self.assertTrue(r.err.endswith("horal-unit: the kernel refused the change (Could not set time "
                                       "of day: Operation not permitted): no further try is made\n"), r)
        self.assertEqual("failed", self.report(r)["action"])
        d = tempfile.mkdtemp(dir=self.tmp)
        ca = n.make_cert("horal test CA", ca=True, start=-2, end=60)
        ca_pem = n.write_pem(os.path.join(d, "ca.pem"), ca)
        identity = n.write_identity(os.path.join(d, "t2"), n.make_cert("t2", ca, sans=("t2",)))
        deny = {"li": 3, "stratum": 0, "refid": b"DENY"}
        with n.NtsServer("127.0.0.2", [identity], lambda k, q: [(0, deny)]) as server:
            r = self.command("horal.service", "ExecStart",
                             {"HORAL_SERVER": "t2", "HORAL_PROTOCOL": "nts",
                              "HORAL_SHARED_OPTIONS": f"--nts-ca {ca_pem}"},
                             env={"HORAL_RETRY_PAUSE": "1"})
        self.assertEqual((1, 1), (r.rc, len(server.requests)), r)
        self.assertEqual(("denied", "NTS: the server refused service (kiss code DENY)"),
                         (self.report(r)["action"], self.report(r)["reason"]))
        self.assertTrue(r.err.endswith("horal-unit: the server refused service (NTS: the server refused "
                                       "service (kiss code DENY)): no further try is made\n"), r)

    def test_the_boot_run_waits_for_the_network(self):
        # The name resolves only after a second and a half: the first try
        # fails, a later one sets the clock, all in one start job.
        def later():
            time.sleep(1.5)
            h.bind_file("/etc/hosts", HOSTS + "127.0.0.2 late.test\n")
        with h.SntpServer(good(2.5), host="127.0.0.2"):
            threading.Thread(target=later, daemon=True).start()
            r = self.command("horal.service", "ExecStart", {"HORAL_SERVER": "late.test"},
                             env={"HORAL_RETRY_PAUSE": "1"})
        h.unbind("/etc/hosts")
        self.assertEqual(0, r.rc, r)
        self.assertIn("late.test: rc = 1", r.err)
        self.assertEqual("stepped", self.report(r)["action"])
        self.assertEqual(1, len(r.set_calls))
        self.assertGreater(r.elapsed, 1.5)
        # Never there: new tries end with the bound, and status 75, which
        # starts the repair.
        r = self.command("horal.service", "ExecStart", {"HORAL_SERVER": "never.test"},
                         env={"HORAL_RETRY_PAUSE": "1", "HORAL_RETRY_FOR": "2"})
        self.assertEqual((75, ""), (r.rc, r.out), r)
        self.assertTrue(r.err.endswith("horal-unit: no try succeeded within 2 s; horal-repair.timer "
                                       "tries every 60 s\n"), r.err)
        self.assertGreaterEqual(r.err.count("never.test: rc = 1"), 2)
        self.assertLess(r.elapsed, 6)

    def test_the_repair_follows_only_a_boot_run_that_reached_no_server(self):
        # (unit, its ExecStopPost's environment, what systemctl is asked)
        for unit, env, asked in [
            ("horal.service", {"SERVICE_RESULT": "exit-code", "EXIT_STATUS": "75"},
             "--no-block start horal-repair.timer"),
            ("horal.service", {"SERVICE_RESULT": "exit-code", "EXIT_STATUS": "1"}, None),
            ("horal.service", {"SERVICE_RESULT": "success", "EXIT_STATUS": "0"}, None),
            ("horal-repair.service", {"SERVICE_RESULT": "exit-code", "EXIT_STATUS": "75"}, None),
            ("horal-repair.service", {"SERVICE_RESULT": "success", "EXIT_STATUS": "0"},
             "--no-block stop horal-repair.timer"),
            ("horal-repair.service", {"SERVICE_RESULT": "exit-code", "EXIT_STATUS": "1"},
             "--no-block stop horal-repair.timer"),
            ("horal-repair.service", {"SERVICE_RESULT": "exec-condition", "EXIT_STATUS": "1"},
             "--no-block stop horal-repair.timer"),
        ]:
            with self.subTest(unit=unit, env=env):
                if os.path.exists(self.systemctl_log):
                    os.unlink(self.systemctl_log)
                r = self.command(unit, "ExecStopPost", {"HORAL_SERVER": "t2"}, env=env)
                self.assertEqual((0, ""), (r.rc, r.err))
                self.assertEqual(asked, open(self.systemctl_log).read().strip()
                                 if os.path.exists(self.systemctl_log) else None)
        # A boot run restarted by hand that set the clock ends the repair.
        os.unlink(self.systemctl_log)
        r = self.command("horal-repair.service", "ExecCondition", {"HORAL_SERVER": "t2"},
                         env={"HORAL_TEST_ACTIVE": "horal.service"})
        self.assertEqual((1, "horal-repair.service: horal.service has set the clock: the repair ends\n"),
                         (r.rc, r.err))
        self.assertEqual("--no-block stop horal-repair.timer", open(self.systemctl_log).read().strip())
        # The repair is one try of the boot run: a free step.
        with h.SntpServer(good(DAY), host="127.0.0.2"):
            r = self.command("horal-repair.service", "ExecStart", {"HORAL_SERVER": "t2"},
                             env={"HORAL_TEST_KERNEL_STATUS": "0"})
        self.assertEqual((0, "stepped"), (r.rc, self.report(r)["action"]), r)
        r = self.command("horal-repair.service", "ExecStart", {"HORAL_SERVER": "never.test"})
        self.assertEqual(75, r.rc, r)
        self.assertEqual(1, r.err.count("never.test: rc = 1"), r)

    def test_the_first_step_is_free_and_the_kernel_is_told(self):
        # (offset, the kernel's status, the calls that change the clock, action)
        cases = [
            (DAY, STA_UNSYNC, ["adjtimex", "settimeofday"], "stepped"),
            (DAY, 0, [], "refused"),
            (0.25, 0, ["adjtimex", "adjtime"], "slewed"),
        ]
        for offset, status, calls, action in cases:
            with self.subTest(offset=offset, status=status), \
                    h.SntpServer(good(offset), host="127.0.0.2"):
                r = self.command("horal-periodic.service", "ExecStart", {"HORAL_SERVER": "t2"},
                                 env={"HORAL_TEST_KERNEL_STATUS": str(status)})
                report = self.report(r)
                self.assertEqual(action, report["action"])
                self.assertEqual(calls, [c[0] for c in r.clock_calls])
                if action == "refused":
                    self.assertEqual(1, r.rc)
                    self.assertRegex(r.err, r"^\S+: Offset (86399|86400)\.\d{6} seconds beyond "
                                            r"--max-step-synced 600: the clock is left as it is\n$")
                    continue
                self.assertEqual((0, ""), (r.rc, r.err))
                modes, kernel, max_error, est_error = r.clock_calls[0][1:]
                self.assertEqual((MARK, 0), (modes, kernel), "STA_UNSYNC cleared alone")
                self.assertGreaterEqual(est_error, 1)
                self.assertAlmostEqual(est_error, report["error_bound"] * 1e6, delta=1)
                slewing = abs(report["offset"]) * 1e6 if action == "slewed" else 0
                self.assertAlmostEqual(max_error, est_error + slewing, delta=2)

    def test_the_kernel_told_when_changing_the_clock_fails(self):
        with h.SntpServer(good(DAY), host="127.0.0.2"):
            # Setting fails after the mark: STA_UNSYNC is put back.
            r = self.command("horal.service", "ExecStart", {"HORAL_SERVER": "t2"},
                             env={"HORAL_TEST_SET_FAIL": "1"})
            self.assertEqual(1, r.rc, r)
            self.assertEqual(["adjtimex", "settimeofday", "adjtimex"], [c[0] for c in r.clock_calls])
            self.assertEqual((0x10, STA_UNSYNC), r.clock_calls[2][1:3])
            report = self.report(r)
            self.assertEqual(("failed", "Could not set time of day: Operation not permitted"),
                             (report["action"], report["reason"]))
            self.assertIn(f"{h.HORAL}: Could not set time of day: Operation not permitted\n"
                          .replace(h.HORAL, os.path.join(self.usr, "sbin/horal")), r.err)
            # The mark fails: one warning, and the clock is set all the same.
            r = self.command("horal.service", "ExecStart", {"HORAL_SERVER": "t2"},
                             env={"HORAL_TEST_ADJTIMEX_FAIL": "1"})
            self.assertEqual(0, r.rc, r)
            self.assertEqual(["settimeofday"], [c[0] for c in r.clock_calls])
            self.assertRegex(r.err, r"^\S+: Could not mark the kernel clock synchronised: Operation "
                                    r"not permitted; --max-step-synced cannot guard the clock "
                                    r"while this fails\n$")
            # Without --kernel-sync, no adjtimex write at all.
            r = h.run("-n", "t2")
            self.assertEqual(["settimeofday"], [c[0] for c in r.clock_calls])

    def test_the_hourly_run_keeps_its_nts_session(self):
        # The units' state folder as systemd makes it: the first hourly run
        # with NTS makes the key establishment, the next ones none.
        d = tempfile.mkdtemp(dir=self.tmp)
        ca = n.make_cert("horal test CA", ca=True, start=-2, end=60)
        ca_pem = n.write_pem(os.path.join(d, "ca.pem"), ca)
        good = n.write_identity(os.path.join(d, "good"), n.make_cert("t2", ca, sans=("t2",)))
        state = os.path.join(d, "state")
        os.mkdir(state, 0o700)
        made = []
        with n.NtsServer("127.0.0.2", [good]) as srv:
            for _ in range(3):
                before = h.tcp_connections_made()
                r = self.command("horal-periodic.service", "ExecStart",
                                 {"HORAL_SERVER": "t2", "HORAL_SHARED_OPTIONS": f"--nts --nts-ca {ca_pem}"},
                                 env={"STATE_DIRECTORY": state})
                made.append(h.tcp_connections_made() - before)
                self.assertEqual((0, ""), (r.rc, r.err), r)
            self.assertEqual(1, len(srv.sessions))
        self.assertEqual([1, 0, 0], made)
        self.assertEqual(["t2"], sorted(os.listdir(state)))

    def test_the_settings_of_today_and_of_before(self):
        # The command line each run builds, seen by a horal that records it.
        record = os.path.join(self.tmp, "argv")
        fake = os.path.join(self.tmp, "fake-horal")
        with open(fake, "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >>{record}\n')
        os.chmod(fake, 0o755)
        helper = os.path.join(self.tmp, "horal-unit")
        with open(self.helper) as f:
            text = re.sub(r"^horal=.*$", f"horal={fake}", f.read(), flags=re.M)
        with open(helper, "w") as f:
            f.write(text)
        os.chmod(helper, 0o755)
        boot_env, _ = unit_settings(os.path.join(self.units, "horal.service"))
        periodic_env, _ = unit_settings(os.path.join(self.units, "horal-periodic.service"))
        boot = boot_env["HORAL_RUN_OPTIONS"]
        periodic = periodic_env["HORAL_RUN_OPTIONS"]
        old_note = "--max-step in the settings is read as --max-step-synced"
        both_note = "HORAL_SHARED_OPTIONS or HORAL_PROTOCOL is set: HORAL_OPTIONS and"
        # (settings, boot's command line, periodic's, a note on standard error)
        cases = [
            ({"HORAL_SERVER": "a.example"}, f"{boot} -n a.example", f"{periodic} --slew -n a.example", ""),
            # The default written out, and options that add to it.
            ({"HORAL_SERVER": "a.example", "HORAL_SHARED_OPTIONS": "-n"}, f"{boot} -n -n a.example",
             f"{periodic} --slew -n -n a.example", ""),
            ({"HORAL_SERVER": "a.example", "HORAL_SHARED_OPTIONS": "-c --min-sources 1"},
             f"{boot} -n -c --min-sources 1 a.example",
             f"{periodic} --slew -n -c --min-sources 1 a.example", ""),
            ({"HORAL_SERVER": "a.example b.example c.example", "HORAL_PROTOCOL": "nts"},
             f"{boot} --nts --server b.example --server c.example a.example",
             f"{periodic} --slew --nts --server b.example --server c.example a.example", ""),
            # RFC 868 steps within the hourly limit: no --slew.
            ({"HORAL_SERVER": "a.example", "HORAL_PROTOCOL": "rfc868"}, f"{boot} a.example",
             f"{periodic} a.example", ""),
            # A file of before: each run keeps its protocol; -s goes, --max-step is synced.
            ({"HORAL_SERVER": "a.example", "HORAL_OPTIONS": "--nts -s",
              "HORAL_PERIODIC_OPTIONS": "-ns --max-step 600"},
             f"{boot} --nts a.example", f"{periodic} --slew -n --max-step-synced 600 a.example",
             old_note),
            ({"HORAL_SERVER": "a.example", "HORAL_OPTIONS": "-cns", "HORAL_PERIODIC_OPTIONS": "-s"},
             f"{boot} -cn a.example", f"{periodic} a.example", ""),
            # The unit's state folder, with or without NTS.
            ({"HORAL_SERVER": "a.example", "HORAL_SHARED_OPTIONS": "--nts",
              "STATE_DIRECTORY": "/var/lib/horal"},
             f"{boot} --nts-state /var/lib/horal -n --nts a.example",
             f"{periodic} --slew --nts-state /var/lib/horal -n --nts a.example", ""),
            # Both: the new one wins, and says so.
            ({"HORAL_SERVER": "a.example", "HORAL_PROTOCOL": "nts", "HORAL_OPTIONS": "-ns"},
             f"{boot} --nts a.example", f"{periodic} --slew --nts a.example", both_note),
        ]
        for settings, want_boot, want_periodic, note in cases:
            with self.subTest(settings):
                for unit, run, env, want in (("horal.service", "boot", boot_env, want_boot),
                                             ("horal-periodic.service", "periodic", periodic_env,
                                              want_periodic)):
                    # The check says the notes, once; the run builds the same line.
                    for args, said in ((["check", unit], note), ([run], "")):
                        if os.path.exists(record):
                            os.unlink(record)
                        p = subprocess.run([helper, *args],
                                           env={**env, **settings, "PATH": "/usr/bin:/bin"},
                                           capture_output=True, text=True)
                        self.assertEqual(0, p.returncode, p.stderr)
                        with open(record) as f:
                            line = " ".join(f.read().split())
                        self.assertEqual(("--check " if args[0] == "check" else "") + want, line)
                        if said and (run == "periodic" or said == both_note):
                            self.assertIn(said, p.stderr)
                        elif not said:
                            self.assertEqual("", p.stderr)


if __name__ == "__main__":
    h.main()
