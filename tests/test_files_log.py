"""The transfer journal, files.log, holds every completed delivery: copies
and moves as always, and commands too, each with its source."""
import re
import unittest

from harness import DravelTestCase, logged_value, poll

CONFIG = """\
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1: {masks: ['*'], mode: copy, dst_dir: out, ifexists: skip}
      2: {masks: ['*'], mode: exec, exec: "exit 0"}
      3: {masks: ['*.bad'], mode: exec, exec: "exit 3"}
"""


class FilesLogTest(DravelTestCase):
    def test_commands_are_journalled_beside_copies(self):
        self.config(CONFIG)
        src = self.write("in/a.txt", "a")
        self.write("in/b.bad", "b")
        r = self.start()
        poll(lambda: self.journal().count('msg="Файл обработан командой"') >= 2, what="the commands journalled")
        journal = self.journal()
        self.assertRegex(journal, r'(?m)^time="[^"]+" level=info msg="Файл обработан командой" ex="exit 0" src='
                         + re.escape(logged_value(src)) + "$")
        self.assertIn('msg="Файл скопирован"', journal)
        self.assertNotIn("exit 3", journal, "a failed command is no delivery")
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
