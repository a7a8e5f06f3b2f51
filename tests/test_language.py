"""The language of the service's texts: Russian as written by default,
English from the message catalog with `language: en`, whatever the locale."""
import http.client
import os
import re
import shutil
import unittest

from harness import SOURCE_DIR, DravelTestCase, free_port, poll, skip_on_windows

CYRILLIC = re.compile("[\u0400-\u04ff]")

GROUPS = """\
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*.txt']
        mode: copy
        dst_dir: out
      2:
        masks: ['*.txt']
        mode: copy
        dst_dir: blocked/sub
      3:
        masks: ['*.txt']
        mode: exec
        dst_dir: out
        exec: "exit 3"
"""


def head(port, language=""):
    return f"""\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
enable_http: true
listen: 127.0.0.1:{port}
{language}"""


@skip_on_windows("the Windows build has no message catalogs")
class LanguageTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        # A file where a destination's directory would go: that rule fails.
        self.write("blocked", "not a directory")
        self.write("in/a.txt", "a")

    def page(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request("GET", "/")
            return c.getresponse().read().decode("utf-8")
        finally:
            c.close()

    def logs(self, r):
        text = self.read("logs", "dravel.log") + r.stderr()
        if os.path.exists(self.path("logs", "files.log")):
            text += self.read("logs", "files.log")
        return text

    def test_english_texts_have_no_russian_in_log_journal_or_page(self):
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "stat.en.tmpl"), self.path("stat.tmpl"))
        self.config(head(self.port, "language: en\n") + GROUPS)
        # A locale that names no language: the catalog is found all the same.
        r = self.start(env={"LANG": "C", "LC_ALL": "C"})
        r.wait_for(r"The file is copied")
        r.wait_for(r"Error creating the destination directory")
        r.wait_for(r"Command failed")
        poll(lambda: "Handled today" in self.page(), what="the page")
        page = self.page()
        self.assertEqual(r.stop(), 0)
        text = self.logs(r)
        for phrase in ["Scanning the directory", "Version: ", "The file is copied", "CTRL-C: shutting down."]:
            self.assertIn(phrase, text)
        self.assertIsNone(CYRILLIC.search(text), CYRILLIC.findall(text)[:20])
        self.assertIn("Error creating the destination directory", page)
        self.assertIsNone(CYRILLIC.search(page), CYRILLIC.findall(page)[:20])

    def test_russian_by_default_and_a_reload_changes_the_language(self):
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "stat.tmpl"), self.path("stat.tmpl"))
        self.config(head(self.port) + GROUPS)
        r = self.start()
        r.wait_for(r"Файл скопирован")
        r.wait_for(r"Ошибка выполнения команды")
        self.assertNotIn("The file is copied", self.logs(r))
        self.config(head(self.port, "language: en\n") + GROUPS)
        r.wait_for(r"Scanning the directory")
        self.config(head(self.port, "language: ru\n") + GROUPS)
        seen = len(re.findall("Сканируем каталог", self.logs(r)))
        r.wait_for(r"Сканируем каталог", count=seen + 1)
        self.assertEqual(r.stop(), 0)

    def test_an_unknown_language_is_refused_at_check_and_start(self):
        self.config(head(self.port, "language: fr\n") + GROUPS)
        check = self.dravel("--check")
        self.assertNotEqual(check.returncode, 0)
        self.assertRegex(check.stdout + check.stderr, r'language "fr" is not ru or en')
        r = self.start()
        self.assertEqual(r.wait_exit(), 1)
        self.assertIn("Неизвестный язык, fr", r.stderr())


if __name__ == "__main__":
    unittest.main()
