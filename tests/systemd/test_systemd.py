"""The units as systemd runs them: the machine's own systemd booted as PID 1
of private namespaces (tests/systemd/boot: a throwaway overlay of /, a
loopback network, a clock it cannot set), the built package installed with
dpkg inside, a real dbus-daemon, chronyd serving on 127.0.0.1 as a unit,
and stand-ins for chrony.service and systemd-timesyncd.service. The units
get the test's clock recorder by a drop-in (LD_PRELOAD), so that every
clock call made from a server's answer is seen and none reaches the kernel;
without it the kernel refuses them (EPERM), as in a container.

Needs root and a cgroup v2 tree to delegate (/sys/fs/cgroup/unified on a
hybrid layout, /sys/fs/cgroup where it is unified): elsewhere every test is
skipped and the suite exits 77, unless HORAL_SYSTEMD_REQUIRED is set (CI),
which makes that a failure."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT = os.path.join(HERE, "boot")
BUILD = os.path.dirname(os.environ.get("HORAL_BIN", ""))
INTERPOSE = os.environ.get("HORAL_INTERPOSE", "")
CHRONYD = os.path.join(os.environ.get("HORAL_PEERS", ""), "chrony/usr/sbin/chronyd")
SKIPPED = 77
TEST_DIR = "/srv/horal-test"   # in the machine: the package, the recorder
CLOCK_LOG = "/run/horal-test/clock.log"
UNITS = ("horal.service", "horal-periodic.service", "horal-repair.service")


def cgroup_tree():
    """The v2 cgroup tree, wherever it is mounted, or None."""
    for path in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if os.path.exists(os.path.join(path, "cgroup.controllers")):
            return path
    return None


def why_not():
    """Why this machine cannot boot systemd this way, or None."""
    if os.geteuid() != 0:
        return "not root"
    if cgroup_tree() is None:
        return "no cgroup v2 tree"
    for path in ("/lib/systemd/systemd", "/usr/bin/dbus-daemon", "/usr/bin/dpkg", CHRONYD):
        if not os.path.exists(path):
            return f"no {path}"
    if not (os.path.isfile(os.path.join(BUILD, "CPackConfig.cmake")) and os.path.isfile(INTERPOSE)):
        return "HORAL_BIN and HORAL_INTERPOSE must name the built files"
    return None


def build_packages(dest):
    """The package of this build, and the same as a later version."""
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", dest], check=True, capture_output=True)
    deb = [os.path.join(dest, f) for f in os.listdir(dest) if f.endswith(".deb")][0]
    tree = os.path.join(dest, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN/control")
    with open(control) as f:
        text = f.read()
    version = next(line.split(": ", 1)[1] for line in text.splitlines() if line.startswith("Version: "))
    with open(control, "w") as f:
        f.write(text.replace(f"Version: {version}", f"Version: {version}+1"))
    later = os.path.join(dest, "later.deb")
    subprocess.run(["dpkg-deb", "-b", "--root-owner-group", tree, later], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    return deb, later


class Machine:
    """A booted systemd. files: {path in the machine: text} written before it
    boots (a text None makes a link to /dev/null: a masked unit)."""

    def __init__(self, test, files=None):
        self.test = test
        self.work = tempfile.mkdtemp(prefix="horal-machine-")
        self.name = os.path.basename(self.work)
        self.cgroup = os.path.join(cgroup_tree(), self.name)
        staged = os.path.join(self.work, "files")
        every = {"/etc/systemd/system/console-getty.service": None, **(files or {})}
        for path, text in every.items():
            at = staged + path
            os.makedirs(os.path.dirname(at), exist_ok=True)
            if text is None:
                os.symlink("/dev/null", at)
            else:
                with open(at, "w") as f:
                    f.write(text)
        os.makedirs(staged + TEST_DIR, exist_ok=True)
        for path in (*test.debs, INTERPOSE):
            shutil.copy(path, staged + TEST_DIR)

    def __enter__(self):
        os.mkdir(self.cgroup)
        self.boot = subprocess.Popen([BOOT, self.name, self.work, self.cgroup],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            self.pid = self._systemd_pid()
            # The boot is done when no job is left.
            self.run("systemctl", "is-system-running", "--wait", check=False, timeout=60)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _systemd_pid(self):
        deadline = time.monotonic() + 20
        unshare = os.path.join(self.work, "unshare")
        while time.monotonic() < deadline:
            if self.boot.poll() is not None:
                raise AssertionError(f"the machine did not boot: {self.console()}")
            try:
                with open(unshare) as f:
                    outer = int(f.read())
                with open(f"/proc/{outer}/task/{outer}/children") as f:
                    children = f.read().split()
                if children:
                    pid = int(children[0])
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == "systemd":
                            return pid
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        raise AssertionError(f"no systemd in the machine: {self.console()}")

    def __exit__(self, *exc):
        if getattr(self, "pid", None):
            os.kill(self.pid, signal.SIGRTMIN + 4)  # power off
        try:
            self.boot.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(self.boot.pid, signal.SIGKILL)
            self.boot.wait()
        for folder, _, _ in sorted(os.walk(self.cgroup), key=lambda w: -len(w[0])):
            os.rmdir(folder)
        shutil.rmtree(self.work, ignore_errors=True)

    def console(self):
        try:
            with open(os.path.join(self.work, "console"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def run(self, *cmd, check=True, timeout=120):
        """cmd inside the machine, as its root; its CompletedProcess (text)."""
        p = subprocess.run(["nsenter", "-t", str(self.pid), "-a", "-r", "-w", *cmd],
                           capture_output=True, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError(f"{cmd}: {p.returncode}: {p.stdout}{p.stderr}")
        return p

    def path(self, path):
        return f"/proc/{self.pid}/root{path}"

    def write(self, path, text):
        os.makedirs(os.path.dirname(self.path(path)), exist_ok=True)
        with open(self.path(path), "w") as f:
            f.write(text)

    def exists(self, path):
        return os.path.lexists(self.path(path))

    def show(self, unit, prop):
        return self.run("systemctl", "show", "--value", "-p", prop, unit).stdout.strip()

    def clock_calls(self):
        try:
            with open(self.path(CLOCK_LOG)) as f:
                return [line.split()[0] for line in f]
        except FileNotFoundError:
            return []

    def journal(self, unit):
        return self.run("journalctl", "--no-pager", "-o", "cat", "-u", unit).stdout

    def wait_until(self, what, seconds, step=0.2):
        """Polls what() until it is true; the seconds it took."""
        start = time.monotonic()
        while not what():
            if time.monotonic() - start > seconds:
                raise AssertionError(f"not within {seconds} s")
            time.sleep(step)
        return time.monotonic() - start

    # The set-ups every case needs.
    def install(self, settings, recorded=True):
        """The package installed by dpkg, the settings written, the units
        given the recorder (unless not recorded), horal.service enabled."""
        # A container image's policy-rc.d would refuse every restart; man-db's
        # trigger is not what an upgrade's bound is about.
        self.run("rm", "-f", "/usr/sbin/policy-rc.d", "/var/lib/man-db/auto-update")
        self.run("dpkg", "-i", f"{TEST_DIR}/{os.path.basename(self.test.debs[0])}")
        with open(self.path("/etc/default/horal"), "a") as f:
            f.write("".join(f"{k}={v}\n" for k, v in settings.items()))
        self.run("install", "-d", "-m", "1777", os.path.dirname(CLOCK_LOG))
        if recorded:
            for unit in UNITS:
                self.write(f"/etc/systemd/system/{unit}.d/recorder.conf",
                           "[Service]\nEnvironment=LD_PRELOAD=" + f"{TEST_DIR}/{os.path.basename(INTERPOSE)}"
                           f" HORAL_TEST_SET_LOG={CLOCK_LOG}\nReadWritePaths={os.path.dirname(CLOCK_LOG)}\n")
        self.run("systemctl", "daemon-reload")
        self.run("systemctl", "enable", "horal.service", "horal.timer")

    def boot_run(self):
        """horal.service started as the boot starts it: a start job that
        time-sync.target waits for."""
        self.test.assertEqual("inactive", self.show("time-sync.target", "ActiveState"))
        self.run("systemctl", "start", "--no-block", "horal.service")


CHRONY_UNIT = f"""[Unit]
Description=chronyd serving this machine's clock on 127.0.0.1

