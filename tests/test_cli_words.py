"""The command line in an operator's words: -V, "unknown option", each
subcommand's own help and usage, and the hint where no configuration is at
hand."""
import os
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, DravelTestCase, skip_on_windows


class CliWordsTest(DravelTestCase):
    def run_dravel(self, *args):
        return subprocess.run(EMULATOR + [DRAVEL_BIN, *args], cwd=self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=DEADLINE)

    def test_version_short_and_long_agree(self):
        short, long = self.run_dravel("-V"), self.run_dravel("--version")
        self.assertEqual((short.returncode, short.stdout), (0, long.stdout))
        self.assertRegex(short.stdout, r"^dravel \d+\.\d+\.\d+ \(commit \S+, built \d{4}-\d\d-\d\d\)\n")

    def test_mistakes_are_named_and_answered_with_the_right_usage(self):
        cases = [
            (["--bogus"], "dravel: unknown option --bogus\n", "Usage: dravel [OPTIONS] [SUBCOMMAND]"),
            (["explain", "x", "--bogus"], "dravel: unknown option --bogus\n", "Usage: dravel [OPTIONS] explain [OPTIONS] PATH"),
            (["explain"], "dravel: explain: PATH is required\n", "Usage: dravel [OPTIONS] explain [OPTIONS] PATH"),
            (["redeliver", "x", "--rule", "one"], "dravel: redeliver: ", "Usage: dravel [OPTIONS] redeliver [OPTIONS] PATH"),
            (["--as-user", "dravel"], "dravel: --as-user takes a user name and goes with --check\n", "Usage: dravel [OPTIONS]"),
        ]
        for args, first, usage in cases:
            with self.subTest(args=args):
                r = self.run_dravel(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr.startswith(first), r.stderr)
                self.assertIn(usage, r.stderr)
                self.assertNotIn("The following argument was not expected", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_subcommand_help_has_its_own_options_and_footer(self):
        for name in ("explain", "redeliver"):
            with self.subTest(name):
                r = self.run_dravel(name, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"Usage: dravel [OPTIONS] {name} [OPTIONS] PATH\n", r.stdout)
                self.assertIn("  --workdir DIR ", r.stdout)
                self.assertIn("  --config FILE ", r.stdout)
                self.assertNotIn("SIGHUP", r.stdout, "the service's footer is not the command's")
        self.assertIn("--rule N", self.run_dravel("redeliver", "--help").stdout)

    @skip_on_windows("the system's words for a missing file are its own")
    @unittest.skipIf(os.path.exists("/etc/default/dravel"), "an installed service is found instead")
    def test_without_a_configuration_the_hint_names_the_way(self):
        r = self.run_dravel("explain", "a.txt")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "dravel: no fm.yaml here and no installed service (/etc/default/dravel): "
                                   "run it in the service's working directory or give --workdir DIR\n"
                                   "dravel explain: open fm.yaml: No such file or directory\n")
        self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest.main()
