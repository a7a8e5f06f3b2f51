"""The delivery ledger: deliveries survive restarts, a failed rule stays owed
while its siblings succeeded, failures back off, and the ledger file is never
silently replaced."""
import json
import os
import re
import signal
import sqlite3
import subprocess
import unittest

from harness import DravelTestCase, poll

HEAD = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: {level}
log_filename: logs/dravel.log
{extra}scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
"""


def rule(key, mode, dst, extra=""):
    text = f"      {key}:\n        masks: ['*']\n        mode: {mode}\n        dst_dir: {dst}\n"
    for line in extra.splitlines():
        text += f"        {line}\n"
    return text


class LedgerTest(DravelTestCase):
    def configure(self, rules, level="debug", extra=""):
        self.config(HEAD.format(level=level, extra=extra) + "".join(rules))

    def stat_count(self):
        with open(self.path("stat.json")) as f:
            data = json.load(f)
        return sum(v["Count"] for day in (data["Dates"] or {}).values() for v in day.values())

    def command_runs(self):
        try:
            with open(os.path.join(self.tmp, "cmd.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def committed(self):
        """Records the ledger file holds now (read while the service runs)."""
        try:
            with sqlite3.connect(f"file:{self.path('dravel.db')}?mode=ro", uri=True, timeout=5) as db:
                return db.execute("SELECT count(*) FROM files").fetchone()[0]
        except sqlite3.Error:
            return 0

    def journal_lines(self, what):
        try:
            with open(self.path("logs", "files.log"), encoding="utf-8") as f:
                return f.read().count(f'msg="{what}"')
        except FileNotFoundError:
            return 0

    def copy_and_exec_rules(self):
        return [rule(1, "copy", "out", "ifexists: replace"),
                rule(2, "exec", "out", f"exec: echo {{FILE_NAME_FULL}} >> {self.tmp}/cmd.log")]

    def test_restarts_do_not_redo_work(self):
        paths = [self.write(f"in/f{i:03d}.txt", f"file {i}\n") for i in range(200)]
        self.configure(self.copy_and_exec_rules())
        for start in range(4):
            r = self.start()
            # Every file seen as handled once more than before this start.
            r.wait_settled(paths, count=1, timeout=180)
            # A settled copy does not mean a settled command: one whose fork
            # was reaped waits for its retry.
            poll(lambda: len(self.command_runs()) >= 200, timeout=180, what=f"200 commands after start {start + 1}")
            self.assertEqual(r.stop(), 0)
            self.assertEqual(len(self.command_runs()), 200, f"after start {start + 1}")
        self.assertEqual(sorted(self.command_runs()), sorted(os.path.basename(p) for p in paths))
        # A command the emulator's fork left hanging was killed, failed and
        # retried: a handling of its own, and counted.
        self.assertEqual(self.stat_count(), 200 + sum(len(r.reaped) for r in self.runs))
        self.assertTrue(os.path.isfile(self.path("dravel.db")))

    def test_memory_only_ledger_redoes_work_after_a_restart(self):
        self.write("in/a.txt", "a")
        self.configure(self.copy_and_exec_rules(), extra='state_file: ""\n')
        for _ in range(2):
            r = self.start()
            r.wait_settled([self.path("in", "a.txt")])
            self.assertEqual(r.stop(), 0)
        self.assertEqual(self.command_runs(), ["a.txt", "a.txt"])
        self.assertFalse(os.path.exists(self.path("dravel.db")))

    def test_kill_during_delivery_loses_nothing(self):
        n = 2000
        names = [f"k{i:04d}.dat" for i in range(n)]
        for name in names:
            self.write(f"in/{name}", name * 20)
        # replace: what the last unwritten batch copied is copied again, and
        # counted, rather than skipped as an existing destination. The
        # command paces the delivery (a few milliseconds a file), so the kill
        # comes while it runs however fast the copies are.
        self.configure([rule(1, "copy", "out", "ifexists: replace"),
                        rule(2, "exec", "out", "exec: sleep 0.005")])
        r = self.start()
        poll(lambda: self.committed() >= n // 4, timeout=120, what="a quarter committed to the ledger")
        committed = self.committed()
        r.proc.send_signal(signal.SIGKILL)
        r.wait_exit()
        first = self.journal_lines("Файл скопирован")
        self.assertLess(first, n, "killed before the end")
        r = self.start()
        delivered = lambda: len([x for x in os.listdir(self.path("out")) if not x.startswith(".")])
        try:
            poll(lambda: delivered() == n, timeout=180, what="every file delivered")
        except AssertionError:
            self.fail(f"{delivered()} of {n} delivered, journal {self.journal_lines('Файл скопирован')}:\n"
                      + r.stderr()[-3000:])
        # Later passes find every file recorded: nothing more is delivered.
        r.wait_settled([self.path("in", names[0]), self.path("in", names[-1])], timeout=120)
        self.assertEqual(r.stop(), 0)
        duplicates = self.journal_lines("Файл скопирован") - n
        for name in names:
            with open(self.path("out", name)) as f:
                self.assertEqual(f.read(), name * 20)
        # Only what was not yet committed when the service died is delivered
        # again.
        print(f"\nkill -9 after {first} deliveries, {committed} or more committed: "
              f"{duplicates} delivered again", flush=True)
        self.assertLessEqual(duplicates, first - committed)

    def test_failed_rule_stays_owed_while_a_sibling_succeeded(self):
        src = self.write("in/s.txt", "sibling")
        # A file where rule 1's destination directory should be: it cannot
        # be created until the file goes.
        self.write("blocked", "not a directory")
        self.configure([rule(1, "move", "blocked/sub"), rule(2, "copy", "copied")],
                       extra="retry_max_interval: 2\n")
        r = self.start()
        r.wait_for(r"Файл скопирован")
        r.wait_for(r"Ошибка создания каталога-назначения " + re.escape(src), count=2, timeout=60)
        self.assertNotIn("Пропускаем файл - уже перенесен " + src + '"\n', r.stderr().split("Файл скопирован")[0])
        os.unlink(self.path("blocked"))
        poll(lambda: os.path.exists(self.path("blocked", "sub", "s.txt")), timeout=60, what="owed move done")
        r.wait_for(r"Сканируем каталог", count=r.stderr().count("Сканируем каталог") + 2)
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertEqual(err.count('msg="Файл скопирован"'), 1)
        self.assertEqual(err.count('msg="Файл перемещён"'), 1)
        self.assertIn("Пропускаем файл - повтор позже", err)
        self.assertFalse(os.path.exists(src))
        self.assertEqual(self.stat_count(), 2, "one count per handling")

    def test_a_ledger_that_is_not_ours_stops_the_start(self):
        cases = {
            "text": b"this is not a database\n" * 100,
            "truncated sqlite": b"SQLite format 3\x00" + b"\x00" * 50,
        }
        for name, content in cases.items():
            with self.subTest(name):
                self.write("dravel.db", content)
                self.configure([rule(1, "copy", "out")])
                r = self.start()
                self.assertEqual(r.wait_exit(), 1)
                self.assertRegex(r.stderr(), r'level=fatal msg="[^"\n]*dravel\.db')
                with open(self.path("dravel.db"), "rb") as f:
                    self.assertEqual(f.read(), content, "never replaced")


class FullDestinationTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.mnt = os.path.join(self.tmp, "full")
        os.makedirs(self.mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", self.mnt]).returncode != 0:
            self.skipTest("mounting a tmpfs is not permitted here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt])

    def test_pending_files_wait_and_are_delivered_once_space_returns(self):
        blob = os.urandom(1024 * 1024)
        for i in range(61):
            self.write(f"in/b{i:02d}.bin", blob + bytes([i]))
        self.config(HEAD.format(level="info", extra="retry_max_interval: 4\n")
                    + rule(1, "copy", self.mnt))
        r = self.start()
        r.wait_for(r"Ошибка копирования файла")
        # Several passes with the destination full.
        r.wait_for(r"Назначение недоступно", count=3, timeout=60)
        errors_while_full = r.stderr().count("Ошибка копирования файла")
        subprocess.run(["mount", "-o", "remount,size=200m", self.mnt], check=True)
        poll(lambda: len([n for n in os.listdir(self.mnt) if not n.startswith(".")]) == 61, timeout=120,
             what="all delivered")
        poll(lambda: r.stderr().count('msg="Файл скопирован"') >= 61, what="journal")
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertEqual(err.count('msg="Файл скопирован"'), 61, "each file delivered once")
        # One failure per attempt on the destination, not one per file and pass.
        self.assertLessEqual(errors_while_full, 10, err[-2000:])


if __name__ == "__main__":
    unittest.main()
