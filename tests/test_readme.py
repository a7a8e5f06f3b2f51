"""The README as a newcomer meets it: short enough to read, and its first
configuration checks clean and delivers a file."""
import os
import re
import subprocess
import time
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, SOURCE_DIR, DravelTestCase, poll, skip_on_windows


def readme():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        return f.read()


class ReadmeTest(DravelTestCase):
    def test_short_and_pointing_at_pages_that_exist(self):
        text = readme()
        self.assertLess(len(text.splitlines()), 250)
        for page in re.findall(r"\]\((docs/[^)]+\.md)\)", text):
            self.assertTrue(os.path.isfile(os.path.join(SOURCE_DIR, page)), page)

    @skip_on_windows("the example's paths are POSIX ones")
    def test_the_first_configuration_checks_clean_and_copies(self):
        yaml = re.search(r"```yaml\n(.*?)```", readme(), re.S).group(1)
        # Its /srv directories, under the test's own.
        self.config(yaml.replace("/srv/", self.tmp + "/srv/"))
        r = subprocess.run(EMULATOR + [DRAVEL_BIN, "--check"], cwd=self.work, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "fm.yaml: 0 errors, 0 warnings\n", ""))
        run = self.start()
        run.wait_for(r'msg="Версия: ')
        poll(lambda: os.path.isdir(os.path.join(self.tmp, "srv", "in")), what="the source directory made")
        with open(os.path.join(self.tmp, "srv", "in", "a.txt"), "w") as f:
            f.write("a")
        day = time.strftime("%Y-%m-%d")
        poll(lambda: os.path.isfile(os.path.join(self.tmp, "srv", "archive", day, "a.txt"))
             or os.path.isfile(os.path.join(self.tmp, "srv", "archive", time.strftime("%Y-%m-%d"), "a.txt")),
             what="the copy in the day's directory")
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    unittest.main()
