"""A ledger file damaged under the running service (truncated, replaced by
something else) is noticed, reported once, and written anew from the records
the service holds; /healthz names the ledger until it is whole again, and a
restart afterwards repeats no work."""
import os
import re
import sqlite3
import subprocess

from harness import DravelTestCase, poll
from test_metrics import answers, get, samples
from test_http import free_port

CONFIG = """\
{extra}max_scan_threads: 1
max_copy_threads: 4
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: out
        ifexists: replace
      2:
        masks: ['*']
        mode: exec
        dst_dir: out
        exec: echo {{FILE_NAME_FULL}} >> {tmp}/cmd.log
"""

DAMAGE = r'level=error msg="ledger [^"\n]*dravel\.db: the file is damaged'


class LedgerDamageBase(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.config(CONFIG.format(port=self.port, tmp=self.tmp, extra=""))

    def command_runs(self):
        try:
            with open(os.path.join(self.tmp, "cmd.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def committed(self, ledger=None):
        try:
            with sqlite3.connect(f"file:{ledger or self.path('dravel.db')}?mode=ro", uri=True, timeout=5) as db:
                return db.execute("SELECT count(*) FROM files").fetchone()[0]
        except sqlite3.Error:
            return 0

    def metric(self, name):
        return samples(get(self.port, "/metrics")[2])[(name, frozenset())]

    def health(self):
        return answers(self.port, "/healthz") or (0, "", "")

    def deliver(self, names):
        total = len(self.command_runs()) + len(names)
        for name in names:
            self.write(f"in/{name}", name)
        poll(lambda: len(self.command_runs()) >= total, timeout=180, what=f"{total} commands")

    def restart_runs_nothing(self, r, expected, env=None):
        """Stops `r`, starts again and waits until passes skip the first and
        the last files as handled: no command runs again."""
        self.assertEqual(r.stop(), 0)
        r = self.start(env=env)
        ends = sorted(expected)
        r.wait_settled([self.path("in", ends[0]), self.path("in", ends[-1])])
        poll(lambda: self.health()[0] == 200, what="healthy after the restart")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(sorted(self.command_runs()), sorted(expected), "each command ran once")



class LedgerDamageTest(LedgerDamageBase):
    def test_a_truncated_ledger_is_written_anew_and_a_restart_repeats_nothing(self):
        first = [f"a{i:04d}.txt" for i in range(1200)]
        r = self.start()
        self.deliver(first)
        poll(lambda: self.committed() == 1200, what="every record committed")

        os.truncate(self.path("dravel.db"), 0)
        r.wait_for(DAMAGE)
        later = [f"b{i:03d}.txt" for i in range(100)]
        self.deliver(later)
        poll(lambda: self.committed() == 1300, what="every record in the file written anew")
        self.assertEqual(self.health()[0], 200, self.health())
        self.assertEqual(len(re.findall(DAMAGE, r.stderr())), 1, r.stderr()[-3000:])
        self.assertNotIn("malformed", r.stderr())
        self.assertEqual(self.metric("dravel_ledger_rewrites_total"), 1)
        self.assertEqual(self.metric("dravel_ledger_whole"), 1)
        self.restart_runs_nothing(r, first + later)

    def test_healthz_names_the_ledger_until_it_is_whole_again(self):
        names = [f"c{i:03d}.txt" for i in range(50)]
        r = self.start()
        self.deliver(names)
        poll(lambda: self.committed() == 50, what="every record committed")
        poll(lambda: self.health()[0] == 200, what="healthy")

        # Something that is no ledger put in its place: never written over,
        # so the ledger stays missing until it goes.
        foreign = self.path("dravel.db.other")
        with open(foreign, "w") as f:
            f.write("not a database\n" * 100)
        os.replace(foreign, self.path("dravel.db"))
        status, _, reason = poll(lambda: self.health()[0] == 503 and self.health(), what="503 while damaged")
        self.assertIn("dravel.db", reason)
        self.assertIn("ledger", reason)
        self.assertEqual(self.metric("dravel_ledger_whole"), 0)
        # Still delivering meanwhile; the records wait in memory.
        self.deliver(["d.txt"])
        self.assertEqual(self.health()[0], 503)

        os.remove(self.path("dravel.db"))
        poll(lambda: self.health()[0] == 200, what="healthy once written anew")
        poll(lambda: self.committed() == 51, what="every record in the new file")
        self.assertEqual(self.metric("dravel_ledger_rewrites_total"), 1)
        self.restart_runs_nothing(r, names + ["d.txt"])


class LockedDirectoryTest(LedgerDamageBase):
    """The ledger truncated in a directory where nothing can be created or
    removed meanwhile: it cannot be written anew until that passes, and
    /healthz says so."""

    def setUp(self):
        super().setUp()
        self.mnt = os.path.join(self.tmp, "ledger")
        os.makedirs(self.mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", self.mnt]).returncode != 0:
            self.skipTest("mounting a tmpfs is not permitted here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt])
        self.ledger = os.path.join(self.mnt, "dravel.db")
        self.config(CONFIG.format(port=self.port, tmp=self.tmp, extra=f"state_file: {self.ledger}\n"))

    def lock(self, on):
        if subprocess.run(["chattr", "+i" if on else "-i", self.mnt], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("chattr cannot make a tmpfs directory immutable here")
        if on:
            self.addCleanup(subprocess.run, ["chattr", "-i", self.mnt])

    def test_a_truncated_ledger_is_unhealthy_until_it_can_be_written_anew(self):
        stall = os.path.join(self.tmp, "stall")
        env = {"DRAVEL_TEST_STALL_FILE": stall}
        names = [f"e{i:03d}.txt" for i in range(300)]
        r = self.start(env=env)
        self.deliver(names)
        poll(lambda: self.committed(self.ledger) == 300, what="every record committed")

        # No pass looks at the ledger between the truncation and the lock.
        with open(stall, "w"):
            pass
        poll(lambda: "no pass ended" in self.health()[2], what="passes held")
        os.truncate(self.ledger, 0)
        self.lock(True)
        os.remove(stall)
        status, _, reason = poll(lambda: "ledger" in self.health()[2] and self.health(), what="503 naming the ledger")
        self.assertEqual(status, 503)
        self.assertIn(self.ledger, reason)
        self.assertEqual(self.metric("dravel_ledger_whole"), 0)

        self.lock(False)
        poll(lambda: self.health()[0] == 200, what="healthy once written anew")
        self.assertEqual(self.committed(self.ledger), 300)
        self.assertEqual(self.metric("dravel_ledger_rewrites_total"), 1)
        self.assertEqual(len(re.findall(DAMAGE, r.stderr())), 1, r.stderr()[-3000:])
        self.restart_runs_nothing(r, names, env=env)
