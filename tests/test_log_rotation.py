"""The main log file of the real binary rotates by size into timestamped
backups, never splits a line, loses nothing, and keeps only as many backups
as configured."""
import os
import re
import unittest

from harness import DravelTestCase, poll

MAX = 1048576
LINE = re.compile(r'time="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" level=(debug|info|warning|error|fatal)( \S.*)?')
BACKUP = re.compile(r"dravel-(\d{4}-\d\d-\d\d)T(\d\d)-(\d\d)-(\d\d)\.\d{3}\.log")

# A group without rules logs every file it lists at debug level and does
# nothing else; with a pass a second (rescaninterval 0) thousands of files
# fill the log quickly.
CONFIG = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 0
loglevel: debug
log_filename: logs/dravel.log
log_max_size: 1
log_max_backups: {backups}
scangroups:
  - enabled: true
    src_dirs: [in]
"""


class LogRotationTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        for i in range(3000):
            self.write(f"in/file-{i:04}.txt", "x")
        self.logs = self.path("logs")

    def backups(self):
        if not os.path.isdir(self.logs):
            return []
        return sorted(n for n in os.listdir(self.logs) if BACKUP.fullmatch(n))

    def read_log(self, name):
        with open(os.path.join(self.logs, name), "rb") as f:
            return f.read().decode("utf-8")

    def test_backups_hold_whole_lines_in_order(self):
        self.config(CONFIG.format(backups=0))
        r = self.start()
        poll(lambda: len(self.backups()) >= 3, timeout=180, what="three backups")
        self.assertEqual(r.stop(), 0)

        names = self.backups()
        self.assertEqual(sorted(os.listdir(self.logs)), sorted(names + ["dravel.log", "files.log"]))
        joined = []
        for name in names:
            size = os.path.getsize(os.path.join(self.logs, name))
            self.assertLessEqual(size, MAX, name)
            # Rotated only because the next line did not fit.
            self.assertGreater(size, MAX - 4096, name)
            text = self.read_log(name)
            self.assertTrue(text.endswith("\n"), name)
            lines = text.splitlines()
            for line in lines:
                self.assertRegex(line, LINE, name)
            # The backup is named for the moment of rotation, after its last line.
            day, hh, mm, ss = BACKUP.fullmatch(name).groups()
            self.assertGreaterEqual(f"{day} {hh}:{mm}:{ss}", LINE.fullmatch(lines[-1]).group(1), name)
            joined += lines
        current = self.read_log("dravel.log").splitlines()
        for line in current:
            self.assertRegex(line, LINE)
        joined += current

        # Standard error got the same lines in the same order from the set-up
        # on. The stop may end the process between the file and standard error
        # halves of one line (they are written under the logger's mutex, so at
        # most one line is cut off that way).
        err = r.stderr().splitlines()
        start = next(i for i, l in enumerate(err) if 'msg="Уровень логирования debug"' in l)
        err = err[start:]
        self.assertLessEqual(len(joined) - len(err), 1)
        self.assertEqual(joined[:len(err)], err)
        self.assertIn('msg="Уровень логирования debug"', joined[0])

    def test_only_the_newest_backups_are_kept(self):
        self.config(CONFIG.format(backups=2))
        r = self.start()
        seen = set()

        def settled():
            now = self.backups()
            seen.update(now)
            return len(seen) >= 4 and len(now) == 2 and now

        kept = poll(settled, timeout=240, what="four rotations with two backups kept")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(kept, sorted(seen)[-2:])


if __name__ == "__main__":
    unittest.main()
