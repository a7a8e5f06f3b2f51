"""Scanning: what gets queued, in which order, and how reloads take effect."""
import datetime
import os
import re
import unittest

from harness import SEP, WINDOWS, DravelTestCase, poll


HEAD = """\
max_scan_threads: 2
max_copy_threads: 1
rescaninterval: 0
loglevel: debug
log_filename: logs/dravel.log
"""


def copy_group(src, dst="out", extra=""):
    return f"""\
  - enabled: true
    src_dirs: [{src}]
{extra}    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: {dst}
"""


class ScanTest(DravelTestCase):
    def checked(self, r):
        """Paths in "Проверяем файл" records, in log order."""
        return re.findall(r'msg="Проверяем файл (.*?)"', r.stderr())

    def test_queue_order_and_only_regular_files(self):
        self.config(HEAD + "rescaninterval: 1\nscangroups:\n" + copy_group("in"))
        for name in ["b.txt", "a.txt", "C.txt", "_x"]:
            self.write(f"in/{name}", name)
        os.makedirs(self.path("in", "sub"))
        self.write("in/sub/deep.txt", "deep")
        never = ["sub", "deep.txt"]
        if not WINDOWS:  # Wine shows a link as the file it points to, and no FIFOs
            os.symlink(self.path("in", "a.txt"), self.path("in", "link.txt"))
            os.mkfifo(self.path("in", "pipe"))
            never += ["link.txt", "pipe"]
        r = self.start()
        r.wait_for(r"Файл скопирован", count=4)
        self.assertEqual(r.stop(), 0)
        names = [re.split(SEP, p)[-1] for p in self.checked(r)]
        self.assertEqual(names[:4], ["C.txt", "_x", "a.txt", "b.txt"])
        err = r.stderr()
        for name in never:
            self.assertNotRegex(err, r"(/|\\\\| )" + re.escape(name) + r'["\s]')
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["C.txt", "_x", "a.txt", "b.txt"])

    def test_exclusions_are_never_queued_or_logged(self):
        self.config(HEAD + "excludemasks: ['*.TMP']\nscangroups:\n"
                    + copy_group("in", extra="    excludemasks: ['~*']\n"))
        for name in ["keep.txt", "x.tmp", "~lock"]:
            self.write(f"in/{name}", name)
        r = self.start()
        r.wait_for(r"Файл скопирован")
        r.wait_for(r"Сканируем каталог", count=5)
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertNotIn("x.tmp", err)
        self.assertNotIn("~lock", err)
        self.assertEqual(os.listdir(self.path("out")), ["keep.txt"])

    def test_missing_and_odd_source_directories(self):
        self.write("plain", "I am a file")
        today = datetime.datetime.utcnow()
        self.config(HEAD + "scangroups:\n"
                    + copy_group("created/%Y%m%d", extra="    create_src: true\n")
                    + copy_group("absent")
                    + copy_group("plain"))
        r = self.start()
        r.wait_for(r"Создаём каталог\(и\) источник:  (/|Z:)")
        r.wait_for(r"Каталог источник не существует .*" + SEP + r"absent\. СreateSrc = false\. Пропускаем каталог",
                   count=2)
        r.wait_for(r"Не удалось прочитать список файлов в каталоге .*" + SEP + "plain")
        self.assertEqual(r.stop(), 0)
        made = os.listdir(self.path("created"))
        self.assertEqual(len(made), 1)
        # Either side of a midnight that may fall inside the test.
        self.assertIn(made[0], {today.strftime("%Y%m%d"),
                                (today + datetime.timedelta(days=1)).strftime("%Y%m%d")})
        self.assertIn("\u0421reateSrc", r.stderr(), "the C of СreateSrc is Cyrillic")

    def test_two_groups_sharing_a_directory_handle_each_file_once(self):
        self.config(HEAD.replace("max_copy_threads: 1", "max_copy_threads: 4")
                    + "scangroups:\n" + copy_group("in", "out1") + copy_group("in", "out2"))
        for i in range(50):
            self.write(f"in/f{i:02}.txt", str(i))
        r = self.start()
        # Which group takes a file is a race; either may take all of them.
        def delivered():
            return sum(len(os.listdir(self.path(d))) for d in ("out1", "out2") if os.path.isdir(self.path(d)))
        poll(lambda: delivered() >= 50, what="all files delivered")
        r.wait_for(r"Сканируем каталог", count=20)
        self.assertEqual(r.stop(), 0)
        copied = re.findall(r'msg="Файл скопирован" dst=\S+ src=(\S+)', r.stderr())
        self.assertEqual(len(copied), 50, "each file is handled by one group, once")
        self.assertEqual(len(set(copied)), 50)

    def test_reloads(self):
        self.config(HEAD + "rescaninterval: 1\nexcludemasks: ['*.tmp']\nscangroups:\n" + copy_group("a", "outa"))
        self.write("a/1.txt", "1")
        r = self.start()
        r.wait_for(r"Файл скопирован")

        # A reload that adds a group and drops the top-level mask: the new
        # group works, the start-up mask still excludes.
        self.write("b/2.txt", "2")
        self.write("b/skip.tmp", "t")
        self.config(HEAD + "rescaninterval: 1\nscangroups:\n" + copy_group("a", "outa") + copy_group("b", "outb"))
        r.wait_for(r"Перезагружаем конфигурационный файл")
        r.wait_for(r"Файл скопирован", count=2)
        self.assertTrue(os.path.exists(self.path("outb", "2.txt")))

        # An invalid file is reported once; the old groups keep working.
        self.config("scangroups: [\n")
        r.wait_for(r"readconfig:")
        passes = len(re.findall("Сканируем каталог", r.stderr()))
        r.wait_for(r"Сканируем каталог", count=passes + 6)
        self.assertEqual(len(re.findall(r"readconfig:", r.stderr())), 1)
        self.write("a/3.txt", "3")
        r.wait_for(r"Файл скопирован", count=3)

        # A deleted file is reported at every pass.
        os.remove(self.path("fm.yaml"))
        r.wait_for(r"readconfig:", count=4)
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(self.path("outb", "skip.tmp")))
        self.assertNotIn("skip.tmp", r.stderr())


if __name__ == "__main__":
    unittest.main()
