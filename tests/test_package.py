"""The Debian package, as an administrator meets it: installed with dpkg, its
commands, unit and manual pages checked, its binary started the way the unit
starts it (as the user dravel in /var/lib/dravel, with a notification socket
and a watchdog), upgraded, and purged: nothing left but the system user,
which Debian keeps.

It changes the machine while it runs (the package dravel, the system user
dravel, /etc/dravel, /var/lib/dravel, /var/log/dravel) and puts it back at the
end, so the test command runs it as a stage of its own, never beside other
tests. Needs root, dpkg, and DRAVEL_DEB naming the package that
scripts/package.sh built.
"""
import glob
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

DEB = os.environ.get("DRAVEL_DEB", "")
DEADLINE = 60.0

CONFIG = "/etc/dravel/fm.yaml"
STATE_DIR = "/var/lib/dravel"
LOG_DIR = "/var/log/dravel"
UNIT = "/usr/lib/systemd/system/dravel.service"
MAN_PAGES = ["/usr/share/man/man8/dravel.8.gz", "/usr/share/man/man5/dravel.yaml.5.gz"]
DEFAULTS = "/etc/default/dravel"
LOGROTATE = "/etc/logrotate.d/dravel"
DOCS = ["/usr/share/doc/dravel/copyright", "/usr/share/doc/dravel/changelog.gz"]
INSTALLED = ["/usr/bin/dravel", CONFIG, DEFAULTS, LOGROTATE, "/usr/share/dravel/stat.tmpl",
             "/usr/share/dravel/stat.en.tmpl", "/usr/share/dravel/dravel-alerts.rules.yml", UNIT, *MAN_PAGES, *DOCS]

# Where a package could leave something behind. What the system itself changes
# there meanwhile (dpkg's and apt's own records, the backups that adduser and
# deluser make of the user files) is not the package's.
WATCHED = ["/etc", "/usr/bin", "/usr/lib/systemd/system", "/usr/share/dravel", "/usr/share/doc",
           "/usr/share/man/man5", "/usr/share/man/man8", "/var/lib", "/var/log"]
NOT_THE_PACKAGES = re.compile(
    r"^(/var/lib/dpkg|/var/lib/apt|/var/log/(dpkg\.log|apt|journal)|/var/lib/systemd/(timers|coredump)"
    r"|/var/lib/man-db|/etc/(passwd|group|shadow|gshadow|subuid|subgid)-$|/etc/\.pwd\.lock$|/etc/ld\.so\.cache$)")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root: it installs and purges a system package"
    if shutil.which("dpkg") is None:
        return "needs dpkg"
    if not os.path.isfile(DEB):
        return "DRAVEL_DEB must name the .deb that scripts/package.sh builds"
    return None


# The installed command line speaks the terminal's language: English words
# are quoted below (test_russian_from_the_installed_catalog sets its own).
for _variable in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
    os.environ.pop(_variable, None)
os.environ["LANG"] = "C.UTF-8"


