"""The command line of the real binary: options, --check, SIGHUP and reloads."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import DEADLINE, DRAVEL_BIN, EMULATOR, SOURCE_DIR, DravelTestCase, poll, native_paths_in, skip_on_windows, snapshot

COPY_RULE = """\
rescaninterval: {interval}
max_scan_threads: 1
max_copy_threads: 1
loglevel: info
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    rules:
      1:
        masks: ["*"]
        mode: copy
        dst_dir: {dst}
        ifexists: replace
"""


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(dravel VERSION (\S+)", f.read()).group(1)


class CliTestCase(DravelTestCase):
    def run_dravel(self, *args, cwd=None):
        return subprocess.run(EMULATOR + [DRAVEL_BIN, *args], cwd=cwd or self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=DEADLINE)

    def copied_by_new_rule(self, new_dst, old_dst):
        """Proves a reload took effect once its record is seen. A pass that
        began before the reload may still take a file by the old rule; a
        file written after that one was handled can only go by the new."""
        self.write("in/c.txt", "c")
        poll(lambda: "c" in (self.read(new_dst, "c.txt"), self.read(old_dst, "c.txt")), what="c.txt copied")
        if self.read(new_dst, "c.txt") != "c":
            self.write("in/d.txt", "d")
            poll(lambda: self.read(new_dst, "d.txt") == "d", what=f"a copy into {new_dst} after the reload")

    def service_dir(self):
        """A working directory the service would act on at once: fm.yaml and
        a file waiting in the source directory."""
        self.config(COPY_RULE.format(interval=1, dst="out"))
        self.write("in/a.txt", "a")


class OptionTest(CliTestCase):
    def test_informational_options_touch_nothing(self):
        self.service_dir()
        before = snapshot(self.tmp)
        cases = [
            (["--help"], r"^dravel distributes files.*\nUsage: dravel \[OPTIONS\]"),
            (["-h"], r"--check.*\n.*--version.*\n.*--config FILE.*\n.*--workdir DIR"),
            (["--version"], r"^dravel \d+\.\d+\.\d+ \(commit \S+, built \d{4}-\d\d-\d\d\)\n"),
            (["-V"], r"^dravel \d+\.\d+\.\d+ \(commit \S+, built \d{4}-\d\d-\d\d\)\n"),
            (["explain", "--help"], r"^Usage: .*explain \[OPTIONS\] PATH"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                r = self.run_dravel(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, re.compile(pattern, re.S | re.M))
                self.assertEqual(r.stderr, "")
        self.assertEqual(snapshot(self.tmp), before, "no file made, changed or moved")
        help_text = self.run_dravel("--help").stdout
        self.assertRegex(help_text, r"\n\s+explain\s+print what the delivery ledger holds")
        self.assertRegex(help_text, r"\n\s+redeliver\s+make the next pass handle a source file again")

    def test_help_offers_the_platforms_own_stop_and_reload(self):
        help_text = self.run_dravel("--help").stdout
        # Windows has no signals: its service commands and `reload` stand in.
        offered = {"SIGHUP": not harness.WINDOWS, "SIGTERM": not harness.WINDOWS,
                   "Ctrl-C": harness.WINDOWS, "dravel reload": harness.WINDOWS}
        for text, present in offered.items():
            with self.subTest(text=text):
                self.assertEqual(text in help_text, present, help_text)
        commands = {"service": r"\n\s+service\s+register, remove, start or stop the Windows service",
                    "reload": r"\n\s+reload\s+make the dravel running with this --workdir"}
        for name, pattern in commands.items():
            with self.subTest(command=name):
                self.assertEqual(re.search(pattern, help_text) is not None, harness.WINDOWS, help_text)

    @skip_on_windows("the Windows service commands are tried in test_windows_installer")
    def test_service_commands_exist_on_windows_only(self):
        for args in (["service", "install"], ["reload"]):
            with self.subTest(args=args):
                r = self.run_dravel(*args)
                self.assertEqual(r.returncode, 2, r.stderr)

    def test_version_names_the_real_build(self):
        r = self.run_dravel("--version")
        self.assertEqual(r.returncode, 0)
        first, second = r.stdout.splitlines()
        m = re.fullmatch(rf"dravel {re.escape(project_version())} \(commit (\S+), built (\d{{4}}-\d\d-\d\d)\)", first)
        self.assertIsNotNone(m, first)
        # The fixed identity the start-up record shows stays, after the project's own.
        self.assertEqual(second, "start-up record: Версия: Build 49 by Zorvek. Собрано 2019-09-27")
        git = shutil.which("git")
        head = subprocess.run([git, "-C", SOURCE_DIR, "rev-parse", "--short=12", "HEAD"],
                              capture_output=True, text=True) if git else None
        if head is None or head.returncode != 0:
            self.assertEqual(m.group(1), "unknown")
        else:
            self.assertRegex(m.group(1), "^" + head.stdout.strip() + "(-modified)?$")

    def test_bad_command_lines_exit_2_with_usage(self):
        self.service_dir()
        before = snapshot(self.tmp)
        cases = [
            ["--bogus"],
            ["--config"],
            ["--config", ""],
            ["--workdir", ""],
            ["stray"],
            ["--check", "explain", "x"],
            ["explain"],
            ["explain", "x", "--rule", "1"],
            ["redeliver", "x", "--rule", "one"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_dravel(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, r"^dravel: .+\n\n(.|\n)*Usage: dravel \[OPTIONS\]")
                self.assertEqual(r.stdout, "")
        self.assertEqual(snapshot(self.tmp), before)

    def test_ledger_subcommands_without_a_ledger_touch_nothing(self):
        self.service_dir()
        before = snapshot(self.tmp)
        for args in (["explain", "in/a.txt"], ["redeliver", "in/a.txt"],
                     ["redeliver", "in/a.txt", "--rule", "1", "--config", "fm.yaml"]):
            with self.subTest(args=args):
                r = self.run_dravel(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"dravel {args[0]}: open ledger dravel.db: no such file\n")
        self.assertEqual(snapshot(self.tmp), before, "no ledger created")

    def test_workdir_and_config(self):
        # fm.yaml of the working directory copies to out-fm; the named file
        # to out-other, and it is the one the reloads watch.
        self.config(COPY_RULE.format(interval=1, dst="out-fm"))
        self.write("other.yaml", COPY_RULE.format(interval=1, dst="out-other"))
        self.write("in/a.txt", "a")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        r = self.start(args=["--workdir", self.work, "--config", "other.yaml"], cwd=elsewhere)
        poll(lambda: self.read("out-other", "a.txt") == "a", what="copy by other.yaml")
        changed = self.write("other.yaml", COPY_RULE.format(interval=1, dst="out-new"))
        # A rewrite within the file system's timestamp tick would look unchanged.
        st = os.stat(changed)
        os.utime(changed, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
        r.wait_for(r'msg="Перезагружаем конфигурационный файл"')
        self.copied_by_new_rule("out-new", "out-other")
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(self.path("out-fm")))
        self.assertTrue(os.path.exists(self.path("stat.json")))
        self.assertEqual(os.listdir(elsewhere), [], "nothing lands where it was started")

    def test_workdir_or_config_missing(self):
        cases = [
            (["--workdir", os.path.join(self.tmp, "nowhere")],
             r"^dravel: cannot enter the working directory .*nowhere: No such file or directory\n$"),
            (["--config", "nothere.yaml"], r"Не удалось загрузить nothere\.yaml: .*nothere\.yaml: No such file"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                r = self.run_dravel(*args)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr, pattern)
        self.assertEqual(os.listdir(self.work), [], "a failed start leaves nothing behind")


# Lines: 1 rescaninterval, 2 scangroups, 3 group, 4 create_src, 5 src_dirs,
# 6 rules, 7 rule key, 8 masks, 9 onwards the case's own.
GROUP = """\
rescaninterval: 5
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    rules:
      10:
        masks: ["*"]
