"""A throw-away PostgreSQL server for the fleet tests and the benchmark.

The cluster lives in a temporary directory, listens on a free TCP port of
127.0.0.1 and on a unix socket inside that directory, and is removed by
stop(). initdb and postgres refuse to run as root, so as root the fixture
runs them as the unprivileged `nobody` (setpriv), the directory owned by it.

The service connects as the role `dravel` with a password over TCP
(scram-sha-256); the fixture itself connects as the superuser over the
socket without one.
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DravelTestCase, free_port, poll  # noqa: E402

PG_BIN = os.environ.get("DRAVEL_PG_BIN", "/usr/lib/postgresql/15/bin")
PSQL = shutil.which("psql") or os.path.join(PG_BIN, "psql")
RUN_AS = "nobody"
PASSWORD = "fleet-s3cret"


def unavailable_reason():
    """Why no server can be started here, or None."""
    for tool in ("initdb", "pg_ctl", "postgres"):
        if not os.path.exists(os.path.join(PG_BIN, tool)):
            return f"missing PostgreSQL server tool {tool} in {PG_BIN} (package postgresql)"
    if not os.path.exists(PSQL):
        return "missing psql (package postgresql-client)"
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        return "missing setpriv to run the server unprivileged"
    return None


def start_module_server():
    """The server of a test module, stopped by its tearDownModule; skips the
    module where no server can run here."""
    reason = unavailable_reason()
    if reason:
        raise unittest.SkipTest(reason)
    return PgServer().start()


class PgServer:
    def __init__(self, fsync=False):
        # Tests run without fsync; a benchmark asks for it, as a real
        # server runs.
        self.fsync = fsync
        self.dir = tempfile.mkdtemp(prefix="dravel-pg-")
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        self.log = os.path.join(self.dir, "server.log")
        self.port = free_port()
        self.running = False
        os.makedirs(self.sock)
        if os.geteuid() == 0:
            pw = pwd.getpwnam(RUN_AS)
            self._prefix = ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--clear-groups"]
            os.chmod(self.dir, 0o755)
            for d in (self.dir, self.sock):
                os.chown(d, pw.pw_uid, pw.pw_gid)
        else:
            self._prefix = []

    def _run(self, argv, **kw):
        env = dict(os.environ, LC_ALL="C", TZ="UTC")
        env.pop("PGPASSWORD", None)
        return subprocess.run(self._prefix + argv, check=True, capture_output=True, env=env, cwd=self.dir, **kw)

    def start(self):
        self._run([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-U", "postgres", "--auth-local=trust",
                   "--auth-host=scram-sha-256", "--encoding=UTF8", "--no-sync"])
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write(f"listen_addresses = '127.0.0.1'\nport = {self.port}\n"
                    f"unix_socket_directories = '{self.sock}'\nfsync = {'on' if self.fsync else 'off'}\n"
                    "max_connections = 60\nshared_buffers = 32MB\n")
        self.resume()
        self.sql(f"CREATE ROLE dravel LOGIN PASSWORD '{PASSWORD}'")
        self.sql("CREATE DATABASE dravel OWNER dravel")
        return self

    def resume(self):
        """Starts the server again on the same port (after halt)."""
        self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", self.log, "-w", "-t", "60", "start"])
        self.running = True

    def halt(self):
        """Stops the server, cutting every connection (fast shutdown)."""
        self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "-t", "60", "stop"])
        self.running = False

    def stop(self):
        if self.running:
            try:
                self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop"])
            except subprocess.CalledProcessError:
                pass
            self.running = False
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, password=True):
        """The service's connection URI."""
        secret = f":{PASSWORD}" if password else ""
        return f"postgresql://dravel{secret}@127.0.0.1:{self.port}/dravel?connect_timeout=5"

    def database_url(self, db, password=True):
        """The service's connection URI for database `db`."""
        return self.url(password).replace("/dravel?", f"/{db}?")

    def fresh_database(self, test, prefix):
        """A database of `test`'s own, named `prefix` and the test's name,
        dropped once the test is done (after its instances stopped); returns
        (name, the service's URI for it)."""
        db = prefix + test.id().rsplit(".", 1)[-1][:40]
        self.sql(f"DROP DATABASE IF EXISTS {db}")
        self.sql(f"CREATE DATABASE {db} OWNER dravel")
        test.addCleanup(self.sql, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
        return db, self.database_url(db)

    def sql(self, query, db="postgres"):
        """Runs `query` as the superuser; returns the rows as lists of text."""
        out = self._run([PSQL, "-X", "-q", "-A", "-t", "-F", "\t", "-h", self.sock, "-p", str(self.port),
                         "-U", "postgres", "-d", db, "-v", "ON_ERROR_STOP=1", "-c", query]).stdout.decode()
        return [line.split("\t") for line in out.splitlines() if line]

    def ledger(self, query):
        return self.sql(query, db="dravel")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class FleetCase(DravelTestCase):
    """Instances sharing one PostgreSQL ledger: a server for the class's
    tests (`server`, skipping them where none can run here), a database of
    each test's own (`db`, its URI `url`), the one source and destination
    directory they share (`src`, `dst`), and a port per instance name that
    stays its own across restarts (`ports`)."""

    DB_PREFIX = "fleet_"
    server = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = start_module_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.db, self.url = self.server.fresh_database(self, self.DB_PREFIX)
        self.src = os.path.join(self.tmp, "shared", "in")
        self.dst = os.path.join(self.tmp, "shared", "out")
        os.makedirs(self.src)
        self.ports = {}

if __name__ == "__main__":
    # Manual use: start a server and print its URI until Enter is pressed.
    with PgServer() as s:
        print(s.url(), flush=True)
        poll(lambda: sys.stdin.readline() is not None, what="enter")
