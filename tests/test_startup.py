"""Start-up and shutdown of the real binary."""
import json
import os
import signal
import unittest

from harness import DravelTestCase, skip_on_windows

BASE = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
"""


class StartupTest(DravelTestCase):
    def test_missing_config_is_fatal(self):
        r = self.start()
        self.assertEqual(r.wait_exit(), 1)
        err = r.stderr()
        fatal = [l for l in err.splitlines() if "fatal" in l.lower() or "FATA" in l]
        self.assertEqual(len(fatal), 1, err)
        self.assertIn("Не удалось загрузить fm.yaml", fatal[0])
        self.assertFalse(os.path.exists(self.path("files.log")))
        self.assertFalse(os.path.exists(self.path("logs")))

    def test_bad_files_are_fatal_and_name_the_line(self):
        cases = [
            ("type error", BASE + "scangroups:\n  - enabled: \"yes\"\n", r"line 7: cannot unmarshal !!str `yes`"),
            ("syntax error", BASE + "scangroups:\n  - enabled: [yes\n", r"yaml: line \d+: "),
            ("int type error", BASE + "max_copy_threads: \"4\"\n", r"line 6: cannot unmarshal !!str `4`"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.config(text)
                r = self.start()
                self.assertEqual(r.wait_exit(), 1)
                self.assertRegex(r.stderr(), r"Не удалось загрузить fm\.yaml: " + r".*" + expected.replace("`", "`"))
                self.assertFalse(os.path.exists(self.path("logs")), "nothing starts")

    def test_unknown_level_is_fatal_after_journal(self):
        self.config(BASE.replace("loglevel: info", "loglevel: verbose"))
        r = self.start()
        self.assertEqual(r.wait_exit(), 1)
        self.assertIn("Неизвестный уровень лога, verbose", r.stderr())
        self.assertTrue(os.path.exists(self.path("logs", "files.log")))

    @skip_on_windows("a stop is a console control event there, which Wine gives only to a process with a console of its own; the harness gives none")
    def test_clean_stop_by_either_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                self.config(BASE)
                r = self.start()
                r.wait_for(r"Версия: Build 49 by Zorvek\. Собрано 2019-09-27")
                r.wait_for(r"Уровень логирования info")
                self.assertEqual(r.stop(sig), 0)
                err = r.stderr()
                self.assertIn(r'level=error msg="CTRL-C: Завершаю работу.\n"', err)
                with open(self.path("logs", "dravel.log"), encoding="utf-8") as f:
                    self.assertIn("CTRL-C: Завершаю работу.", f.read())
                with open(self.path("stat.json")) as f:
                    json.load(f)

    @skip_on_windows("a stop is a console control event there, which Wine gives only to a process with a console of its own; the harness gives none")
    def test_error_level_hides_version_but_not_stop(self):
        self.config(BASE.replace("loglevel: info", "loglevel: ERROR"))
        r = self.start()
        # Nothing at info is written; wait until the service is up by its log
        # file staying absent and the journal existing, then stop it.
        from harness import poll
        poll(lambda: os.path.exists(self.path("logs", "files.log")), what="journal")
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertNotIn("Версия", err)
        self.assertIn("CTRL-C: Завершаю работу.", err)

    def test_thread_counts_below_one_become_one(self):
        self.config(BASE.replace("max_copy_threads: 1", "max_copy_threads: 0")
                    + "scangroups:\n  - enabled: true\n    src_dirs: [in]\n    rules:\n      1:\n        masks: ['*']\n        mode: copy\n        dst_dir: out\n")
        self.write("in/a.txt", "a")
        r = self.start()
        r.wait_for(r"max_copy_threads")
        r.wait_for(r"Файл скопирован")
        self.assertEqual(r.stop(), 0)
        with open(self.path("out", "a.txt")) as f:
            self.assertEqual(f.read(), "a")


if __name__ == "__main__":
    unittest.main()
