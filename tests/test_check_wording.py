"""`dravel --check` in the words of the file: a type error names its key and
the type it takes, a key given twice is told of, and a path that holds a
control character (a double-quoted Windows path) is an error with the fix."""
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, DravelTestCase

HEAD = "rescaninterval: 5\nloglevel: info\nlog_max_backups: 5\n"


class CheckWordingTest(DravelTestCase):
    def test_findings_name_the_key(self):
        group = "scangroups:\n  - enabled: true\n    create_src: true\n"
        rule = "    rules:\n      10:\n        masks: ['*']\n        mode: copy\n        ifexists: skip\n"
        cases = [
            ("a string for a list", HEAD + group + '    src_dirs: "in"\n', 1, [
                'fm.yaml:7: error: scangroups[0].src_dirs: expected a list of strings, got the string "in"',
            ]),
            ("every type error at once", HEAD + "max_copy_threads: four\nenable_http: [1]\n"
             + group + "    src_dirs: [in]\n    rules: [1]\n", 1, [
                'fm.yaml:4: error: max_copy_threads: expected a whole number, got the string "four"',
                "fm.yaml:5: error: enable_http: expected true or false, got a list",
                "fm.yaml:10: error: scangroups[0].rules: expected a mapping of rule numbers to rules, got a list",
            ]),
            ("a key given twice", HEAD + "rescaninterval: 7\n" + group + "    src_dirs: [in]\n" + rule
             + "        mode: move\n        dst_dir: out\n", 0, [
                "fm.yaml:4: warning: rescaninterval is given twice (first on line 1): this one counts, the first is ignored",
                "fm.yaml:14: warning: scangroups[0].rules[10].mode is given twice (first on line 12): this one counts, "
                "the first is ignored",
            ]),
            ("a double-quoted Windows path", HEAD + group + "    src_dirs: [in]\n" + rule
             + '        dst_dir: "C:\\temp\\new"\n', 1, [
                "fm.yaml:13: error: scangroups[0].rules[10].dst_dir holds a tab at character 3: in double quotes a "
                "backslash starts an escape (\"\\t\" is a tab); write the path in single quotes, as in 'C:\\temp\\new'",
            ]),
            ("the same path in single quotes", HEAD + group + "    src_dirs: [in]\n" + rule
             + "        dst_dir: 'C:\\temp\\new'\n", 0, []),
        ]
        for name, text, status, expected in cases:
            with self.subTest(name):
                self.config(text)
                r = subprocess.run(EMULATOR + [DRAVEL_BIN, "--check"], cwd=self.work, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=DEADLINE)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[:-1], expected, r.stdout)
                errors = sum(1 for e in expected if ": error: " in e)
                self.assertRegex(lines[-1], rf"^fm\.yaml: {errors} errors?, {len(expected) - errors} warnings?$")
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
