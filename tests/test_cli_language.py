"""The command line's own texts follow the terminal's locale: Russian from
the dravel-cli catalog when the locale variables name Russian (even where no
Russian locale is installed), English exactly as written otherwise. The
machine-readable parts (file:line: error:/warning:, exit statuses) stay."""
import os
import re
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, DravelTestCase, skip_on_windows

CYRILLIC = re.compile("[\u0400-\u04ff]")
LOCALE_VARIABLES = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")

# Two errors (an unknown key, an unknown mode) and warnings, on known lines.
BAD = """\
rescaninteval: 10
loglevel: info
log_max_backups: 3
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    rules:
      1:
        masks: []
        mode: cpy
        dst_dir: out
"""

SERVICE = """\
loglevel: debug
rescaninterval: 1
max_scan_threads: 1
max_copy_threads: 1
state_file: dravel.db
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ["*.txt"]
        mode: copy
        dst_dir: out
"""

RUSSIAN = {"LANG": "ru_RU.UTF-8"}
ENGLISH = {"LANG": "C"}

COMMANDS = [
    ("--help",),
    ("explain", "--help"),
    ("history", "--help"),
    ("--frobnicate",),
    ("explain",),
    ("--check", "--config", "bad.yaml"),
]


def prefixes(text):
    """What a program reading the output relies on: each finding's
    file:line: severity:, in order."""
    return re.findall(r"^bad\.yaml:\d+: (?:error|warning|note): ", text, re.M)


class CliLanguageTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.write("bad.yaml", BAD)

    def run_in(self, variables, *args):
        env = {k: v for k, v in os.environ.items() if k not in LOCALE_VARIABLES}
        env.update(variables)
        return subprocess.run(EMULATOR + [DRAVEL_BIN, *args], cwd=self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=DEADLINE, env=env)

    def test_c_locale_is_english_as_written(self):
        for args in COMMANDS:
            with self.subTest(args=args):
                c = self.run_in(ENGLISH, *args)
                for other in ({}, {"LANG": "en_US.UTF-8"}, {"LC_ALL": "C", "LANG": "ru_RU.UTF-8"}):
                    same = self.run_in(other, *args)
                    self.assertEqual((same.returncode, same.stdout, same.stderr),
                                     (c.returncode, c.stdout, c.stderr), other)
                self.assertIsNone(CYRILLIC.search(c.stdout + c.stderr), c.stdout + c.stderr)
        check = self.run_in(ENGLISH, "--check", "--config", "bad.yaml")
        self.assertIn("bad.yaml:1: error: rescaninteval: unknown key; did you mean rescaninterval?\n",
                      check.stdout)
        self.assertRegex(check.stdout, r"\nbad\.yaml: 2 errors, \d+ warnings?\n$")
        self.assertIn("Usage: dravel [OPTIONS] [SUBCOMMAND]", self.run_in(ENGLISH, "--help").stdout)

    @skip_on_windows("the Windows build has no message catalogs: its command line speaks English")
    def test_russian_locale_translates_and_keeps_the_machine_readable_parts(self):
        for args in COMMANDS:
            with self.subTest(args=args):
                en = self.run_in(ENGLISH, *args)
                ru = self.run_in(RUSSIAN, *args)
                self.assertEqual(ru.returncode, en.returncode)
                # What goes to which stream does not change either.
                self.assertEqual((bool(ru.stdout), bool(ru.stderr)), (bool(en.stdout), bool(en.stderr)))
                self.assertRegex(ru.stdout + ru.stderr, CYRILLIC)
                self.assertNotEqual(ru.stdout + ru.stderr, en.stdout + en.stderr)

        en = self.run_in(ENGLISH, "--check", "--config", "bad.yaml")
        ru = self.run_in(RUSSIAN, "--check", "--config", "bad.yaml")
        self.assertEqual(ru.returncode, 1)
        self.assertEqual(prefixes(ru.stdout), prefixes(en.stdout))
        self.assertIn("bad.yaml:1: error: ", prefixes(ru.stdout))
        self.assertIn("bad.yaml:11: error: ", prefixes(ru.stdout))
        self.assertIn("bad.yaml:1: error: rescaninteval: неизвестный ключ; может быть, имелось в виду "
                      "rescaninterval?\n", ru.stdout)
        errors, warnings = re.search(r"bad\.yaml: (\d+) errors?, (\d+) warnings?\n$", en.stdout).groups()
        self.assertTrue(ru.stdout.endswith(f"\nbad.yaml: ошибок: {errors}, предупреждений: {warnings}\n"),
                        ru.stdout)

        usage = self.run_in(RUSSIAN, "--frobnicate")
        self.assertEqual(usage.returncode, 2)
        self.assertTrue(usage.stderr.startswith("dravel: неизвестный параметр --frobnicate\n"), usage.stderr)
        helped = self.run_in(RUSSIAN, "explain", "--help")
        self.assertIn("Использование: dravel [ПАРАМЕТРЫ] explain", helped.stdout)
        self.assertIn("--workdir DIR", helped.stdout)

    @skip_on_windows("the Windows build has no message catalogs: its command line speaks English")
    def test_the_variables_decide_as_gettext_does(self):
        cases = [
            ({"LANG": "ru_RU.UTF-8"}, True),
            ({"LANG": "ru"}, True),
            ({"LANG": "en_US.UTF-8", "LC_MESSAGES": "ru_RU.UTF-8"}, True),
            ({"LANG": "en_US.UTF-8", "LANGUAGE": "ru"}, True),
            ({"LANG": "ru_RU.UTF-8", "LANGUAGE": "en"}, False),  # LANGUAGE alone decides
            ({"LANG": "ru_RU.UTF-8", "LANGUAGE": "de"}, False),
            ({"LANG": "en_US.UTF-8", "LANGUAGE": "en:ru"}, True),  # en has no catalog: the next one
            ({"LANG": "C", "LANGUAGE": "ru"}, False),
            ({"LANG": "ru_RU.UTF-8", "LC_ALL": "en_US.UTF-8"}, False),
            ({"LANG": "C.UTF-8"}, False),
        ]
        for variables, russian in cases:
            with self.subTest(variables=variables):
                out = self.run_in(variables, "--help").stdout
                self.assertEqual(bool(CYRILLIC.search(out)), russian, out[:200])

    @skip_on_windows("the Windows build has no message catalogs: its command line speaks English")
    def test_the_ledger_commands_speak_it_and_their_json_stays(self):
        self.config(SERVICE)
        self.write("in/a.txt", "a")
        self.write("in/b.log", "b")
        run = self.start()
        run.wait_ready()
        run.wait_settled([self.path("in", "a.txt")])
        run.stop()
        for args in (("explain", "in/a.txt"), ("plan",), ("history", "in/a.txt"), ("redeliver", "in/a.txt"),
                     ("history", "--since", "yesterday", "in/a.txt"), ("explain", "in/none.txt")):
            with self.subTest(args=args):
                en = self.run_in(ENGLISH, *args)
                ru = self.run_in(RUSSIAN, *args)
                self.assertEqual(ru.returncode, en.returncode, ru.stderr)
                self.assertIsNone(CYRILLIC.search(en.stdout + en.stderr), en.stdout + en.stderr)
                self.assertRegex(ru.stdout + ru.stderr, CYRILLIC)
        self.assertIn("  правило 1 (copy): ", self.run_in(RUSSIAN, "plan").stdout)
        # The JSON a script reads is the same in every language.
        en = self.run_in(ENGLISH, "history", "--json", "in/a.txt")
        ru = self.run_in(RUSSIAN, "history", "--json", "in/a.txt")
        self.assertEqual(en.returncode, 0, en.stderr)
        self.assertEqual(ru.stdout, en.stdout)
        self.assertIn('"kind"', ru.stdout)

    @skip_on_windows("the Windows build has no message catalogs: its command line speaks English")
    def test_the_service_does_not_speak_the_terminals_language(self):
        # A service started from a Russian terminal logs the findings of its
        # configuration as it always has; its language is the `language` key's.
        self.write("fm.yaml", BAD)
        run = self.start(env=RUSSIAN)
        run.wait_for(r"fm\.yaml:1: rescaninteval: unknown key; did you mean rescaninterval\?")
        self.assertNotIn("неизвестный ключ", run.stderr())


if __name__ == "__main__":
    unittest.main()
