"""What configure decides. The build time that NTS checks a server's time
against is never 0 and never another repository's: configured from a git
archive (unpacked inside another work tree, whose last commit is from 2001),
from a copy without any commit time, and with SOURCE_DATE_EPOCH; a build
without NTS needs none. A build without NTS says so when --nts is given,
and --help does not offer it. The package's files have the modes of their
install rules, whatever the tree's modes and the builder's umask. The
hardening flags are added only where the distributor's give none of their
kind."""
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this suite
FLOOR = re.compile(r"Build time \(the floor of an NTS server's time\): (\d+), from ([^\n]*)")


def git(*args, cwd=TOP, env=None):
    p = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: status {p.returncode}: {p.stderr.strip()}")
    return p.stdout.strip()


def configure(source, env_extra=None, options=(), build=None):
    env = {k: v for k, v in os.environ.items() if k not in ("SOURCE_DATE_EPOCH", "GIT_DIR")}
    env.update(env_extra or {})
    build = build or tempfile.mkdtemp(prefix="build-", dir=os.path.dirname(source))
    return subprocess.run(["cmake", "-S", source, "-B", build, *options], env=env,
                          capture_output=True, text=True)


class BuildTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run(["git", "-C", TOP, "rev-parse", "HEAD"], capture_output=True).returncode:
            raise unittest.SkipTest("not a git checkout: nothing to archive")
        cls.tmp = tempfile.mkdtemp(prefix="horal-build-time-")
        # Another work tree, with a commit of 2001, around the unpacked archive.
        cls.outer = os.path.join(cls.tmp, "outer")
        os.makedirs(cls.outer)
        old = dict(os.environ, GIT_COMMITTER_DATE="2001-09-09T01:46:40Z",
                   GIT_AUTHOR_DATE="2001-09-09T01:46:40Z", GIT_AUTHOR_NAME="t",
                   GIT_AUTHOR_EMAIL="t@t.invalid", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@t.invalid")
        git("init", "-q", cwd=cls.outer)
        git("commit", "-q", "--allow-empty", "-m", "old", cwd=cls.outer, env=old)
        # The tracked files as they are now: a commit of the work tree when
        # it has changes, else HEAD. Made on a copy of the index, so that a
        # git command running beside it (another build's tests, a commit)
        # finds no lock of ours and we none of its.
        index = os.path.join(cls.tmp, "index")
        shutil.copyfile(git("rev-parse", "--path-format=absolute", "--git-path", "index"), index)
        tree = git("stash", "create", env=dict(os.environ, GIT_INDEX_FILE=index)) or "HEAD"
        archive = os.path.join(cls.tmp, "horal.tar")
        git("archive", "--format=tar", "--prefix=horal/", "-o", archive, tree)
        with tarfile.open(archive) as t:
            t.extractall(cls.outer)
        cls.source = os.path.join(cls.outer, "horal")
        cls.head_time = int(git("log", "-1", "--format=%ct", tree))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def floor(self, p):
        self.assertEqual(0, p.returncode, p.stderr)
        m = FLOOR.search(p.stdout)
        self.assertIsNotNone(m, p.stdout)
        return int(m.group(1)), m.group(2)

    def test_archive_inside_another_work_tree_takes_its_own_commit_time(self):
        self.assertEqual((self.head_time, "the archive's commit time (contrib/commit-time)"),
                         self.floor(configure(self.source)))

    def test_copy_without_any_commit_time_refuses_to_configure(self):
        copy = os.path.join(self.tmp, "copy")
        shutil.copytree(self.source, copy)
        with open(os.path.join(copy, "contrib/commit-time"), "w") as f:
            f.write("$Format:%ct$\n")  # as in the repository, never filled
        p = configure(copy)
        self.assertNotEqual(0, p.returncode)
        self.assertIn("No build time for the NTS date check", p.stderr)
        # Without NTS no build time is used, and none is needed.
        p = configure(copy, options=["-DHORAL_NTS=OFF"])
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertNotIn("Build time", p.stdout)

    def test_modes_come_from_the_install_rules(self):
        # A tree whose files are 0664, as a git archive unpacked under umask
        # 0002 gives, built and packaged under that umask.
        tree = os.path.join(self.tmp, "group-writable")
        shutil.copytree(self.source, tree)
        for folder, dirs, files in os.walk(tree):
            for name in files:
                path = os.path.join(folder, name)
                os.chmod(path, os.stat(path).st_mode | 0o664)
        build = os.path.join(self.tmp, "group-writable-build")
        def umask():
            os.umask(0o002)
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        for cmd in (["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                    ["cmake", "--build", build, "-j", str(os.cpu_count())],
                    ["cpack", "-G", "DEB"]):
            p = subprocess.run(cmd, cwd=build if cmd[0] == "cpack" else None, env=env,
                               preexec_fn=umask, capture_output=True, text=True)
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        deb = [n for n in os.listdir(build) if n.endswith(".deb")][0]
        listing = subprocess.run(["dpkg-deb", "--contents", os.path.join(build, deb)],
                                 capture_output=True, text=True, check=True).stdout
        modes = {line.split()[5]: line.split()[0] for line in listing.splitlines()}
        programs = ("./usr/sbin/horal", "./usr/libexec/horal/horal-unit")
        for path, mode in modes.items():
            want = ("drwxr-xr-x" if path.endswith("/") else
                    "-rwxr-xr-x" if path in programs else "-rw-r--r--")
            self.assertEqual(want, mode, path)
        for path in ("./etc/default/horal", "./usr/lib/systemd/system/horal.service", *programs):
            self.assertIn(path, modes)

    def test_source_date_epoch_wins_and_the_future_is_now(self):
        self.assertEqual((1234567890, "SOURCE_DATE_EPOCH"),
                         self.floor(configure(self.source, {"SOURCE_DATE_EPOCH": "1234567890"})))
        value, source = self.floor(configure(self.source, {"SOURCE_DATE_EPOCH": "99999999999"}))
        self.assertLess(value, 99999999999)
        self.assertEqual("SOURCE_DATE_EPOCH, later than now: now", source)


class Hardening(unittest.TestCase):
    OURS = ("-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fcf-protection")

    def commands(self, flags, build):
        env = {"CFLAGS": flags, "CXXFLAGS": flags} if flags else {}
        p = configure(TOP, env, ["-DCMAKE_BUILD_TYPE=None" if flags else "-DCMAKE_BUILD_TYPE=Release",
                                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DHORAL_WERROR=ON"], build)
        self.assertEqual(0, p.returncode, p.stderr)
        with open(os.path.join(build, "compile_commands.json")) as f:
            return [c["command"] for c in json.load(f)]

    def test_the_distributors_flags_are_kept(self):
        build = tempfile.mkdtemp(prefix="horal-hardening-")
        try:
            for command in self.commands("", build):
                for flag in self.OURS:
                    self.assertIn(flag, command.split())
            # Theirs, of every kind: none of ours beside them, and no
            # redefinition to fail a build that treats warnings as errors.
            theirs = "-O2 -D_FORTIFY_SOURCE=3 -fstack-protector-all -fcf-protection=none"
            shutil.rmtree(build)
            for command in self.commands(theirs, build):
                for flag in self.OURS:
                    self.assertNotIn(flag, command.split())
                self.assertIn("-D_FORTIFY_SOURCE=3", command.split())
            p = subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count())],
                               capture_output=True, text=True)
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        finally:
            shutil.rmtree(build, True)


class WithoutNts(unittest.TestCase):
    def test_a_build_without_nts_says_so(self):
        build = tempfile.mkdtemp(prefix="horal-without-nts-")
        try:
            p = configure(TOP, options=["-DHORAL_NTS=OFF"], build=build)
            self.assertEqual(0, p.returncode, p.stderr)
            subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count()), "--target",
                            "horal"], check=True, capture_output=True)
            horal = os.path.join(build, "horal")
            self.assertFalse(os.path.exists(os.path.join(build, "horal-nts.so")))
            self.assertFalse(os.path.exists(os.path.join(build, "horal-siv.so")))
            help_text = subprocess.run([horal, "--help"], capture_output=True, text=True).stdout
            self.assertNotIn("  --nts:", help_text)
            self.assertNotIn("  --nts-ca", help_text)
            self.assertIn("  --server HOST", help_text)
            r = subprocess.run([horal, "--nts", "-p", "no-such-host.invalid"], capture_output=True,
                               text=True)
            self.assertEqual((1, "", f"{horal}: NTS: this horal was built without NTS\n"),
                             (r.returncode, r.stdout, r.stderr))
        finally:
            shutil.rmtree(build, True)


if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1] + ["-v"], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if len(result.skipped) == result.testsRun else 0)
