"""Runs the real dravel binary in a temporary working directory.

Every end-to-end test builds a working directory with an fm.yaml, starts the
binary there, waits for what it expects with a generous deadline (never a bare
sleep for correctness), and stops it with a signal.
"""
import fcntl
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

DRAVEL_BIN = os.environ.get("DRAVEL_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "dravel"))
# The same service with its test seams built in (see CMakeLists.txt): a run
# that sets a DRAVEL_TEST_* variable starts this one.
HOOKS_BIN = os.environ.get("DRAVEL_HOOKS_BIN", os.path.join(os.path.dirname(DRAVEL_BIN), "dravel_testhooks"
                                                            + (".exe" if DRAVEL_BIN.lower().endswith(".exe") else "")))
BUILD_DIR = os.environ.get("DRAVEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
SOURCE_DIR = os.environ.get("DRAVEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
# A cross build whose binaries this kernel cannot run names the emulator
# that runs them (CTest passes it on); empty for a native build.
EMULATOR = shlex.split(os.environ.get("DRAVEL_EMULATOR", ""))
# The Windows build: DRAVEL_BIN names dravel.exe, and DRAVEL_RUNNER the
# program that runs it here (wine64, with WINEPREFIX from the environment).
WINDOWS = DRAVEL_BIN.lower().endswith(".exe")
if WINDOWS:
    # Debian 12 keeps wine64 out of PATH.
    EMULATOR = shlex.split(os.environ.get("DRAVEL_RUNNER", shutil.which("wine64") or "/usr/lib/wine/wine64"))
DEADLINE = 60.0 if WINDOWS else 30.0

# The command line speaks the terminal's language; the tests quote its
# English words, so every binary they start sees an English locale whatever
# the machine's (tests of the Russian texts set their own variables).
for _variable in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
    os.environ.pop(_variable, None)
os.environ["LANG"] = "C.UTF-8"


# A path separator as the binary's records write it, on either target (a
# Windows backslash is doubled inside a quoted value).
SEP = r"[/\\]+"


def native_path(path):
    """`path` as the binary under test names it: unchanged on Linux; on
    Windows the Z: drive through which Wine shows the machine's root,
    with backslashes."""
    if not WINDOWS:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def logged_path(path):
    """`path` as it stands inside a quoted value of the binary's records:
    native_path(), with a Windows path's backslashes escaped."""
    return native_path(path).replace("\\", "\\\\")


def logged_value(path):
    """`path` as the value of a record's field: a Windows path's backslashes
    make the field quoted (the temporary paths of the tests need no quotes
    on Linux)."""
    return f'"{logged_path(path)}"' if WINDOWS else path


def native_paths_in(text, prefix):
    """`text` with every path that starts with `prefix` written as
    native_path() writes it."""
    if not WINDOWS:
        return text
    return re.sub(re.escape(prefix) + r"[^\s]*", lambda m: native_path(m.group(0)), text)


def skip_on_windows(reason):
    """Skips a test that cannot hold for the Windows build, saying why."""
    return unittest.skipIf(WINDOWS, reason)


def binary_bits(path=DRAVEL_BIN):
    """The word width of the binary under test, from its ELF class byte
    (the Windows build is 64-bit)."""
    if path.lower().endswith(".exe"):
        return 64
    with open(path, "rb") as f:
        header = f.read(5)
    if header[:4] != b"\x7fELF":
        raise AssertionError(f"{path} is not an ELF binary")
    return {1: 32, 2: 64}[header[4]]


def signals_subscribed(pid):
    """The process takes SIGINT and SIGTERM itself, its start-up's last step:
    a stop signal sent earlier would just end it."""
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & wanted == wanted
    except FileNotFoundError:
        return False
    return False


def poll(predicate, timeout=DEADLINE, interval=0.02, what="condition"):
    """Polls predicate until it returns a true value; fails after timeout."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


_PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "dravel-e2e-ports")
_held_ports = []  # lock files of the ports this process took, open until it ends


def _client_port_range():
    """The ports the kernel gives outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A TCP port of 127.0.0.1 that is free now and stays this process's.
    It lies outside the ports the kernel gives outgoing connections, so no
    client of a test running beside this one takes it before the service
    binds it, and it is held by a lock file until this process ends, so no
    other test picks it meanwhile."""
    low, high = _client_port_range()
    first, last = (10000, low - 1) if low > 12000 else (high + 1, 65535)
    os.makedirs(_PORT_LOCK_DIR, exist_ok=True)
    rng = random.SystemRandom()
    for _ in range(500):
        port = rng.randint(first, last)
        fd = os.open(os.path.join(_PORT_LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _held_ports.append(fd)
        return port
    raise AssertionError(f"no free port between {first} and {last}")


def snapshot(root):
    """Every path under root with its kind, size and modification time."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def mounts_under(root):
    """The mount points at or below `root` (from /proc/self/mountinfo),
    deepest first."""
    root = os.path.realpath(root)
    found = []
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                point = line.split()[4].replace("\\040", " ")
                if point == root or point.startswith(root + os.sep):
                    found.append(point)
    except OSError:
        return []
    return sorted(found, key=len, reverse=True)


def _ignore_stop_signals():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


# qemu-user (Debian 12's 7.2) can deadlock in the child of a fork made while
# other guest threads run: the copy hangs on a lock of the emulator's own
# before it reaches the command's exec, and the worker waiting for it hangs
# with it. No native run has this, so the emulated runs clear such copies.
_STUCK_FORK_S = 10.0


def _reap_stuck_forks(parent, reaped):
    """Kills children of `parent` that are still copies of it (they never
    reached their exec) after _STUCK_FORK_S, and appends their pids to
    `reaped`; the service sees a command killed by a signal, reports it and
    retries it like any failed command."""
    ticks = os.sysconf("SC_CLK_TCK")
    try:
        with open(f"/proc/{parent.pid}/cmdline", "rb") as f:
            own = f.read()
    except OSError:
        return
    while parent.poll() is None:
        time.sleep(1.0)
        try:
            with open("/proc/uptime") as f:
                uptime = float(f.read().split()[0])
            pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
        except OSError:
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) != parent.pid:
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read() != own:
                        continue
                if uptime - int(fields[19]) / ticks >= _STUCK_FORK_S:
                    os.kill(pid, signal.SIGKILL)
                    reaped.append(pid)
            except (OSError, ValueError, IndexError):
                continue


class Dravel:
    """One run of the binary. Standard error and output go to files in the
    working directory's parent so the process never blocks on a pipe."""

    def __init__(self, workdir, env=None, args=(), cwd=None):
        self.workdir = workdir
        self.args = list(args)
        self.cwd = cwd or workdir
        self.errpath = os.path.join(os.path.dirname(workdir), "stderr.txt")
        self.outpath = os.path.join(os.path.dirname(workdir), "stdout.txt")
        self.env = dict(os.environ, TZ=os.environ.get("TZ", "UTC"))
        if WINDOWS:
            self.env.setdefault("WINEDEBUG", "-all")
        if env:
            self.env.update(env)
        self.binary = HOOKS_BIN if any(k.startswith("DRAVEL_TEST_") for k in (env or {})) else DRAVEL_BIN
        self.proc = None
        self.reaped = []  # pids of emulator fork copies killed (see _reap_stuck_forks)

    def start(self):
        self._err = open(self.errpath, "wb")
        self._out = open(self.outpath, "wb")
        # The emulator catches every signal from its first moment, so the
        # service's own subscription cannot be seen from outside (see
        # wait_ready). Started with the stop signals ignored, a signal that
        # comes before the subscription is dropped instead of ending the
        # service, and stop() repeats it until the service ends.
        self.proc = subprocess.Popen(EMULATOR + [self.binary, *self.args], cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, env=self.env,
                                     preexec_fn=_ignore_stop_signals if EMULATOR else None)
        if EMULATOR:
            threading.Thread(target=_reap_stuck_forks, args=(self.proc, self.reaped), daemon=True).start()
        return self

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.outpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=DEADLINE, count=1):
        """Waits until standard error holds `count` matches of the regex."""
        rx = re.compile(pattern)

        def found():
            if len(rx.findall(self.stderr())) >= count:
                return True
            if self.proc.poll() is not None:
                raise AssertionError(f"dravel exited ({self.proc.returncode}) before {pattern!r}:\n{self.stderr()}")
            return False

        poll(found, timeout, what=repr(pattern))

    def skips(self, path):
        """How often a pass has skipped `path` as already handled (a debug record)."""
        return len(re.findall(r'msg="Пропускаем файл - уже перенесен ' + re.escape(logged_path(path)) + '"',
                              self.stderr()))

    def wait_settled(self, paths, count=1, timeout=120):
        """Waits until passes have skipped each path `count` times as already
        handled. A file is queued again only once its handling, statistics
        included, is over, so a stop after this loses no count."""
        rx = re.compile(r'msg="Пропускаем файл - уже перенесен (.*?)"')

        def settled():
            seen = {}
            for p in rx.findall(self.stderr()):
                seen[p] = seen.get(p, 0) + 1
            return all(seen.get(logged_path(p), 0) >= count for p in paths)

        poll(settled, timeout, interval=0.1, what=f"{len(paths)} file(s) skipped as handled")

    def wait_ready(self, timeout=DEADLINE):
        """Waits until the service has subscribed to SIGINT and SIGTERM, the
        last step of its start-up; a signal sent earlier just ends it."""
        def subscribed():
            if self.proc.poll() is not None:
                raise AssertionError(f"dravel exited ({self.proc.returncode}):\n{self.stderr()}")
            if WINDOWS:
                # dravel.exe takes console events from before its first
                # record and carries out one that came during start-up once
                # it is up; until then Wine's default treatment would end it.
                return os.path.getsize(self.errpath) > 0
            if EMULATOR:
                # The emulator's own handlers hide the service's; start()
                # and stop() make an early signal harmless instead.
                return True
            return signals_subscribed(self.proc.pid)

        poll(subscribed, timeout, what="signal subscription")

    def wait_exit(self, timeout=DEADLINE):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            # What the service said last tells where it stands; it is ended
            # so the test's clean-up does not wait on it too.
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"dravel did not exit within {timeout} s; standard error ends:\n"
                                 + self.stderr()[-4000:]) from None
        finally:
            self._close()

    def stop(self, sig=signal.SIGTERM, timeout=DEADLINE):
        if WINDOWS and sig == signal.SIGTERM:
            # Windows has no terminate signal for a console program: Wine
            # turns SIGINT into the Ctrl-C event the service stops on.
            sig = signal.SIGINT
        if self.proc and self.proc.poll() is None:
            self.wait_ready(timeout)
            self.proc.send_signal(sig)
            if EMULATOR and not WINDOWS:
                # A signal sent before the subscription was ignored: repeat
                # it until the service ends (a repeat during the shutdown
                # changes nothing). Not under Wine: the console handler is in
                # place before the first record, and Wine starts a thread
                # for each Ctrl-C, which may hang a process already ending.
                end = time.monotonic() + timeout
                while time.monotonic() < end:
                    try:
                        self.proc.wait(1.0)
                        break
                    except subprocess.TimeoutExpired:
                        self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        for f in (getattr(self, "_err", None), getattr(self, "_out", None)):
            if f and not f.closed:
                f.close()


