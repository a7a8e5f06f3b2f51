"""A private OpenSSH server on 127.0.0.1 for SFTP tests and benchmarks.

Each server gets its own directory with an sshd_config, a freshly generated
ed25519 host key, a pid file, a log file, a known_hosts file naming the key as
"[127.0.0.1]:PORT", and a throw-away user with a random password whose home is
inside the directory. Creating the user needs root; callers skip otherwise.
The user also logs in with any key added by add_authorized_key (or written to
HOME/.ssh/authorized_keys). sshd logs at debug level: "Accepted <method>"
marks each login, so a test can count the sessions a client opened.

From Python:
    srv = SshServer(sftp=True).start()
    ... srv.port, srv.user, srv.password, srv.known_hosts, srv.home ...
    srv.stop()

From a shell or a C++ test:
    sshd_fixture.py start --dir DIR [--no-sftp] [--owner-pid PID]
        starts the server in the background and writes DIR/server.env with
        lines KEY=VALUE (PORT USER PASSWORD KNOWN_HOSTS HOME LOG HOST_KEY PID);
        with --owner-pid a watcher stops the server once that process is gone,
        so a crashed test leaves no user behind.
    sshd_fixture.py stop --dir DIR
    sshd_fixture.py halt|resume|kill-sessions --dir DIR
        stops the server with every connection it serves, starts it again on
        the same port, or ends only the connections.
    --sftp-deny: requests the SFTP server refuses (internal-sftp -P, e.g.
    posix-rename), to test clients on servers without them.
"""
import argparse
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import free_port, poll  # noqa: E402  (also run as a script by the benchmarks)

SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = shutil.which("ssh-keygen") or "/usr/bin/ssh-keygen"
DEADLINE = 30.0


def unavailable_reason():
    """Why no server can be started here, or None."""
    if os.geteuid() != 0:
        return "the SSH test server needs root (it creates a test user)"
    for tool in (SSHD, SSH_KEYGEN, shutil.which("useradd"), shutil.which("chpasswd")):
        if not tool or not os.path.exists(tool):
            return f"missing tool for the SSH test server: {tool}"
    return None


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie is gone for our purposes.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _retry(cmd, **kw):
    """useradd/userdel/chpasswd fail while another one holds the passwd lock."""
    end = time.monotonic() + DEADLINE
    while True:
        r = subprocess.run(cmd, capture_output=True, text=True, **kw)
        if r.returncode == 0 or time.monotonic() > end or "lock" not in (r.stderr or "").lower():
            return r
        time.sleep(0.2)


def generate_public_key(directory, name, key_type="ed25519", passphrase="", key_format=None):
    """A new key pair in `directory` (private key `name`, public key
    `name`.pub); returns the public key as 'TYPE AAAA...'. `key_format` PEM
    writes the private key in the older PEM form instead of OpenSSH's own."""
    path = os.path.join(directory, name)
    cmd = [SSH_KEYGEN, "-q", "-t", key_type, "-N", passphrase, "-C", "", "-f", path]
    if key_format:
        cmd += ["-m", key_format]
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return " ".join(f.read().split()[:2])


def start_module_server(**kw):
    """The server of a test module, stopped by its owner or once this process
    is gone; skips the module where no server can run."""
    reason = unavailable_reason()
    if reason:
        raise unittest.SkipTest(reason)
    return SshServer(**kw).start(owner_pid=os.getpid())


def config_head(copy_threads=2):
    """The start of an fm.yaml whose one group takes in/ and whose rules
    follow (sftp_rule_yaml), logging at debug level to logs/dravel.log."""
    return f"""\
max_scan_threads: 1
max_copy_threads: {copy_threads}
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
"""


def sftp_rule_yaml(server, number, folder, dst="out", **keys):
    """Rule `number` of a group's `rules` mapping in fm.yaml: uploads every
    file to the prefix `folder` on `server`. `keys` are further keys of its
    SFTP block: texts are quoted, anything else written as YAML."""
    lines = [f"      {number}:", "        masks: ['*']", "        mode: SFTP", f"        dst_dir: {dst}",
             "        SFTP:", "          ip_server: 127.0.0.1", f"          port: {server.port}",
             f"          login: {server.user}", f"          folder: '{folder}'",
             f"          known_hosts: '{server.known_hosts}'"]
    for k, v in keys.items():
        lines.append(f"          {k}: '{v}'" if isinstance(v, str) else f"          {k}: {str(v).lower()}")
    return "\n".join(lines) + "\n"


class SshAgent:
    """A private ssh-agent on a socket of its own; stopped by stop()."""

    def __init__(self, directory):
        self.sock = os.path.join(directory, f"agent-{secrets.token_hex(4)}.sock")
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", self.sock], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        poll(lambda: os.path.exists(self.sock), DEADLINE, what="ssh-agent to listen")

    def add(self, key_path):
        subprocess.run(["ssh-add", "-q", key_path], check=True, env=dict(os.environ, SSH_AUTH_SOCK=self.sock),
                       stdin=subprocess.DEVNULL, capture_output=True)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None