def run(*cmd, check=True, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def known():
    """The package is installed, or its configuration files are left."""
    result = run("dpkg-query", "-W", "-f=${db:Status-Status}", "dravel", check=False)
    return result.returncode == 0 and result.stdout.strip() not in ("", "not-installed")


def purge():
    if known():
        run("dpkg", "--purge", "dravel")


def snapshot():
    """Every path under the watched directories, with owner and mode."""
    seen = {}
    for root in WATCHED:
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if NOT_THE_PACKAGES.match(path):
                    continue
                try:
                    st = os.lstat(path)
                except FileNotFoundError:
                    continue
                seen[path] = (st.st_uid, st.st_gid, st.st_mode)
    return seen


def user_entries():
    """Lines of the user and group files that name dravel."""
    lines = []
    for path in ["/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"]:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                lines += [f"{path}: {line.strip()}" for line in f if re.match(r"^dravel:|.*[:,]dravel(,|$)", line)]
    return lines


def remove_user():
    """The system user a purge keeps, removed by the test that made it, so the
    machine is left as it was."""
    if subprocess.run(["getent", "passwd", "dravel"], capture_output=True).returncode == 0:
        run("deluser", "--system", "--quiet", "dravel")
    if subprocess.run(["getent", "group", "dravel"], capture_output=True).returncode == 0:
        run("delgroup", "--system", "--quiet", "dravel")


def package_paths(deb):
    """The paths the package holds, files and directories alike."""
    names = run("dpkg-deb", "-c", deb).stdout.splitlines()
    paths = [re.sub(r"^.* \./", "/", line).split(" -> ")[0].rstrip("/") for line in names]
    return [p for p in paths if p]


def upgraded_copy(deb, workdir):
    """The same package under a higher version, for a real upgrade."""
    tree = os.path.join(workdir, "tree")
    run("dpkg-deb", "-R", deb, tree)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^Version: (.*)$", r"Version: \1+upgrade1", text, flags=re.M)
    with open(control, "w", encoding="utf-8") as f:
        f.write(text)
    out = os.path.join(workdir, "dravel-upgrade.deb")
    run("dpkg-deb", "--root-owner-group", "-b", tree, out)
    return out


class NotifySocket:
    """A datagram socket in the abstract namespace standing in for systemd's:
    any user may send to it."""

    def __init__(self):
        self.name = f"dravel-package-test-{os.getpid()}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name)
        self.messages = []

    def address(self):
        return "@" + self.name

    def wait_for(self, pattern, timeout=DEADLINE):
        """Receives until a line of a datagram matches the regex `pattern`
        whole, and returns that line."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            for m in self.messages:
                for line in m.split("\n"):
                    if rx.fullmatch(line):
                        return line
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} within {timeout}s; got {self.messages!r}")
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode("utf-8", "replace"))
            except socket.timeout:
                pass

    def close(self):
        self.sock.close()


@unittest.skipIf(skip_reason(), skip_reason())
class InstalledPackageTest(unittest.TestCase):
    """The package installed: what it put where, and the service it runs."""

    @classmethod
    def setUpClass(cls):
        purge()  # left by an earlier run that was cut short
        remove_user()
        cls.addClassCleanup(remove_user)
        cls.addClassCleanup(purge)
        run("dpkg", "-i", DEB)

    def test_files_user_and_directories(self):
        for path in INSTALLED:
            self.assertTrue(os.path.isfile(path), path)
        user = pwd.getpwnam("dravel")
        self.assertLess(user.pw_uid, 1000, "a system user")
        self.assertEqual(user.pw_dir, STATE_DIR)
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "dravel")
        st = os.stat(STATE_DIR)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (user.pw_uid, user.pw_gid, 0o750))
        # The logs are the group adm's to read, as Debian's are.
        st = os.stat(LOG_DIR)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (user.pw_uid, grp.getgrnam("adm").gr_gid, 0o2750))
        self.assertEqual(os.readlink(os.path.join(STATE_DIR, "stat.tmpl")), "/usr/share/dravel/stat.tmpl")
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "dravel").stdout
        self.assertIn(CONFIG, conffiles)
        self.assertIn(DEFAULTS, conffiles)
        self.assertIn(LOGROTATE, conffiles)
        maintainer = run("dpkg-query", "-W", "-f=${Maintainer}", "dravel").stdout
        self.assertNotIn("localhost", maintainer)
        self.assertRegex(maintainer, r"^[^<]+ <[^@>]+@[^@>]+\.[^@>]+>$")
        depends = run("dpkg-query", "-W", "-f=${Depends}", "dravel").stdout
        for library in ["libc6", "libssh2-1", "libsystemd0", "libyaml-0-2", "libmicrohttpd12", "adduser"]:
            self.assertIn(library, depends)

    def test_version_and_check_of_the_installed_configuration(self):
        version = run("/usr/bin/dravel", "--version").stdout
        self.assertRegex(version, r"^dravel \d+\.\d+\.\d+ ")
        # As the service's user, who must be able to read it.
        check = run("setpriv", "--reuid=dravel", "--regid=dravel", "--init-groups",
                    "/usr/bin/dravel", "--check", "--config", CONFIG, cwd=STATE_DIR)
        self.assertEqual(check.stdout + check.stderr, f"{CONFIG}: 0 errors, 0 warnings\n")
        # Root asks the same for the service's user before a start.
        check = run("/usr/bin/dravel", "--check", "--as-user", "dravel", "--workdir", STATE_DIR, "--config", CONFIG)
        self.assertEqual(check.stdout + check.stderr, f"{CONFIG}: 0 errors, 0 warnings\n")

    def test_russian_from_the_installed_catalog(self):
        # Found under /usr/share/dravel/locale, with no ru_RU locale needed.
        env = dict(os.environ, LANG="ru_RU.UTF-8")
        shown = run("/usr/bin/dravel", "--help", env=env).stdout
        self.assertIn("Использование: dravel [ПАРАМЕТРЫ]", shown)
        check = run("setpriv", "--reuid=dravel", "--regid=dravel", "--init-groups",
                    "/usr/bin/dravel", "--check", "--config", CONFIG, cwd=STATE_DIR, env=env)
        self.assertEqual(check.stdout + check.stderr, f"{CONFIG}: ошибок: 0, предупреждений: 0\n")

    def test_ledger_commands_find_the_installed_service_from_anywhere(self):
        with open(DEFAULTS, encoding="utf-8") as f:
            defaults = f.read()
        self.assertIn("DRAVEL_WORKDIR=/var/lib/dravel\n", defaults)
        self.assertIn(f"DRAVEL_CONFIG={CONFIG}\n", defaults)
        r = run("/usr/bin/dravel", "explain", "inbox/a.txt", cwd="/srv" if os.path.isdir("/srv") else "/",
                check=False)
        self.assertIn(f"dravel: no fm.yaml here: using the installed service's {CONFIG} in {STATE_DIR} "
                      f"(from {DEFAULTS})\n", r.stderr)
        self.assertNotIn("open fm.yaml", r.stderr)

    def test_files_log_is_rotated_by_logrotate(self):
        with open(LOGROTATE, encoding="utf-8") as f:
            config = f.read()
        self.assertIn("/var/log/dravel/files.log {", config)
        self.assertIn("copytruncate", config, "dravel keeps files.log open")
        self.assertNotIn("dravel.log {", config, "the main log is rotated by dravel itself")
        if shutil.which("logrotate") is None:
            self.skipTest("needs logrotate to rotate for real")
        files_log = os.path.join(LOG_DIR, "files.log")
        user = pwd.getpwnam("dravel")
        with open(files_log, "a", encoding="utf-8") as f:
            f.write("a line to rotate\n")
        os.chown(files_log, user.pw_uid, grp.getgrnam("adm").gr_gid)
        with tempfile.TemporaryDirectory() as state:
            result = run("logrotate", "--force", "--state", os.path.join(state, "status"), LOGROTATE, check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(files_log + ".1", encoding="utf-8") as f:
            self.assertIn("a line to rotate\n", f.read())
        self.assertEqual(os.path.getsize(files_log), 0, "truncated in place")
        os.remove(files_log + ".1")

    def test_lintian_finds_nothing(self):
        if shutil.which("lintian") is None:
            self.skipTest("needs lintian")
        result = run("lintian", "--fail-on", "warning", DEB, check=False)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual(tags, [], result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_unit_is_accepted_by_systemd(self):
        with open(UNIT, encoding="utf-8") as f:
            unit = f.read()
        # A configuration with errors is refused before the start, and a
        # start that keeps failing is given up.
        self.assertIn("\nExecStartPre=/usr/bin/dravel --check --workdir ${DRAVEL_WORKDIR} --config ${DRAVEL_CONFIG}\n", unit)
        self.assertIn("\nEnvironmentFile=-/etc/default/dravel\n", unit)
        self.assertRegex(unit, r"\nStartLimitBurst=\d+\n")
        result = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("dravel.service", result.stdout + result.stderr)

    def test_manual_pages_render_without_warnings(self):
        for page in MAN_PAGES:
            env = {k: v for k, v in os.environ.items() if k != "MAN_KEEP_FORMATTING"}
            result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                    env=dict(env, MANWIDTH="80"))
            self.assertEqual(result.returncode, 0, page)
            self.assertEqual(result.stderr, "", page)
            self.assertIn("SYNOPSIS", result.stdout, page)

    def test_service_runs_as_its_user_and_tells_the_manager(self):
        manager = NotifySocket()
        self.addCleanup(manager.close)
        # The way the unit starts it, systemd being absent here: as dravel in
        # its working directory without new privileges. The shell's PID is
        # the service's, as setpriv and the shell replace themselves.
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "NOTIFY_SOCKET": manager.address(), "WATCHDOG_USEC": "2000000"}
        command = ('WATCHDOG_PID=$$; export WATCHDOG_PID; exec setpriv --reuid=dravel --regid=dravel '
                   '--init-groups --no-new-privs /usr/bin/dravel --config ' + CONFIG)
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        proc = subprocess.Popen(["sh", "-c", command], cwd=STATE_DIR, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=errors)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)

        manager.wait_for("READY=1")
        with open(f"/proc/{proc.pid}/status", encoding="utf-8") as f:
            uids = re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1)
        self.assertEqual(int(uids), pwd.getpwnam("dravel").pw_uid)
        self.assertEqual(os.readlink(f"/proc/{proc.pid}/cwd"), STATE_DIR)
        manager.wait_for("WATCHDOG=1")
        # The installed configuration enables no group.
        manager.wait_for(r"STATUS=Pass \d+ ended \S+ \S+ after \d+\.\d s: 0 groups, "
                         r"0 directories listed, 0 files queued")

        proc.send_signal(signal.SIGTERM)
        manager.wait_for("STOPPING=1")
        self.assertEqual(proc.wait(timeout=DEADLINE), 0)
        errors.seek(0)
        stderr = errors.read().decode("utf-8", "replace")
        log = os.path.join(LOG_DIR, "dravel.log")
        st = os.stat(log)
        self.assertEqual((st.st_uid, st.st_gid), (pwd.getpwnam("dravel").pw_uid, grp.getgrnam("adm").gr_gid))
        with open(log, encoding="utf-8") as f:
            text = f.read()
        # Each line stored once: in the file, not again on standard error
        # (the journal under systemd).
        self.assertIn("Версия:", text)
        self.assertIn("CTRL-C: Завершаю работу.", text)
        self.assertNotIn("Версия:", stderr)
        self.assertNotIn("CTRL-C", stderr)
        self.assertTrue(os.path.isfile(os.path.join(LOG_DIR, "files.log")))
        self.assertTrue(os.path.isfile(os.path.join(STATE_DIR, "stat.json")))


@unittest.skipIf(skip_reason(), skip_reason())
class PackageLifecycleTest(unittest.TestCase):
    """Install, upgrade and purge leave nothing behind."""

    def setUp(self):
        purge()  # left by an earlier run that was cut short
        remove_user()
        self.addCleanup(remove_user)
        self.addCleanup(purge)
        self.workdir = tempfile.mkdtemp(prefix="dravel-package-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def test_upgrade_keeps_local_state_and_purge_removes_everything(self):
        before = snapshot()
        self.assertEqual(user_entries(), [])
        # Directories such as /usr/bin are there before and after.
        theirs = [p for p in package_paths(DEB) + [STATE_DIR, LOG_DIR] if not os.path.lexists(p)]
        self.assertIn("/usr/bin/dravel", theirs)
        run("dpkg", "-i", DEB)

        # What an administrator and the service add between versions.
        with open(CONFIG, "a", encoding="utf-8") as f:
            f.write("# changed here\n")
        with open(os.path.join(STATE_DIR, "stat.json"), "w", encoding="utf-8") as f:
            f.write("{}")
        uid = pwd.getpwnam("dravel").pw_uid

        run("dpkg", "-i", upgraded_copy(DEB, self.workdir))
        self.assertIn("+upgrade1", run("dpkg-query", "-W", "-f=${Version}", "dravel").stdout)
        with open(CONFIG, encoding="utf-8") as f:
            self.assertTrue(f.read().endswith("# changed here\n"), "the conffile keeps local changes")
        self.assertTrue(os.path.isfile(os.path.join(STATE_DIR, "stat.json")))
        self.assertEqual(pwd.getpwnam("dravel").pw_uid, uid)
        self.assertEqual(glob.glob("/etc/dravel/*.dpkg-*"), [])

        result = run("dpkg", "--purge", "dravel")
        self.assertEqual(result.stderr, "", "a purge says nothing of its own")
        self.assertFalse(known())
        for path in theirs:
            self.assertFalse(os.path.lexists(path), path)
        # Debian keeps system users: files the service made elsewhere keep a
        # named owner, and a reinstall gets the same one.
        self.assertEqual(pwd.getpwnam("dravel").pw_uid, uid)
        self.assertTrue(any(e.startswith("/etc/passwd: dravel:") for e in user_entries()), user_entries())
        after = snapshot()
        self.assertEqual(sorted(set(after) - set(before)), [], "left behind")
        self.assertEqual(sorted(set(before) - set(after)), [], "removed although not the package's")


if __name__ == "__main__":
    unittest.main()
