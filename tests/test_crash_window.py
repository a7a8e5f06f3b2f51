"""What a kill -9 repeats: the ledger commits as soon as its writer is free,
so a restart re-delivers at most the workers' files in flight and about one
commit's batch; a command that was running is run again with a warning, or
held for an operator."""
import os
import re
import signal
import time
import unittest

from harness import DEADLINE, DravelTestCase, logged_value, poll

WORKERS = 4
# The ledger's bound of uncommitted paths (LedgerOpenOptions::commitWindowPaths).
WINDOW_PATHS = 256

HEAD = """\
max_scan_threads: 1
max_copy_threads: {workers}
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [{src}]
    rules:
      1:
        masks: ['*']
        mode: {mode}
        dst_dir: {dst}
{extra}"""

RERUN_WARNING = "Команда прервана остановкой службы и выполняется снова: возможно, дважды"
HOLD_WARNING = "Команда прервана остановкой службы и ждёт оператора (dravel redeliver)"


class CrashWindowTest(DravelTestCase):
    def copies(self):
        return self.journal().count('msg="Файл скопирован"')

    def runs_in(self, cmdlog):
        try:
            with open(cmdlog) as f:
                return f.read().split().count("run")
        except FileNotFoundError:
            return 0

    def test_a_kill_repeats_no_more_than_the_work_in_flight_and_one_batch(self):
        n = 2000
        # In flight: a file per worker; uncommitted: the batch being written
        # and the one gathering, each at most the window (plus a file per
        # worker that queued its change before it waited).
        bound = WORKERS + 2 * (WINDOW_PATHS + WORKERS)
        found = []
        for fraction in (0.1, 0.3, 0.8):
            with self.subTest(fraction=fraction):
                tag = f"{int(fraction * 100)}"
                src, dst = f"in{tag}", f"out{tag}"
                names = [f"k{i:04d}.dat" for i in range(n)]
                for name in names:
                    self.write(f"{src}/{name}", name * 200)
                for f in ("dravel.db", "dravel.db-wal", "dravel.db-shm", "logs/files.log"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                # replace: a repeated copy is made and journaled again, not
                # skipped as an existing destination.
                self.config(HEAD.format(workers=WORKERS, src=src, dst=dst, mode="copy",
                                        extra="        ifexists: replace\n"))
                r = self.start()
                want = int(n * fraction)
                deadline = time.monotonic() + DEADLINE
                while self.copies() < want:
                    self.assertLess(time.monotonic(), deadline, "journal never reached the kill point")
                    self.assertIsNone(r.proc.poll(), r.stderr()[-2000:])
                    time.sleep(0.002)
                r.proc.send_signal(signal.SIGKILL)
                r.wait_exit()
                first = self.copies()
                self.assertLess(first, n, "killed before the end")
                r = self.start()
                delivered = lambda: len([x for x in os.listdir(self.path(dst)) if not x.startswith(".")])
                poll(lambda: delivered() == n, timeout=180, what="every file delivered")
                r.wait_settled([self.path(src, names[0]), self.path(src, names[-1])], timeout=120)
                self.assertEqual(r.stop(), 0)
                again = self.copies() - n
                for name in (names[0], names[n // 2], names[-1]):
                    self.assertEqual(self.read(dst, name), name * 200)
                found.append(f"kill at {first} of {n} copies: {again} delivered again")
                self.assertGreaterEqual(again, 0)
                self.assertLessEqual(again, bound, f"killed after {first} copies")
        print("\n" + "; ".join(found) + f" (bound {bound})", flush=True)

    def test_a_command_interrupted_by_a_kill_is_rerun_with_a_warning_or_held(self):
        cases = [
            # exec_after_crash, runs after the restart, warning
            (None, 2, RERUN_WARNING),
            ("rerun", 2, RERUN_WARNING),
            ("hold", 1, HOLD_WARNING),
        ]
        for policy, runs, warning in cases:
            with self.subTest(policy=policy):
                tag = policy or "default"
                src = self.write(f"in-{tag}/a.txt", "alpha")
                cmdlog = os.path.join(self.tmp, f"cmd-{tag}.log")
                marker = os.path.join(self.tmp, f"go-{tag}")
                # The first run waits for a marker file that never comes
                # before the kill; later runs find it and end at once.
                command = (f"echo run >> {cmdlog} && while [ ! -e {marker} ]; do sleep 0.05; done")
                extra = f"        exec: {command}\n"
                if policy:
                    extra += f"        exec_after_crash: {policy}\n"
                self.config(HEAD.format(workers=1, src=f"in-{tag}", dst="out", mode="exec", extra=extra))
                runs_of = lambda: self.runs_in(cmdlog)
                r = self.start()
                poll(lambda: runs_of() == 1, what="the command started")
                r.proc.send_signal(signal.SIGKILL)
                r.wait_exit()
                with open(marker, "w"):
                    pass
                r = self.start()
                r.wait_for(re.escape(f'msg="{warning}"') + r".*src=" + re.escape(logged_value(src)))
                if runs == 2:
                    poll(lambda: runs_of() == 2, what="the command run again")
                    r.wait_for(r'msg="Файл обработан командой"')
                # Later passes leave the file be: one warning, no third run.
                r.wait_for(r"Сканируем каталог", count=r.stderr().count("Сканируем каталог") + 2)
                self.assertEqual(runs_of(), runs)
                self.assertEqual(r.stderr().count(warning), 1)
                if policy == "hold":
                    out = self.dravel("explain", src).stdout
                    self.assertRegex(out, r"(?m)^rule 1 held: its command, started .* runs again only after "
                                          r"dravel redeliver$")
                    got = self.dravel("redeliver", src)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    poll(lambda: runs_of() == 2, what="the held command released")
                    r.wait_for(r'msg="Файл обработан командой"')
                    self.assertNotIn(" held:", self.dravel("explain", src).stdout)
                self.assertEqual(r.stop(), 0)
                self.assertNotIn("rule 1 command:", self.dravel("explain", src).stdout)


if __name__ == "__main__":
    unittest.main()