[Service]
ExecStart={CHRONYD} -f /etc/horal-test-chrony.conf -u root -x -d
"""
CHRONY_CONF = ("local stratum 8\ncmdport 0\nallow 127.0.0.0/8\nbindaddress 127.0.0.1\n"
               "pidfile /run/horal-test-chronyd.pid\n")
STAND_IN = "[Service]\nExecStart=/bin/sleep infinity\n"
SERVER = {"HORAL_SERVER": "127.0.0.1"}


@unittest.skipIf(why_not(), why_not())
class Booted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.packages = tempfile.mkdtemp(prefix="horal-debs-")
        cls.debs = build_packages(cls.packages)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.packages)

    def machine(self, **files):
        return Machine(self, {"/etc/systemd/system/horal-test-chronyd.service": CHRONY_UNIT,
                              "/etc/horal-test-chrony.conf": CHRONY_CONF, **files})

    def reports(self, m, unit):
        return [json.loads(line) for line in m.journal(unit).splitlines() if line.startswith("{")]

    def test_a_server_up(self):
        # The default written out, and an option that adds to it: SNTP both.
        for settings, leap in [({}, False), ({"HORAL_SHARED_OPTIONS": "-n"}, False),
                               ({"HORAL_SHARED_OPTIONS": "-c"}, True)]:
            with self.subTest(settings), self.machine() as m:
                m.install({**SERVER, **settings})
                m.run("systemctl", "start", "horal-test-chronyd.service")
                m.boot_run()
                m.wait_until(lambda: m.show("time-sync.target", "ActiveState") == "active", 30)
                self.assertEqual(["adjtimex", "settimeofday"], m.clock_calls(), "the kernel told first")
                self.assertGreaterEqual(int(m.show("time-sync.target", "ActiveEnterTimestampMonotonic")),
                                        int(m.show("horal.service", "ExecMainExitTimestampMonotonic")))
                self.assertEqual([("stepped", "sntp", leap)],
                                 [(r["action"], r["protocol"], r["leap_corrected"])
                                  for r in self.reports(m, "horal.service")])
                self.assertEqual("active", m.show("horal.service", "ActiveState"))
                # The hourly run after it: one more change of the clock.
                m.run("systemctl", "start", "horal-periodic.service")
                self.assertEqual([("sntp", leap)], [(r["protocol"], r["leap_corrected"])
                                                    for r in self.reports(m, "horal-periodic.service")])
                self.assertIn(m.clock_calls()[2:], (["adjtimex", "adjtime"], ["adjtimex", "settimeofday"]))

    def test_a_server_that_answers_after_20_s(self):
        with self.machine() as m:
            m.install(SERVER)
            m.run("systemd-run", "--on-active=20", "--unit=horal-test-late",
                  "systemctl", "start", "horal-test-chronyd.service")
            m.boot_run()
            start = time.monotonic()
            while not m.clock_calls():
                self.assertNotEqual("active", m.show("time-sync.target", "ActiveState"),
                                    "time-sync.target reached before the clock was set")
                self.assertLess(time.monotonic() - start, 60)
                time.sleep(0.5)
            self.assertGreater(time.monotonic() - start, 15)
            m.wait_until(lambda: m.show("time-sync.target", "ActiveState") == "active", 10)
            self.assertEqual(["adjtimex", "settimeofday"], m.clock_calls())

    def test_no_server(self):
        # The boot run fails within its bound, the target is reached, and the
        # repair is armed.
        with self.machine() as m:
            m.install({**SERVER, "HORAL_RETRY_FOR": "6"})
            m.boot_run()
            took = m.wait_until(lambda: m.show("horal.service", "ActiveState") == "failed", 30)
            self.assertLess(took, 6 + 10 + 5)
            self.assertEqual("75", m.show("horal.service", "ExecMainStatus"))
            m.wait_until(lambda: m.show("time-sync.target", "ActiveState") == "active", 5)
            self.assertEqual("active", m.show("horal-repair.timer", "ActiveState"))
            self.assertEqual([], m.clock_calls())

    def test_never_beside_another_time_service(self):
        for other in ("chrony.service", "systemd-timesyncd.service"):
            with self.subTest(other), self.machine(**{f"/etc/systemd/system/{other}": STAND_IN}) as m:
                m.install(SERVER)
                m.run("systemctl", "start", "horal-test-chronyd.service", other)
                m.boot_run()
                m.wait_until(lambda: m.show("time-sync.target", "ActiveState") == "active", 30)
                m.run("systemctl", "start", "horal-periodic.service")
                for unit in ("horal.service", "horal-periodic.service"):
                    self.assertIn(f"{unit}: {other} is active and keeps the clock: this run is skipped",
                                  m.journal(unit))
                    self.assertEqual("exec-condition", m.show(unit, "Result"))
                self.assertEqual([], m.clock_calls())

    def test_what_cannot_succeed_is_tried_once(self):
        # (settings, recorded, the line, horal.service's end: ActiveState,
        # Result; a condition's status 255 fails the unit as exit-code)
        for settings, recorded, line, end in [
            ({"HORAL_SHARED_OPTIONS": "--timeout 99"}, True, "--timeout takes seconds, from 0.1 to 30",
             ("failed", "exit-code")),
            ({"HORAL_PROTOCOL": "nts", "HORAL_SHARED_OPTIONS": "--nts-ca /nonexistent"}, True,
             "NTS: Could not read /nonexistent: No such file or directory", ("failed", "exit-code")),
            # The kernel refuses the clock (a user-namespaced container).
            ({}, False, "horal.service: the kernel does not let this unit set the clock (a container?): "
             "this run is skipped", ("inactive", "exec-condition")),
        ]:
            with self.subTest(settings=settings, recorded=recorded), self.machine() as m:
                m.install({**SERVER, **settings}, recorded=recorded)
                m.run("systemctl", "start", "horal-test-chronyd.service")
                m.boot_run()
                m.wait_until(lambda: m.show("time-sync.target", "ActiveState") == "active", 10)
                self.assertEqual(end, (m.show("horal.service", "ActiveState"),
                                       m.show("horal.service", "Result")))
                journal = m.journal("horal.service")
                self.assertEqual(1, journal.count(line), journal)
                self.assertEqual("inactive", m.show("horal-repair.timer", "ActiveState"))
                if not recorded:
                    # The hourly unit stands down the same way.
                    m.run("systemctl", "start", "horal-periodic.service")
                    self.assertEqual(("inactive", "exec-condition"),
                                     (m.show("horal-periodic.service", "ActiveState"),
                                      m.show("horal-periodic.service", "Result")))
                self.assertEqual([], m.clock_calls())

    def test_an_upgrade_never_steps_the_clock(self):
        restart = "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/sh -c 'echo >>/run/starts'\n"
        with self.machine(**{"/etc/systemd/system/horal-test-restart.service": restart}) as m:
            m.install(SERVER)
            # A restart through deb-systemd-invoke works here: the rule
            # below is not a policy-rc.d's doing.
            m.run("systemctl", "start", "horal-test-restart.service")
            m.run("deb-systemd-invoke", "restart", "horal-test-restart.service")
            with open(m.path("/run/starts")) as f:
                self.assertEqual(2, len(f.read().splitlines()))
            m.run("systemctl", "start", "horal-test-chronyd.service", "horal.timer")
            m.boot_run()
            m.wait_until(lambda: m.show("horal.service", "ActiveState") == "active", 30)
            before = m.clock_calls()
            start = time.monotonic()
            m.run("dpkg", "-i", f"{TEST_DIR}/{os.path.basename(self.debs[1])}")
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual(before, m.clock_calls())
            self.assertEqual(("active", "active"), (m.show("horal.service", "ActiveState"),
                                                    m.show("horal.timer", "ActiveState")))
            self.assertEqual(1, len(self.reports(m, "horal.service")))

    def test_a_failed_boot_run_is_repaired_soon(self):
        with self.machine() as m:
            m.install({**SERVER, "HORAL_RETRY_FOR": "5"})
            m.boot_run()
            m.wait_until(lambda: m.show("horal.service", "ActiveState") == "failed", 30)
            m.run("systemctl", "start", "horal-test-chronyd.service")
            took = m.wait_until(lambda: m.clock_calls(), 300, step=1)
            print(f"repair: the clock set {took:.1f} s after the server came up", file=sys.stderr)
            self.assertEqual(["adjtimex", "settimeofday"], m.clock_calls())
            self.assertEqual(["stepped"], [r["action"] for r in self.reports(m, "horal-repair.service")])
            m.wait_until(lambda: m.show("horal-repair.timer", "ActiveState") == "inactive", 10)
            # The hourly rhythm resumes.
            m.run("systemctl", "start", "horal-periodic.service")
            self.assertEqual(1, len(self.reports(m, "horal-periodic.service")))

    def test_remove_and_purge(self):
        with self.machine() as m:
            m.install(SERVER)
            m.run("systemctl", "start", "horal-test-chronyd.service", "horal.timer")
            m.run("systemctl", "start", "horal.service", "horal-periodic.service")
            self.assertTrue(m.exists("/var/lib/private/horal"))
            m.run("touch", "/var/lib/systemd/timers/stamp-horal.timer")
            m.run("dpkg", "-r", "horal")
            self.assertEqual("inactive", m.show("horal.timer", "ActiveState"))
            m.run("dpkg", "-P", "horal")
            left = m.run("sh", "-c", "ls -d /lib/systemd/system/horal* /usr/lib/systemd/system/horal* "
                         "/etc/systemd/system/*/horal* /etc/systemd/system/horal* /var/lib/horal "
                         "/var/lib/private/horal /var/lib/systemd/timers/*horal* /etc/default/horal "
                         "/var/lib/systemd/deb-systemd-helper-enabled/*horal* 2>/dev/null", check=False)
            # The recorder's drop-ins are the test's own.
            self.assertEqual([], [p for p in left.stdout.split() if "recorder" not in p and
                                  not p.endswith(".service.d") and "horal-test-" not in p])


def main():
    if why_not() and os.environ.get("HORAL_SYSTEMD_REQUIRED"):
        print(f"the units' tests must run here, but cannot: {why_not()}", file=sys.stderr)
        sys.exit(1)
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.testsRun and len(result.skipped) == result.testsRun else 0)


if __name__ == "__main__":
    main()
