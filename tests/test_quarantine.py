"""Quarantine: a file whose rule keeps failing is set aside after
`quarantine_after` failures into `quarantine_dir/<date>/` with a reason
file, said once at error level, counted on /metrics, and shown by explain;
put back into its source directory, it is new again."""
import os
import re
import subprocess
import time
import unittest

from harness import WINDOWS, DravelTestCase, free_port, poll
from test_metrics import metric

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
retry_max_interval: 1
loglevel: debug
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
scangroups:
  - enabled: true
    src_dirs: [in]
    quarantine_dir: quarantine
    quarantine_after: 3
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: out
        ifexists: replace
      2:
        masks: ['*']
        mode: exec
        exec: "{command}"
log_max_backups: 5
"""


class QuarantineTest(DravelTestCase):
    def test_a_command_that_always_fails_lands_in_quarantine_with_its_reason(self):
        runs = os.path.join(self.tmp, "runs")
        # Fails while the flag file exists, counting its runs.
        flag = self.write("failing", "yes")
        if WINDOWS:
            command = f"echo run >> {runs} & if exist {flag} (exit 1) else (exit 0)"
        else:
            command = f"echo run >> {runs}; test ! -e {flag}"
        port = free_port()
        src = self.write("in/report.csv", "a,b\n")
        self.config(CONFIG.format(port=port, command=command))
        check = self.dravel("--check")
        self.assertEqual(check.stdout, "fm.yaml: 0 errors, 0 warnings\n")
        r = self.start()
        day = time.strftime("%Y-%m-%d")
        kept = self.path("quarantine", day, "report.csv")
        poll(lambda: not os.path.exists(src), what="the file set aside")
        self.assertEqual(self.read("quarantine", day, "report.csv"), "a,b\n")
        with open(runs) as f:
            self.assertEqual(len(f.read().split()), 3, "tried quarantine_after times")
        reason = self.read("quarantine", day, "report.csv.reason")
        self.assertIn(f"source: {self.native('in', 'report.csv')}\n", reason)
        self.assertIn(f"rule 1 (copy to out): delivered to {self.native('out', 'report.csv')}\n", reason)
        self.assertRegex(reason, r"(?m)^rule 2 \(exec echo run .*\): failed 3 times; last error: "
                                 r"Ошибка выполнения команды .+")
        poll(lambda: metric(port, "dravel_quarantined_total") == 1, what="the count on /metrics")
        r.wait_for(r'level=error msg="Файл перенесён в карантин')
        log = r.stderr()
        self.assertEqual(len(re.findall(r'level=error msg="Файл перенесён в карантин', log)), 1,
                         "reported once")

        pattern = rf"(?m)^quarantined: set aside from {re.escape(self.native('in', 'report.csv'))} "

        def explained():
            # The service commits its ledger in batches.
            out = self.dravel("explain", os.path.join("quarantine", day, "report.csv")).stdout
            return out if re.search(pattern, out) else None
        out = poll(explained, what="explain showing the file quarantined", interval=0.2)
        self.assertRegex(out, r"(?m)^rule 2 failures: 3$")

        # Mended and put back: it is new, and delivered.
        os.remove(flag)
        os.replace(kept, src)
        poll(lambda: self.runs_of(runs) == 4, what="the command run for the file put back")
        r.wait_settled([src])
        self.assertTrue(os.path.exists(src))
        self.assertEqual(self.runs_of(runs), 4)
        self.assertEqual(metric(port, "dravel_quarantined_total"), 1)
        self.assertEqual(r.stop(), 0)

    def test_a_quarantine_on_another_file_system_gets_a_checked_copy(self):
        mnt = self.path("quarantine")
        os.makedirs(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", mnt]).returncode != 0:
            self.skipTest("mounting a tmpfs is not permitted here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        port = free_port()
        src = self.write("in/big.bin", os.urandom(3 << 20))
        with open(src, "rb") as f:
            content = f.read()
        text = CONFIG.format(port=port, command="false").replace("quarantine_after: 3", "quarantine_after: 1")
        self.config(text)
        r = self.start()
        kept = os.path.join(mnt, time.strftime("%Y-%m-%d"), "big.bin")
        poll(lambda: not os.path.exists(src), what="the file set aside")
        self.assertTrue(os.path.exists(kept))
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertIn("rule 2 (exec false): failed 1 time; last error: ",
                      self.read("quarantine", time.strftime("%Y-%m-%d"), "big.bin.reason"))
        self.assertEqual(r.stop(), 0)

    def runs_of(self, runs):
        with open(runs) as f:
            return len(f.read().split())


if __name__ == "__main__":
    unittest.main()
