"""One service per ledger file: a second service on the same ledger stops at
once with a fatal record naming the ledger and the holder, while explain and
redeliver keep working beside the first; and a stop that cannot write the
ledger says how many records were lost and exits with a non-zero status."""
import os
import re
import subprocess
import unittest

from harness import WINDOWS, DravelTestCase, logged_path, poll, skip_on_windows

HEAD = """\
max_scan_threads: 1
# One command at a time: cmd.exe's ">>" under Wine is no atomic append.
max_copy_threads: 1
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
{extra}scangroups:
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
        exec: echo {{FILE_NAME_FULL}} >> {cmdlog}
"""


class LedgerLockTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.cmdlog = os.path.join(self.tmp, "cmd.log")
        os.makedirs(self.path("in"))

    def configure(self, extra=""):
        self.config(HEAD.format(extra=extra, cmdlog=self.cmdlog))

    def command_runs(self):
        try:
            with open(self.cmdlog) as f:
                # cmd.exe's echo keeps the quotes around a Windows name.
                return [w.strip('"') for w in f.read().split()]
        except FileNotFoundError:
            return []

    def test_second_service_on_the_same_ledger_stops_and_the_first_delivers_once(self):
        self.configure()
        first = self.start()
        first.wait_ready()
        # Past the start (a Windows build is ready for the harness earlier).
        first.wait_for(r"Сканируем каталог")
        # A second service by hand in the same working directory, as someone
        # looking at the installed one would start it.
        second = self.start()
        self.assertEqual(second.wait_exit(), 1, second.stderr())
        # Under Wine the holder is named by its Windows process id.
        holder = r"\d+" if WINDOWS else str(first.proc.pid)
        self.assertRegex(second.stderr(),
                         r'level=fatal msg="Не удалось открыть журнал доставок dravel\.db: '
                         rf'его уже использует процесс {holder} \(dravel\.db\.lock\)"')
        self.assertNotIn("Файл скопирован", second.stderr())
        self.assertIsNone(first.proc.poll(), "the first service runs on")

        # Fewer under Wine, where every command starts a cmd.exe slowly.
        names = [f"f{i:02d}.txt" for i in range(8 if WINDOWS else 30)]
        paths = [self.write(f"in/{n}", n) for n in names]
        first.wait_settled(paths)
        try:
            poll(lambda: len(self.command_runs()) >= len(names), what="every command ran")
        except AssertionError:
            self.fail(f"{self.command_runs()} ran; standard error ends:\n{first.stderr()[-3000:]}")
        # Beside the running service the commands read and write the ledger
        # without its lock.
        out = poll(lambda: (lambda r: r.stdout if r.returncode == 0 and "handled: yes" in r.stdout else None)(
            self.dravel("explain", "in/f00.txt")), what="explain of a delivered file", interval=0.2)
        self.assertIn("handled: yes", out)
        self.assertEqual(self.dravel("redeliver", "in/f00.txt").returncode, 0)
        poll(lambda: self.command_runs().count("f00.txt") == 2, what="the redelivered file's command")
        self.assertEqual(first.stop(), 0)
        self.assertEqual(sorted(self.command_runs()), sorted(names + ["f00.txt"]), "each file once")

        # The lock goes with its holder: the next start takes it, with the
        # lock file left behind.
        self.assertTrue(os.path.isfile(self.path("dravel.db.lock")))
        again = self.start()
        again.wait_settled(paths)
        self.assertEqual(again.stop(), 0)
        self.assertEqual(len(self.command_runs()), len(names) + 1, "nothing ran again")

    @skip_on_windows("signals end a Windows build only through the console")
    def test_killed_holder_leaves_the_ledger_free(self):
        self.configure()
        first = self.start()
        first.wait_ready()
        first.kill()
        second = self.start()
        second.wait_ready()
        self.assertEqual(second.stop(), 0)

    def test_memory_ledger_takes_no_lock(self):
        self.configure(extra='state_file: ""\n')
        runs = [self.start(), self.start()]
        for r in runs:
            r.wait_ready()
        for r in runs:
            self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(self.path(".lock")))


@skip_on_windows("mounts a tmpfs")
class StopWithFullLedgerDiskTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.mnt = os.path.join(self.tmp, "ledger")
        os.makedirs(self.mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.mnt]).returncode != 0:
            self.skipTest("mounting a tmpfs is not permitted here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt])
        os.makedirs(self.path("in"))

    def fill(self):
        """Fills the ledger's file system to the last byte."""
        fd = os.open(os.path.join(self.mnt, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for size in (65536, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * size)
                except OSError:
                    pass
        finally:
            os.close(fd)

    def test_stop_that_cannot_write_the_ledger_exits_non_zero(self):
        cmdlog = os.path.join(self.tmp, "cmd.log")
        ledger = os.path.join(self.mnt, "dravel.db")
        self.config(HEAD.format(extra=f"state_file: {ledger}\n", cmdlog=cmdlog))
        r = self.start()
        r.wait_ready()
        poll(lambda: os.path.exists(ledger), what="the ledger made")
        self.fill()
        n = 200
        for i in range(n):
            self.write(f"in/g{i:03d}.txt", "x" * 100 + str(i))
        poll(lambda: r.stderr().count('msg="Файл скопирован"') >= n, timeout=120, what="every file copied")
        status = r.stop()
        err = r.stderr()
        self.assertNotEqual(status, 0, err[-3000:])
        self.assertEqual(status, 3)
        m = re.search(r'level=error msg="Ошибка записи журнала доставок при остановке: [^"\n]*; '
                      r'не записано записей: (\d+), их файлы будут обработаны заново после запуска"', err)
        self.assertIsNotNone(m, err[-3000:])
        self.assertEqual(int(m.group(1)), n)


if __name__ == "__main__":
    unittest.main()