"""


class CheckTest(CliTestCase):
    def check(self, text, *extra):
        self.config(text)
        before = snapshot(self.tmp)
        r = self.run_dravel("--check", *extra)
        self.assertEqual(snapshot(self.tmp), before, "--check touches nothing")
        self.assertEqual(r.stderr, "")
        return r

    def test_bad_configurations(self):
        cases = [
            ("misspelt interval", "rescaninteval: 5\n", 1, [
                "fm.yaml:1: error: rescaninteval: unknown key; did you mean rescaninterval?",
                "fm.yaml:1: warning: rescaninterval is 0: a pass every second, each one listing every source directory; add `rescaninterval: 10`",
            ]),
            ("unknown mode", GROUP + "        mode: mvoe\n        dst_dir: out\n", 1, [
                'fm.yaml:9: error: mode "mvoe" is not copy, move, SFTP or exec; did you mean move?',
            ]),
            ("unknown ifexists", GROUP + "        mode: copy\n        dst_dir: out\n        ifexists: overwrite\n", 1, [
                'fm.yaml:11: error: ifexists "overwrite" is not skip or replace: an existing destination file is kept',
            ]),
            ("empty destination", GROUP + '        mode: move\n        dst_dir: ""\n        ifexists: skip\n', 1, [
                "fm.yaml:10: error: rule 10: dst_dir is empty: a move rule would deliver into the working directory",
            ]),
            ("no masks", GROUP.replace('        masks: ["*"]\n', "") + "        mode: exec\n        exec: 'true'\n", 0, [
                "fm.yaml:7: warning: rule 10 has no masks: it selects no file",
            ]),
            ("SFTP folder", GROUP + "        mode: SFTP\n        SFTP:\n          ip_server: 127.0.0.1\n          folder: /up\n", 0, [
                'fm.yaml:12: warning: SFTP folder "/up" does not end in "/": files go to "/upNAME"',
            ]),
            ("missing source", GROUP.replace("create_src: true", "create_src: false")
             + "        mode: copy\n        dst_dir: out\n        ifexists: skip\n", 0, [
                "fm.yaml:5: warning: source directory {work}/in does not exist and create_src is false: it is skipped until it exists",
            ]),
            ("destination in the source", GROUP + "        mode: copy\n        dst_dir: in/done/%Y\n        ifexists: skip\n"
             "      20:\n        masks: ['*']\n        mode: copy\n        dst_dir: ./in\n        ifexists: skip\n", 1, [
                "fm.yaml:10: warning: dst_dir {work}/in/done/{year} is inside the source directory {work}/in of this group (line 5)",
                "fm.yaml:15: error: dst_dir {work}/in is a source directory of this group (line 5)",
            ]),
            ("keys at every level", GROUP + "        mode: SFTP\n        SFTP: {ip_server: h, folder: /x/, pasword: p}\n"
             "        exec_timeout: 5\n    Enabled: true\nsrc_dirs: [x]\nmetrics_listen: ':9100'\n", 1, [
                "fm.yaml:10: error: pasword: unknown key; did you mean password?",
                "fm.yaml:12: error: Enabled: unknown key; did you mean enabled?",
                "fm.yaml:13: error: src_dirs: unknown key at the top level; it belongs in a scan group",
            ]),
            ("type error", GROUP + "        mode: copy\n        dst_dir: out\n        ifexists: skip\n    excludemasks: '*.tmp'\n", 1, [
                'fm.yaml:12: error: scangroups[0].excludemasks: expected a list of strings, got the string "*.tmp"',
            ]),
            ("syntax error", "rescaninterval: 5\nscangroups: [\n", 1, [
                r"fm.yaml:3: error: .+",
            ]),
        ]
        # Every file that decodes and leaves the log's defaults is told of them,
        # on the first line, with the line to add.
        defaults = [
            "fm.yaml:1: warning: loglevel is not set, so it is DEBUG: several records for every file and pass, "
            "megabytes a minute on a busy service; add `loglevel: INFO`",
            "fm.yaml:1: warning: log_max_backups and log_max_age are not set, so rotated logs are kept for "
            "ever; add `log_max_backups: 10`",
        ]
        undecoded = ("type error", "syntax error")
        year = time.strftime("%Y")
        for name, text, status, expected in cases:
            if name == "misspelt interval":
                expected = expected + defaults
            elif name not in undecoded:
                expected = defaults + expected
            with self.subTest(name):
                shutil.rmtree(self.work)
                os.makedirs(self.work)
                r = self.check(text)
                lines = r.stdout.splitlines()
                want = [native_paths_in(e.format(work=self.work, year=year), self.work) for e in expected]
                self.assertEqual(len(lines), len(want) + 1, r.stdout)
                for line, w in zip(lines, want):
                    if w.endswith(".+"):
                        self.assertRegex(line, "^" + re.escape(w[:-2]) + ".+")
                    else:
                        self.assertEqual(line, w)
                errors = sum(1 for w in want if ": error: " in w)
                self.assertRegex(lines[-1], rf"^fm\.yaml: {errors} errors?, {len(want) - errors} warnings?$")
                self.assertEqual(r.returncode, status, r.stdout)

    def test_missing_file(self):
        r = self.run_dravel("--check", "--config", "gone.yaml")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "gone.yaml: error: open gone.yaml: No such file or directory\n"
                                   "gone.yaml: 1 error, 0 warnings\n")
        self.assertEqual(os.listdir(self.work), [])

    def test_bundled_example_is_clean(self):
        example = os.path.join(SOURCE_DIR, "examples", "fm.yaml")
        before = snapshot(os.path.join(SOURCE_DIR, "examples"))
        # The example serves its status page from the template beside it.
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "stat.tmpl"), self.work)
        r = self.run_dravel("--check", "--workdir", self.work, "--config", example)
        self.assertEqual((r.returncode, r.stdout), (0, f"{example}: 0 errors, 0 warnings\n"))
        self.assertEqual(os.listdir(self.work), ["stat.tmpl"])
        self.assertEqual(snapshot(os.path.join(SOURCE_DIR, "examples")), before)


class ReloadTest(CliTestCase):
    def test_findings_are_logged_at_start_and_reload_and_stop_nothing(self):
        self.config(COPY_RULE.format(interval=1, dst="out").replace("rescaninterval", "rescaninteval"))
        self.write("in/a.txt", "a")
        r = self.start()
        r.wait_for(r'level=error msg="fm\.yaml:1: rescaninteval: unknown key; did you mean rescaninterval\?"')
        r.wait_for(r'level=warning msg="fm\.yaml:1: rescaninterval is 0: ')
        poll(lambda: self.read("out", "a.txt") == "a", what="copy despite the findings")
        self.config(COPY_RULE.format(interval=1, dst="out").replace("ifexists: replace", "ifexists: overwrite"))
        r.wait_for(r'level=error msg="fm\.yaml:14: ifexists \\"overwrite\\" is not skip or replace')
        self.assertIsNone(r.proc.poll())
        self.assertEqual(r.stop(), 0)

    def test_empty_file_keeps_the_running_configuration(self):
        self.config(COPY_RULE.format(interval=1, dst="out"))
        self.write("in/a.txt", "a")
        r = self.start()
        poll(lambda: self.read("out", "a.txt") == "a", what="first copy")
        self.config("")  # an editor that truncates before it writes
        r.wait_for(r'msg="readconfig: fm\.yaml is empty; the running configuration stays\\n"')
        # Two later passes, each proved by a copy, add no second report.
        for name in ("b.txt", "b2.txt"):
            self.write("in/" + name, name)
            poll(lambda: self.read("out", name) == name, what="copy by the running configuration")
        self.assertEqual(r.stderr().count("is empty; the running configuration stays"), 1, "reported once")
        self.config(COPY_RULE.format(interval=1, dst="out2"))
        r.wait_for(r'msg="Перезагружаем конфигурационный файл"')
        self.copied_by_new_rule("out2", "out")
        self.assertEqual(r.stop(), 0)

    @skip_on_windows("Windows has no hang-up signal")
    def test_sighup_reloads_at_once_and_never_stops(self):
        # An hour between passes: the reload cannot wait for the next pass.
        self.config(COPY_RULE.format(interval=3600, dst="out1"))
        self.write("in/a.txt", "a")
        r = self.start()
        poll(lambda: self.read("out1", "a.txt") == "a", what="first pass")
        r.wait_ready()
        # The same modification time: the file looks unchanged, so this is
        # read only because of the signal.
        p = self.path("fm.yaml")
        st = os.stat(p)
        self.write("fm.yaml", COPY_RULE.format(interval=3600, dst="out2"))
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
        r.proc.send_signal(signal.SIGHUP)
        r.wait_for(r'msg="SIGHUP: reloading fm\.yaml"')
        r.wait_for(r'msg="Перезагружаем конфигурационный файл"')
        # Written only once the reload is seen: a file arriving earlier may
        # rightly be taken by the rule it arrived under.
        self.write("in/b.txt", "b")
        poll(lambda: self.read("out2", "b.txt") == "b", what="pickup with the reloaded configuration")
        self.assertFalse(os.path.exists(self.path("out1/b.txt")))
        # Hang-ups sent together may arrive as one; each is waited for.
        for n in range(2, 5):
            r.proc.send_signal(signal.SIGHUP)
            r.wait_for(r'msg="SIGHUP: reloading fm\.yaml"', count=n)
            r.wait_for(r'msg="Перезагружаем конфигурационный файл"', count=n)
        self.assertIsNone(r.proc.poll(), "a hang-up never ends the service")
        self.assertEqual(r.stop(), 0)
        self.assertIn("CTRL-C: Завершаю работу.", r.stderr())
        self.assertTrue(os.path.exists(self.path("stat.json")))


if __name__ == "__main__":
    unittest.main()
