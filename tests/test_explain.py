"""`dravel explain` and `dravel redeliver` beside the real service: what the
ledger shows of a delivered or failing file, and a redelivery asked for while
the service runs, or while it is stopped."""
import hashlib
import json
import os
import re
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, WINDOWS, DravelTestCase, logged_path, logged_value, poll

HEAD = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
{extra}scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
"""

ISO = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d"


def rule(key, mode, extra):
    return f"      {key}:\n        masks: ['*']\n        mode: {mode}\n        dst_dir: out\n" + "".join(
        f"        {line}\n" for line in extra)


class ExplainTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.cmdlog = os.path.join(self.tmp, "cmd.log")

    def configure(self, exec_command=None, extra=""):
        exec_command = exec_command or f"echo {{FILE_NAME_FULL}} >> {self.cmdlog}"
        self.config(HEAD.format(extra=extra) + rule(1, "copy", ["ifexists: replace"])
                    + rule(2, "exec", [f"exec: {exec_command}"]))

    def command_runs(self):
        try:
            with open(self.cmdlog) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def copies(self, r):
        return r.stderr().count('msg="Файл скопирован"')

    def stat_count(self):
        with open(self.path("stat.json")) as f:
            data = json.load(f)
        return sum(v["Count"] for day in (data["Dates"] or {}).values() for v in day.values())

    def explain_until(self, pattern, *args):
        """Runs explain until its output matches: the service commits its
        ledger in batches."""
        def matched():
            r = self.dravel("explain", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout if re.search(pattern, r.stdout, re.M) else None
        return poll(matched, what=f"explain output matching {pattern!r}", interval=0.2)

    def test_delivered_file_is_explained_and_redelivered_running_or_stopped(self):
        src = self.write("in/a.txt", "alpha")
        shown = self.native("in", "a.txt")  # as the binary names it
        self.configure()
        r = self.start()
        r.wait_settled([src])
        # Once a later pass has seen the file settled.
        out = self.explain_until(r"^next pass: the fingerprint stands for the file as it is", "in/a.txt")
        md5 = hashlib.md5(b"alpha").hexdigest()
        for line in [f"path: {re.escape(shown)}", "ledger: dravel.db", rf"file: 5 bytes, modified {ISO}",
                     f"fingerprint: {md5}", "handled: yes", r"group: 1 \(src_dirs in\)",
                     "rule 1: copy to out", rf"rule 1 delivered: {ISO}",
                     f"rule 1 target: {re.escape(self.native('out', 'a.txt'))}",
                     "rule 2: exec echo", rf"rule 2 delivered: {ISO}",
                     "next pass rule 1: skipped: already transferred",
                     "next pass rule 2: skipped: already transferred"]:
            self.assertRegex(out, re.compile("^" + line, re.M))
        self.assertNotIn("requested:", out)

        # One rule only: the command runs again, the copy is not repeated.
        got = self.dravel("redeliver", shown, "--rule", "2")
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        self.assertEqual(got.stdout.splitlines()[0], f"requested: redelivery of {shown} by rule 2")
        poll(lambda: self.command_runs() == 2, what="the command run again")
        r.wait_for(r'msg="Файл будет обработан заново по запросу" rule=2 src=' + re.escape(logged_value(src)))
        # Every rule: copied and run again.
        self.assertEqual(self.dravel("redeliver", "in/a.txt").returncode, 0)
        poll(lambda: self.command_runs() == 3 and self.copies(r) == 2, what="every rule again")
        r.wait_settled([src], count=r.skips(src) + 1)
        self.assertEqual(self.copies(r), 2)
        self.assertEqual(self.command_runs(), 3)
        self.assertEqual(r.stop(), 0)
        self.assertEqual(self.stat_count(), 3, "each handling counted")

        # Stopped: the request waits in the ledger for the next start.
        self.assertEqual(self.dravel("redeliver", "in/a.txt", "--rule", "2").returncode, 0)
        out = self.dravel("explain", "in/a.txt").stdout
        self.assertRegex(out, rf"(?m)^requested: redelivery by rule 2 at {ISO}")
        self.assertRegex(out, r"(?m)^next pass rule 2: handled again \(redelivery requested\)")
        self.assertRegex(out, r"(?m)^next pass rule 1: skipped: already transferred")
        r = self.start()
        poll(lambda: self.command_runs() == 4, what="the command run after the start")
        r.wait_settled([src])
        self.assertEqual(self.copies(r), 0)
        self.assertEqual(r.stop(), 0)
        self.assertNotIn("requested:", self.dravel("explain", "in/a.txt").stdout, "applied once")

        # Mistakes are refused and leave no request.
        self.write("in/new.txt", "not yet seen")
        for args, message in [
            (["redeliver", "in/a.txt", "--rule", "9"], "its scan group 1 has no rule 9"),
            (["redeliver", "in/new.txt"], "no record in the ledger"),
            (["explain", "in/none.txt"], "no such file, and no record in the ledger"),
        ]:
            with self.subTest(args=args):
                got = self.dravel(*args)
                self.assertEqual(got.returncode, 1, got.stdout)
                self.assertIn(message, got.stderr)
                self.assertEqual(got.stdout, "")
        self.assertNotIn("requested:", self.dravel("explain", "in/a.txt").stdout)
        # A file the ledger does not know yet: what the next pass does.
        out = self.dravel("explain", "in/new.txt").stdout
        self.assertRegex(out, "(?m)^record: none\n")
        self.assertRegex(out, "(?m)^next pass rule 1: handled$")

    def test_failing_rule_shows_failures_and_next_retry(self):
        src = self.write("in/f.txt", "failing")
        self.configure(exec_command="exit 3", extra="retry_max_interval: 3600\n")
        r = self.start()
        r.wait_for(r"Ошибка выполнения команды " + re.escape(logged_path(src)), count=2)
        out = self.explain_until(r"^rule 2 failures: [2-9]", self.native("in", "f.txt"))
        self.assertRegex(out, rf"(?m)^rule 2 next retry: {ISO}$")
        self.assertRegex(out, rf"(?m)^next pass rule 2: retried (at {ISO}|now) \(failed \d+ times\)$")
        self.assertRegex(out, r"(?m)^next pass rule 1: skipped: already transferred$")
        self.assertEqual(r.stop(), 0)

    @unittest.skipIf(WINDOWS, "Windows file names hold no control characters")
    def test_names_with_control_characters_print_one_line_per_field(self):
        # A newline that would forge a field, a screen-clearing escape and a
        # carriage return that would hide what stands before it.
        name = "a\nhandled: no\x1b[2J\rz.txt"
        escaped = "a\\nhandled: no\\x1b[2J\\rz.txt"
        self.write("in/" + name, "alpha")
        self.configure(exec_command="true")
        r = self.start()
        poll(lambda: os.path.exists(self.path("out", name)), what="the copy")
        # The ledger file is written with the first batch of records.
        poll(lambda: os.path.exists(self.path("dravel.db")), what="the ledger file")
        self.explain_until(r"^next pass rule 2: skipped: already transferred", "in/" + name)
        self.assertEqual(r.stop(), 0)
        # Bytes as printed: text mode would turn a carriage return into a newline.
        got = subprocess.run(EMULATOR + [DRAVEL_BIN, "explain", "in/" + name], cwd=self.work,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        out = got.stdout.decode("utf-8")
        self.assertNotRegex(out, "[\x00-\x09\x0b-\x1f\x7f]", "no control character reaches the terminal")
        lines = out.split("\n")
        self.assertEqual(lines.pop(), "", "the output ends with a line feed")
        self.assertEqual([l for l in lines if l.startswith("handled:")], ["handled: yes"])
        for line in lines:
            self.assertRegex(line, r"^(path|ledger|file|fingerprint|fingerprint taken|handled|group|rule \d+"
                                   r"( delivered| target)?|next pass( rule \d+)?): ", "every line is a field")
        self.assertIn(f'path: "{self.path("in")}/{escaped}"', lines)
        self.assertIn(f'rule 1 target: "{self.path("out")}/{escaped}"', lines)

        got = self.dravel("redeliver", "in/" + name)
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        self.assertEqual(got.stdout.splitlines(),
                         [f'requested: redelivery of "{self.path("in")}/{escaped}" by every rule',
                          "applied: by the running service before its next pass, or at its next start"])

    def test_without_a_ledger_file_both_refuse(self):
        self.write("in/a.txt", "a")
        cases = [
            ('state_file: ""\n', "the delivery ledger is kept in memory only"),
            ("state_file: elsewhere.db\n", "open ledger elsewhere.db: no such file"),
            # A fleet's database is never dialled, and its password never shown
            # (a build without fleet mode has no parser to show the rest by).
            ("state_file: postgresql://u:hunter2@127.0.0.1:1/db\n",
             "the delivery ledger is the PostgreSQL database postgresql://"
             + ("" if WINDOWS else "u@127.0.0.1:1/db")),
        ]
        for extra, message in cases:
            self.configure(extra=extra)
            for args in (["explain", "in/a.txt"], ["redeliver", "in/a.txt"]):
                with self.subTest(extra=extra, args=args):
                    got = self.dravel(*args)
                    self.assertEqual(got.returncode, 1)
                    self.assertIn(message, got.stderr)
                    self.assertEqual(got.stdout, "")
                    self.assertNotIn("hunter2", got.stderr)
            self.assertFalse(os.path.exists(self.path("elsewhere.db")), "never created")


if __name__ == "__main__":
    unittest.main()
