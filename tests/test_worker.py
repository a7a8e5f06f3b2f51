"""The processing worker: rules, fingerprints, ifexists and the modes."""
import json
import os
import re
import shutil
import stat
import subprocess
import time
import unittest

from harness import DRAVEL_BIN, EMULATOR, SEP, WINDOWS, DravelTestCase, logged_path, logged_value, native_path, poll, skip_on_windows

HEAD = """\
max_scan_threads: 1
max_copy_threads: {workers}
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
"""


def rule(key, mode, dst="out", masks="['*']", extra=""):
    text = f"      {key}:\n        masks: {masks}\n        mode: {mode}\n        dst_dir: {dst}\n"
    for line in extra.splitlines():
        text += f"        {line}\n"
    return text


class WorkerTest(DravelTestCase):
    def run_config(self, rules, workers=1):
        self.config(HEAD.format(workers=workers) + "".join(rules))
        return self.start()

    def stats(self):
        with open(self.path("stat.json")) as f:
            data = json.load(f)
        return {d: v for day in (data["Dates"] or {}).values() for d, v in day.items()}

    def journal(self):
        with open(self.path("logs", "files.log"), encoding="utf-8") as f:
            return f.read()

    def test_copy_keeps_bits_and_journals(self):
        # Linux carries every permission bit; Windows only the read-only
        # attribute, which Wine shows as the absence of write bits.
        modes = {"a.sh": 0o751, "ro.txt": 0o444} if not WINDOWS else {"a.sh": 0o755, "ro.txt": 0o444}
        srcs = [self.write(f"in/{name}", "#!/bin/sh\n", mode=mode) for name, mode in modes.items()]
        r = self.run_config([rule(1, "copy", "out/%Y")])
        r.wait_for(r"Файл скопирован", count=2)
        r.wait_settled(srcs)
        self.assertEqual(r.stop(), 0)
        year = os.listdir(self.path("out"))[0]
        for (name, mode), src in zip(modes.items(), srcs):
            dst = self.path("out", year, name)
            got = stat.S_IMODE(os.stat(dst).st_mode)
            if WINDOWS:
                self.assertEqual(bool(got & stat.S_IWUSR), bool(mode & stat.S_IWUSR), name)
            else:
                self.assertEqual(got, mode, name)
            with open(dst) as f:
                self.assertEqual(f.read(), "#!/bin/sh\n")
            self.assertRegex(self.journal(), r'level=info msg="Файл скопирован" dst=' + re.escape(logged_value(dst)) +
                             " src=" + re.escape(logged_value(src)) + "\n")
        self.assertEqual(self.stats()[self.native("in")]["Count"], 2)

    def test_move_ends_rule_loop(self):
        self.write("in/m.txt", "move me")
        r = self.run_config([rule(1, "copy", "copied"), rule(2, "move", "moved"), rule(3, "copy", "never")])
        r.wait_for(r"Файл перемещён")
        r.wait_for(r"Сканируем каталог", count=3)
        self.assertEqual(r.stop(), 0)
        self.assertTrue(os.path.exists(self.path("copied", "m.txt")))
        self.assertTrue(os.path.exists(self.path("moved", "m.txt")))
        self.assertFalse(os.path.exists(self.path("in", "m.txt")))
        self.assertFalse(os.path.exists(self.path("never")))
        self.assertNotIn("Сохраняем отпечаток", r.stderr())
        self.assertIn("Файл перемещён", self.journal())
        self.assertEqual(self.stats()[self.native("in")]["Count"], 1)

    def test_rule_order_with_negative_keys(self):
        self.write("in/o.txt", "o")
        r = self.run_config([rule(10, "copy", "ten"), rule(2, "copy", "two"), rule(-1, "copy", "minus")])
        r.wait_for(r"Файл скопирован", count=3)
        self.assertEqual(r.stop(), 0)
        order = re.findall(r'msg="Файл скопирован" dst=\S+?' + SEP + r'(\w+)' + SEP + r'o\.txt', r.stderr())
        self.assertEqual(order, ["minus", "two", "ten"])

    def test_ifexists_outcomes_and_unknown_mode(self):
        for d in ("skip", "replace", "none", "weird"):
            self.write(f"{d}/f.txt", "old")
        self.write("in/f.txt", "new")
        r = self.run_config([
            rule(1, "copy", "skip", extra="ifexists: skip"),
            rule(2, "copy", "replace", extra="ifexists: replace"),
            rule(3, "copy", "none"),
            rule(4, "copy", "weird", extra="ifexists: Skip"),
            rule(5, "Copy", "mode"),
        ])
        r.wait_for(r"Неизвестный режим")
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertRegex(err, r"Файл существует\. \S+?" + SEP + "skip" + SEP + r"f\.txt ifexists=skip\. Пропускаем файл")
        self.assertRegex(err, r"Файл существует\. \S+?" + SEP + "replace" + SEP + r"f\.txt ifexists=replace\. Удаляем файл в конечном каталоге")
        self.assertRegex(err, r"Файл существует\. \S+?" + SEP + "none" + SEP + r"f\.txt Неизвестное значение ifexists=\. Пропускаем файл")
        self.assertRegex(err, r"Файл существует\. \S+?" + SEP + "weird" + SEP + r"f\.txt Неизвестное значение ifexists=Skip\. Пропускаем файл")
        self.assertIn(r'msg="Неизвестный режим Copy\n"', err)
        for d, want in (("skip", "old"), ("replace", "new"), ("none", "old"), ("weird", "old")):
            with open(self.path(d, "f.txt")) as f:
                self.assertEqual(f.read(), want, d)
        self.assertTrue(os.path.isdir(self.path("mode")), "the directory step runs before the mode")

    def test_replace_above_debug_reports_and_replaces_as_at_debug(self):
        # Above debug a replacing rule tries the name before it looks there;
        # the records, their order and what lands must be the same.
        for d in ("out", "moved"):
            self.write(f"{d}/a.txt", "old")
        self.write("blocked/a.txt/keep", "a directory where the file goes")
        src = self.write("in/a.txt", "new")
        self.config(HEAD.format(workers=1).replace("loglevel: debug", "loglevel: info") + "".join([
            rule(1, "copy", "out", extra="ifexists: replace"),
            rule(2, "copy", "blocked", extra="ifexists: replace"),
            # Moved though rule 2 fails, as its records are the point here.
            rule(3, "move", "moved", extra="ifexists: replace\nafter_failed: proceed"),
        ]))
        r = self.start()
        r.wait_for(r"Файл перемещён")
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        exists = r"Файл существует\. \S+?" + SEP + "{}" + SEP + r"a\.txt ifexists=replace\. "
        self.assertRegex(err, "(?s)msg=" + re.escape(logged_value(src)) + r"\n.*?" + exists.format("out")
                         + r"Удаляем файл в конечном каталоге.*?Файл скопирован")
        self.assertRegex(err, exists.format("blocked") + r"Файл удалить не получилось")
        self.assertRegex(err, "(?s)" + exists.format("moved") + r"Удаляем файл в конечном каталоге.*?Файл перемещён")
        self.assertEqual(err.count("Файл скопирован"), 1)
        for d, want in (("out", "new"), ("moved", "new")):
            with open(self.path(d, "a.txt")) as f:
                self.assertEqual(f.read(), want, d)
        self.assertTrue(os.path.isdir(self.path("blocked", "a.txt")))
        self.assertFalse(os.path.exists(src))

    def test_unchanged_file_skipped_until_it_changes(self):
        src = self.write("in/u.txt", "v1")
        r = self.run_config([rule(1, "copy", "out", extra="ifexists: replace")])
        r.wait_for(r"Файл скопирован")
        r.wait_for(r"Пропускаем файл - уже перенесен " + re.escape(logged_path(src)))
        # Put in place whole, so no pass sees a half-written file.
        staged = self.write("u.staged", "version 2")
        os.replace(staged, src)
        poll(lambda: self.read("out", "u.txt") == "version 2", what="new content delivered")
        r.wait_for(r"Файл скопирован", count=2)
        r.wait_settled([src], count=r.skips(src) + 1)
        self.assertEqual(r.stop(), 0)
        self.assertEqual(len(re.findall(r"Файл скопирован", r.stderr())), 2)
        self.assertEqual(self.stats()[self.native("in")]["Count"], 2)

    def test_idle_passes_read_no_file_content(self):
        for i in range(20):
            self.write(f"in/big{i}.bin", os.urandom(1 << 20))
        created = time.time()
        r = self.run_config([rule(1, "copy", "out")])
        r.wait_for(r"Файл скопирован", count=20)
        # A fingerprint younger than a second after the file's last change is
        # not trusted; wait that out, then for a pass that looks again.
        poll(lambda: time.time() > created + 1.5, what="files a second old")
        scans = len(re.findall("Сканируем каталог", r.stderr()))
        r.wait_for("Сканируем каталог", count=scans + 2)

        def rchar():
            with open(f"/proc/{r.proc.pid}/io") as f:
                return int(next(l for l in f if l.startswith("rchar:")).split()[1])

        before = rchar()
        scans = len(re.findall("Сканируем каталог", r.stderr()))
        r.wait_for("Сканируем каталог", count=scans + 3)
        self.assertLess(rchar() - before, 1 << 20, "idle passes read no file content")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(len(re.findall(r"Файл скопирован", r.stderr())), 20)

    @skip_on_windows("under Wine /proc/PID/io counts Wine's own loading, and the failing move needs Linux's path limit")
    def test_a_move_with_nothing_recorded_reads_nothing(self):
        """A successful move records no fingerprint, so it takes none: the
        64 MiB file is renamed without one byte of it read. A failed move
        still leaves the fingerprint for the rules after it."""
        size = 64 << 20
        os.truncate(self.write("in/big.bin", b""), size)
        self.write("in/small.txt", "small")
        deep = "/".join(["d" * 200] * 19) + "/" + "e" * (4090 - len(self.work) - 1 - 19 * 201)
        r = self.run_config([rule(1, "move", "out", masks="['big.bin']"),
                             rule(2, "move", deep, masks="['small.txt']"),
                             rule(3, "copy", "after", masks="['small.txt']")])
        r.wait_for(r"Файл перемещён")
        r.wait_for(r"Файл скопирован")
        r.wait_for(r'msg="Сохраняем отпечаток" hash=\w+ srcAdr=\S*small\.txt')
        with open(f"/proc/{r.proc.pid}/io") as f:
            rchar = int(next(l for l in f if l.startswith("rchar:")).split()[1])
        self.assertEqual(r.stop(), 0)
        self.assertLess(rchar, size // 16, "the move read the file")
        self.assertEqual(os.path.getsize(self.path("out", "big.bin")), size)
        self.assertFalse(os.path.exists(self.path("in", "big.bin")))
        self.assertNotIn("big.bin", "".join(re.findall(r'msg="Сохраняем отпечаток".*', r.stderr())))

    def test_a_large_copy_records_the_fingerprint_of_what_it_delivered(self):
        """A large file with nothing recorded is published while its
        fingerprint is taken alongside; what is recorded is the MD5 of the
        copy delivered, so the next pass finds it handled and copies nothing
        again."""
        import hashlib
        content = os.urandom(3 << 20) + b"tail"
        self.write("in/big.bin", content)
        self.write("in/small.txt", "small")
        r = self.run_config([rule(1, "copy", "out")], workers=2)
        want = hashlib.md5(content).hexdigest()
        r.wait_for(rf'msg="Сохраняем отпечаток" hash={want} srcAdr=\S*big\.bin')
        r.wait_for(r'msg="Сохраняем отпечаток" hash=\w+ srcAdr=\S*small\.txt')
        scans = len(re.findall("Сканируем каталог", r.stderr()))
        r.wait_for("Сканируем каталог", count=scans + 2)
        self.assertEqual(r.stop(), 0)
        with open(self.path("out", "big.bin"), "rb") as f:
            self.assertEqual(hashlib.md5(f.read()).hexdigest(), want)
        self.assertEqual(len(re.findall(r"Файл скопирован", r.stderr())), 2, "each copied once")
        self.assertEqual(len([l for l in self.journal().splitlines() if "big.bin" in l]), 1)

    def test_destination_removed_between_files_is_made_again(self):
        """Each worker takes a destination directory it saw a moment ago as
        it is; one removed since is made again and the file delivered, with
        no failure on the way."""
        r = self.run_config([rule(1, "copy", "out", masks="['c*']"),
                             rule(2, "move", "moved", masks="['m*']")])
        for prefix, dst, done in (("c", "out", "Файл скопирован"), ("m", "moved", "Файл перемещён")):
            for n in range(3):
                if n > 0:
                    shutil.rmtree(self.path(dst))
                self.write(f"in/{prefix}{n}", f"{prefix}{n}")
                r.wait_for(done, count=n + 1)
                self.assertEqual(self.read(dst, f"{prefix}{n}"), f"{prefix}{n}")
        self.assertEqual(r.stop(), 0)
        self.assertNotRegex(r.stderr(), "Ошибка (копирования|перемещения) файла")

    @skip_on_windows("the failing move needs Linux's path limit")
    def test_failed_move_does_not_end_the_loop(self):
        self.write("in/a.txt", "a")
        # The directory fits the path limit, the file inside it does not, so
        # the directory is made and the move itself fails.
        deep = "/".join(["d" * 200] * 19) + "/" + "e" * (4090 - len(self.work) - 1 - 19 * 201)
        r = self.run_config([rule(1, "move", deep), rule(2, "copy", "after")])
        r.wait_for(r"Ошибка перемещения файла")
        r.wait_for(r"Файл скопирован")
        self.assertEqual(r.stop(), 0)
        self.assertTrue(os.path.exists(self.path("in", "a.txt")))
        self.assertTrue(os.path.exists(self.path("after", "a.txt")))

    def test_group_without_rules(self):
        self.config(HEAD.format(workers=1).replace("    rules:\n", ""))
        src = self.write("in/lonely.txt", "x")
        r = self.start()
        r.wait_for(r"Проверяем файл " + re.escape(logged_path(src)), count=2)
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertNotIn("lonely.txt", "".join(l for l in r.stderr().splitlines() if "Проверяем файл" not in l and "Сканируем" not in l))

    def test_exec_placeholders_reach_the_command_unchanged(self):
        names = ["plain.txt", "with space.txt", "quote'single.txt", "dollar$HOME.txt", "back`tick`.txt",
                 "semi;rm -rf x;.txt", "-leading-dash.txt", "{FILE_PATH_FULL}.txt"]
        if WINDOWS:
            # What cmd.exe reads specially; a Windows name holds no double
            # quote. (Wine's cmd expands %PATH% even where an escape breaks
            # the name, so that one is left to Windows' own unit test.)
            names += ["a&b.txt", "a^b.txt", "50%.txt", "!x!.txt", "(p) [q].txt", "a;b,c=d.txt",
                      "x & copy nul pwned.txt"]
        else:
            names += ['quote"double.txt']
        for n in names:
            self.write(f"in/{n}", n)
        record = self.path("record")
        if WINDOWS:
            # echo shows each word as cmd.exe passed it on: in quotes, its
            # escapes taken off; copy proves the paths are whole.
            rules = [rule(1, "exec", "dst", extra='exec: "copy /b {FILE_PATH_FULL} {dst_dir} >nul"'),
                     rule(2, "exec", "dst", extra='exec: "echo {FILE_NAME_FULL}^|{FILE_ONLY_NAME}>>record"')]
        else:
            rules = [rule(1, "exec", "dst", extra=(
                "exec: \"printf '%s|%s|%s|%s\\\\n' {FILE_PATH_FULL} \\\"{FILE_NAME_FULL}\\\" "
                "'{FILE_ONLY_NAME}' {dst_dir} >> " + record + "\""))]
        r = self.run_config(rules)
        r.wait_for(r"Файл обработан командой", count=len(names) * len(rules))
        self.assertEqual(r.stop(), 0)
        with open(record, encoding="utf-8") as f:
            got = sorted(tuple(l.rstrip(" ").split("|")) for l in f.read().splitlines())
        if WINDOWS:
            want = sorted((f'"{n}"', f'"{n[:-4]}"') for n in names)
            self.assertEqual(sorted(os.listdir(self.path("dst"))), sorted(names))
            for n in names:
                self.assertEqual(self.read("dst", n), n)
            self.assertFalse(os.path.exists(self.path("pwned.txt")))
        else:
            want = sorted((self.path("in", n), n, n[:-4], self.path("dst")) for n in names)
        self.assertEqual(got, want)

    @skip_on_windows("POSIX shells nest; cmd.exe gets the same variables, checked by its unit tests")
    def test_nested_shell_takes_names_from_the_environment(self):
        # A second shell parses its text again: the placeholder's quoting is
        # for the outer shell only, while the variable stays a value.
        names = ["it's", 'say "hi"', "$HOME", "$(touch pwned)", "`touch pwned`", "a;touch pwned",
                 "a&&b|c>d", "new\nline", "-n", "back\\slash", "tab\there", "*", "'", '"',
                 "{dst_dir}", "~user", "#hash"]
        for n in names:
            self.write(f"in/{n}", "x")
        record = self.path("record")
        safe = ("exec: 'sh -c ''printf \"%s|%s\\0\" \"$DRAVEL_FILE_NAME_FULL\" \"$DRAVEL_FILE_ONLY_NAME\" "
                f">> \"$1\"'' sh {record}'")
        unsafe = f"exec: 'sh -c \"printf %s {{FILE_NAME_FULL}} >> {record}\"'"
        for text, warned in ((safe, False), (unsafe, True)):
            # Rotated logs bounded, so the command is all the check speaks of.
            self.config(HEAD.format(workers=1) + rule(1, "exec", "dst", extra=text) + "log_max_backups: 5\n")
            check = subprocess.run(EMULATOR + [DRAVEL_BIN, "--check"], cwd=self.work, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=60)
            want = ("fm.yaml:14: warning: rule 1: {FILE_NAME_FULL} stands in text that sh -c parses again, "
                    "where a file name can run code; write '...\"$DRAVEL_FILE_NAME_FULL\"...' there instead\n")
            self.assertEqual(want in check.stdout, warned, check.stdout)
            self.assertIn(f"fm.yaml: 0 errors, {int(warned)} warning", check.stdout)
        self.config(HEAD.format(workers=1) + rule(1, "exec", "dst", extra=safe))
        r = self.start()
        r.wait_for(r"Файл обработан командой", count=len(names))
        self.assertEqual(r.stop(), 0)
        with open(record, encoding="utf-8") as f:
            got = sorted(f.read().split("\0")[:-1])
        self.assertEqual(got, sorted(f"{n}|{os.path.splitext(n)[0] if '.' in n else n}" for n in names))
        self.assertFalse(os.path.exists(self.path("pwned")), "a file name ran code")

    def test_failing_command_is_reported_and_retried(self):
        self.write("in/f.txt", "x")
        command = "echo oops>&2 & exit 3" if WINDOWS else "echo oops >&2; exit 3"
        r = self.run_config([rule(1, "exec", "dst", extra=f'exec: "{command}"')])
        # One error record per failed run (each names "exit 3" twice).
        r.wait_for(r'msg="Ошибка выполнения команды', count=2)
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertIn("oops", err)
        self.assertNotIn("Файл обработан командой", err)
        self.assertNotIn(self.native("in"), self.stats())

    def test_many_files_delivered_once_with_four_workers(self):
        for i in range(1500):
            self.write(f"in/f{i:04}.dat", f"content {i}")
        r = self.run_config([rule(1, "copy", "out")], workers=4)
        poll(lambda: os.path.isdir(self.path("out")) and len(os.listdir(self.path("out"))) == 1500,
             timeout=120, what="1500 files delivered")
        r.wait_settled([self.path("in", f"f{i:04}.dat") for i in range(1500)])
        self.assertEqual(r.stop(), 0)
        copied = re.findall(r'msg="Файл скопирован"', r.stderr())
        self.assertEqual(len(copied), 1500)
        self.assertEqual(self.stats()[self.native("in")]["Count"], 1500)
        with open(self.path("out", "f0042.dat")) as f:
            self.assertEqual(f.read(), "content 42")


if __name__ == "__main__":
    unittest.main()