def _yaml_native_path(m):
    """native_path() of a match in YAML text; inside a double-quoted scalar
    (an odd count of quotes before it on its line) backslashes are escaped."""
    line_start = m.string.rfind("\n", 0, m.start()) + 1
    quoted = m.string.count('"', line_start, m.start()) % 2 == 1
    path = native_path(m.group(0))
    return path.replace("\\", "\\\\") if quoted else path


class DravelTestCase(unittest.TestCase):
    """Gives each test a fresh temporary directory holding `work/` (the
    working directory) and stops any binary the test started."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dravel-e2e-")
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        self.runs = []
        # Registered first, so it runs last: after tearDown has stopped the
        # binary and after the test's own clean-ups (an unmount among them).
        self.addCleanup(self._remove_tmp)

    def tearDown(self):
        for r in self.runs:
            r.kill()

    def _remove_tmp(self):
        left = mounts_under(self.tmp)
        for point in left:
            subprocess.run(["umount", "-l", point], check=False)
        if not os.environ.get("DRAVEL_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        if left:
            raise AssertionError(f"the test left file systems mounted: {', '.join(left)}")

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, rel, content, mode=None):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, *parts):
        """The text of a file under the working directory, or None while it
        does not exist (a replaced destination is briefly absent)."""
        try:
            with open(self.path(*parts), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def journal(self):
        """The per-file journal logs/files.log so far; empty while there is none."""
        return self.read("logs", "files.log") or ""

    def native(self, *parts):
        """A path under the working directory as the binary names it."""
        return native_path(self.path(*parts))

    def config(self, text):
        """Writes fm.yaml; bumps its modification time so a reload sees it.
        For the Windows build every path under the test's directory in the
        text is written the Windows way first."""
        if WINDOWS:
            text = re.sub(re.escape(self.tmp) + r"[^\s\"',\]}]*", _yaml_native_path, text)
        p = self.write("fm.yaml", text)
        st = os.stat(p)
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000))
        return p

    def dravel(self, *args):
        """Runs the binary's command line (explain, redeliver, ...) in the working directory."""
        return subprocess.run(EMULATOR + [DRAVEL_BIN, *args], cwd=self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=DEADLINE)

    def start(self, env=None, args=(), cwd=None):
        """Starts the binary in the working directory, or with `args` from `cwd`."""
        r = Dravel(self.work, env, args, cwd).start()
        self.runs.append(r)
        return r

    def instance_work(self, name):
        """The working directory of instance `name` of several in one test:
        <tmp>/<name>/work, made on first use."""
        work = os.path.join(self.tmp, name, "work")
        os.makedirs(work, exist_ok=True)
        return work

    def start_instance_with(self, name, config_text, env=None):
        """Starts instance `name` in instance_work(name) with `config_text`
        as its fm.yaml, written as given."""
        work = self.instance_work(name)
        with open(os.path.join(work, "fm.yaml"), "w") as f:
            f.write(config_text)
        r = Dravel(work, env).start()
        self.runs.append(r)
        return r
