"""A move after other rules: it takes the file away only once every earlier
rule of its group delivered it, so a destination that is down for a while
still gets the file; `after_failed: proceed` keeps the old order."""
import os
import re
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, SOURCE_DIR, DravelTestCase, logged_value, poll

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
retry_max_interval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: partner/in
        ifexists: replace
      2:
        masks: ['*']
        mode: move
        dst_dir: archive
        ifexists: replace
{after_failed}log_max_backups: 5
"""

MKDIR_FAILED = "Ошибка создания каталога-назначения"


class RemovalOrderTest(DravelTestCase):
    def block_partner(self):
        # A file where the partner's directory should be: no directory can be
        # made under it, whoever runs the test (root included).
        return self.write("partner", "not a directory")

    def test_the_move_waits_for_the_partner_and_follows_its_delivery(self):
        self.block_partner()
        src = self.write("in/invoice.txt", "invoice 1")
        self.config(CONFIG.format(after_failed=""))
        check = self.dravel("--check")
        self.assertIn("fm.yaml:16: note: rule 2 (move) waits until rule 1 delivered the file "
                      "(after_failed: wait)", check.stdout)
        self.assertTrue(check.stdout.endswith("fm.yaml: 0 errors, 0 warnings\n"), check.stdout)

        r = self.start()
        # Three passes with the partner's directory impossible to make.
        r.wait_for(MKDIR_FAILED, count=3)
        r.wait_for(r'msg="Пропускаем файл - ждём доставки по правилу" rule=1 src='
                   + re.escape(logged_value(src)))
        self.assertTrue(os.path.exists(src), "the file stays while rule 1 owes it")
        self.assertFalse(os.path.exists(self.path("archive", "invoice.txt")))

        def explained():
            out = self.dravel("explain", "in/invoice.txt").stdout
            return out if re.search(r"(?m)^next pass rule 2: waiting for rule 1$", out) else None
        out = poll(explained, what="explain showing rule 2 waiting", interval=0.2)
        self.assertRegex(out, r"(?m)^rule 1 failures: \d+$")
        self.assertRegex(out, r"(?m)^rule 2 waiting: for an earlier rule of its group to deliver first$")

        os.remove(self.path("partner"))
        poll(lambda: os.path.exists(self.path("archive", "invoice.txt")), what="the file archived")
        self.assertEqual(self.read("partner", "in", "invoice.txt"), "invoice 1")
        self.assertEqual(self.read("archive", "invoice.txt"), "invoice 1")
        self.assertFalse(os.path.exists(src))
        # An item's records are written together once it is done.
        r.wait_for('msg="Файл перемещён"')
        log = r.stderr()
        self.assertLess(log.index('msg="Файл скопирован"'), log.index('msg="Файл перемещён"'),
                        "delivered to the partner before it was archived")
        self.assertEqual(r.stop(), 0)

    def test_proceed_moves_after_a_failed_copy_as_before(self):
        self.block_partner()
        src = self.write("in/invoice.txt", "invoice 1")
        self.config(CONFIG.format(after_failed="        after_failed: proceed\n"))
        check = self.dravel("--check")
        self.assertIn("fm.yaml:16: note: rule 2 (move) follows rule 1 even when it failed "
                      "(after_failed: proceed): a file it still owes misses its destination\n", check.stdout)
        r = self.start()
        poll(lambda: os.path.exists(self.path("archive", "invoice.txt")), what="the file archived")
        self.assertFalse(os.path.exists(src))
        r.wait_for('msg="Файл перемещён"')
        self.assertIn(MKDIR_FAILED, r.stderr())
        self.assertNotIn("ждём доставки по правилу", r.stderr())
        self.assertEqual(r.stop(), 0)

    def test_the_partner_example_checks_clean_and_notes_its_move(self):
        example = os.path.join(SOURCE_DIR, "examples", "partner.yaml")
        r = subprocess.run(EMULATOR + [DRAVEL_BIN, "--check", "--workdir", self.work, "--config", example],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, f"{example}:35: note: rule 30 (move) waits until rules 10, 20 delivered "
                                   f"the file (after_failed: wait)\n{example}: 0 errors, 0 warnings\n")
        self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest.main()