class SshServer:
    def __init__(self, directory=None, sftp=True, sftp_deny="", extra_config=()):
        self.own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="dravel-sshd-")
        self.sftp = sftp
        self.sftp_deny = sftp_deny
        self.extra_config = list(extra_config)  # further sshd_config lines
        self.host = "127.0.0.1"
        self.user = "drvsftp" + secrets.token_hex(4)
        self.password = "Pw-" + secrets.token_urlsafe(18)
        self.home = os.path.join(self.dir, "home")
        self.log_path = os.path.join(self.dir, "sshd.log")
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        self.port = None
        self.pid = None
        self.host_key = None
        self.proc = None
        self.user_created = False

    # -- life cycle --------------------------------------------------------

    def start(self, owner_pid=None):
        reason = unavailable_reason()
        if reason:
            raise RuntimeError(reason)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)  # the test user must reach its home
        try:
            self._create_user()
            self.host_key = generate_public_key(self.dir, "ssh_host_ed25519_key")
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation directory
            for _ in range(10):
                self.port = free_port()
                self._write_config()
                if self._launch():
                    break
            else:
                raise RuntimeError(f"sshd did not start; log:\n{self.server_log()}")
            self.write_known_hosts(self.known_hosts)
            self._write_env()
            if owner_pid:
                _spawn_detached([sys.executable, os.path.abspath(__file__), "watch", "--dir", self.dir,
                                 "--owner-pid", str(owner_pid)])
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        self.halt()
        if self.user_created:
            _remove_user(self.user)
            self.user_created = False
        env = os.path.join(self.dir, "server.env")
        if os.path.exists(env):
            os.remove(env)
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def halt(self):
        """Stops the server and every connection it serves; the user, keys
        and port stay for resume()."""
        if self.pid:
            _stop_pid(self.pid)
            self.pid = None
        if self.proc:
            self.proc.wait()
            self.proc = None
        _kill_sessions_of(self.user)

    def resume(self):
        """Starts a halted server again on the same port."""
        if not self._launch():
            raise RuntimeError(f"sshd did not start again; log:\n{self.server_log()}")
        self._write_env()
        return self

    # -- helpers for tests -------------------------------------------------

    def add_authorized_key(self, public_key, options=""):
        """Lets the user log in with `public_key` ('TYPE AAAA...')."""
        ssh_dir = os.path.join(self.home, ".ssh")
        os.makedirs(ssh_dir, mode=0o755, exist_ok=True)
        with open(os.path.join(ssh_dir, "authorized_keys"), "a") as f:
            f.write((options + " " if options else "") + public_key + "\n")

    def logins(self):
        """The logins sshd accepted so far."""
        return len(re.findall(r"^Accepted \S+ for ", self.server_log(), re.M))

    def server_log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def known_hosts_line(self, key=None):
        return f"[{self.host}]:{self.port} {key or self.host_key}\n"

    def write_known_hosts(self, path, key=None):
        """A known_hosts file naming `key` (default: the server's real key)."""
        with open(path, "w") as f:
            f.write(self.known_hosts_line(key))
        return path

    def user_ids(self):
        pw = pwd.getpwnam(self.user)
        return pw.pw_uid, pw.pw_gid

    # -- internals ---------------------------------------------------------

    def _create_user(self):
        r = _retry(["useradd", "--home-dir", self.home, "--no-create-home", "--shell", "/usr/sbin/nologin",
                    "--user-group", self.user])
        if r.returncode != 0:
            raise RuntimeError(f"useradd {self.user}: {r.stderr.strip()}")
        self.user_created = True
        os.makedirs(self.home, mode=0o755, exist_ok=True)
        uid, gid = self.user_ids()
        os.chown(self.home, uid, gid)
        r = _retry(["chpasswd"], input=f"{self.user}:{self.password}\n")
        if r.returncode != 0:
            raise RuntimeError(f"chpasswd {self.user}: {r.stderr.strip()}")

    def _write_config(self):
        lines = [
            f"Port {self.port}",
            "ListenAddress 127.0.0.1",
            f"HostKey {self.dir}/ssh_host_ed25519_key",
            f"PidFile {self.dir}/sshd.pid",
            "UsePAM no",
            "PasswordAuthentication yes",
            "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes",
            f"AuthorizedKeysFile {self.home}/.ssh/authorized_keys",
            "PermitRootLogin no",
            f"AllowUsers {self.user}",
            "StrictModes no",
            "UseDNS no",
            "MaxStartups 100:30:200",
            "MaxSessions 100",
            # debug1 logs every authentication request, which the tests read.
            "LogLevel DEBUG",
        ]
        lines += self.extra_config
        if self.sftp:
            lines.append("Subsystem sftp internal-sftp" + (f" -P {self.sftp_deny}" if self.sftp_deny else ""))
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def _launch(self):
        """Starts sshd; true once it greets on its port, false if it exited."""
        self.proc = subprocess.Popen([SSHD, "-D", "-f", os.path.join(self.dir, "sshd_config"), "-E", self.log_path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.pid = self.proc.pid

        def greeted():
            if self.proc.poll() is not None:
                return "exited"
            try:
                with socket.create_connection((self.host, self.port), timeout=5) as s:
                    return "up" if s.recv(64).startswith(b"SSH-2.0-") else None
            except OSError:
                return None

        if poll(greeted, DEADLINE, what="sshd to listen") == "up":
            return True
        self.proc.wait()
        self.proc = None
        self.pid = None
        return False

    def _write_env(self):
        values = {"PORT": self.port, "USER": self.user, "PASSWORD": self.password, "KNOWN_HOSTS": self.known_hosts,
                  "HOME": self.home, "LOG": self.log_path, "HOST_KEY": self.host_key, "PID": self.pid,
                  "DIR": self.dir}
        tmp = os.path.join(self.dir, "server.env.tmp")
        with open(tmp, "w") as f:
            for k, v in values.items():
                f.write(f"{k}={v}\n")
        os.rename(tmp, os.path.join(self.dir, "server.env"))


def _spawn_detached(argv):
    """Starts argv as an orphan in a session of its own, so it outlives us
    and is nobody's child to wait for."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                fd = os.open(os.devnull, os.O_RDWR)
                for target in (0, 1, 2):
                    os.dup2(fd, target)
                os.execv(argv[0], argv)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)


def _resume_detached(directory, env):
    """Starts the sshd of `directory` again as nobody's child; its pid once
    it greets, or None."""
    log = env["LOG"]
    _spawn_detached([SSHD, "-D", "-f", os.path.join(directory, "sshd_config"), "-E", log])

    def greeted():
        try:
            with socket.create_connection(("127.0.0.1", int(env["PORT"])), timeout=5) as sock:
                return sock.recv(64).startswith(b"SSH-2.0-")
        except OSError:
            return False

    poll(greeted, DEADLINE, what="sshd to listen again")
    with open(os.path.join(directory, "sshd.pid")) as f:
        return int(f.read().split()[0])


def _stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        poll(lambda: not _alive(pid), DEADLINE, what=f"sshd {pid} to stop")
    except RuntimeError:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def _kill_sessions_of(user):
    """Ends the session processes of the test user (children of our sshd),
    one by one; their privileged halves then exit with them."""
    try:
        uid = pwd.getpwnam(user).pw_uid
    except KeyError:
        return
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}").st_uid == uid:
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


def _remove_user(user):
    _kill_sessions_of(user)  # or userdel refuses
    _retry(["userdel", "--force", user])


def _read_env(directory):
    values = {}
    with open(os.path.join(directory, "server.env")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            values[k] = v
    return values


def _stop_dir(directory):
    try:
        env = _read_env(directory)
    except FileNotFoundError:
        return
    _stop_pid(int(env["PID"]))
    _remove_user(env["USER"])
    try:
        os.remove(os.path.join(directory, "server.env"))
    except FileNotFoundError:
        pass  # the watcher and the owner may both stop it


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["start", "stop", "watch", "check", "halt", "resume", "kill-sessions"])
    ap.add_argument("--dir")
    ap.add_argument("--no-sftp", action="store_true")
    ap.add_argument("--sftp-deny", default="")
    ap.add_argument("--owner-pid", type=int)
    args = ap.parse_args(argv)
    if args.command == "check":
        reason = unavailable_reason()
        if reason:
            print(reason)
            return 77
        return 0
    if not args.dir:
        ap.error("--dir is required")
    if args.command == "start":
        reason = unavailable_reason()
        if reason:
            print(reason, file=sys.stderr)
            return 77
        srv = SshServer(directory=os.path.abspath(args.dir), sftp=not args.no_sftp,
                        sftp_deny=args.sftp_deny)
        try:
            srv.start(owner_pid=args.owner_pid)
        except Exception as e:  # noqa: BLE001 - reported to the calling script
            print(f"sshd_fixture: {e}", file=sys.stderr)
            return 1
        srv.proc = None  # leave it running after we exit
        with open(os.path.join(srv.dir, "server.env")) as f:
            sys.stdout.write(f.read())
        return 0
    if args.command == "stop":
        _stop_dir(os.path.abspath(args.dir))
        return 0
    if args.command in ("halt", "resume", "kill-sessions"):
        directory = os.path.abspath(args.dir)
        env = _read_env(directory)
        if args.command == "halt":
            _stop_pid(int(env["PID"]))
        if args.command != "resume":
            _kill_sessions_of(env["USER"])
            return 0
        pid = _resume_detached(directory, env)
        if pid is None:
            print("sshd did not start again", file=sys.stderr)
            return 1
        env["PID"] = str(pid)
        tmp = os.path.join(directory, "server.env.tmp")
        with open(tmp, "w") as f:
            for k, v in env.items():
                f.write(f"{k}={v}\n")
        os.rename(tmp, os.path.join(directory, "server.env"))
        return 0
    if args.command == "watch":
        directory = os.path.abspath(args.dir)
        env_path = os.path.join(directory, "server.env")
        while os.path.exists(env_path) and _alive(args.owner_pid):
            time.sleep(0.5)
        _stop_dir(directory)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
