"""The per-file history: every event of a file's road, kept in the ledger's
file, shown by `dravel history PATH|GLOB` beside the running service and
after a restart; `dravel explain` names where a file that went was taken and
a failing rule's last error."""
import json
import os
import re
import subprocess
import time
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, WINDOWS, DravelTestCase, free_port, poll
from test_metrics import metric

ISO = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d"

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
retry_max_interval: 1
loglevel: info
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
{extra}scangroups:
  - enabled: true
    src_dirs: [in]
    quarantine_dir: quarantine
    quarantine_after: {quarantine_after}
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: out
        ifexists: replace
      2:
        masks: ['*']
        mode: {mode}
        dst_dir: archive
        exec: "{command}"
"""


class HistoryTest(DravelTestCase):
    def configure(self, mode="exec", command="exit 0" if WINDOWS else "true", quarantine_after=0, extra=""):
        self.port = free_port()
        self.config(CONFIG.format(port=self.port, mode=mode, command=command,
                                  quarantine_after=quarantine_after, extra=extra))

    def events(self, *args, early=False):
        """The events `dravel history --json` prints, as (kind, rule) pairs;
        `early`: None while the service has not made its ledger file yet."""
        got = self.dravel("history", *args, "--json")
        if early and got.returncode == 1 and "open ledger" in got.stderr:
            return None
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        return [(e["kind"], e["rule"]) for e in json.loads(got.stdout)]

    def history_until(self, last, *args):
        """Polls `dravel history` until its last event is `last` (kind, rule)."""
        seen = []

        def done():
            seen[:] = self.events(*args, early=True) or []
            return seen and seen[-1] == last
        poll(done, what=f"the history ending with {last}")
        return seen

    def test_a_file_copied_then_moved_shows_where_it_went(self):
        self.configure(mode="move")
        self.write("in/invoice.txt", "total: 5\n")
        r = self.start()
        timeline = [("seen", None), ("delivered", 1), ("delivered", 2), ("moved-away", 2)]
        self.assertEqual(self.history_until(("moved-away", 2), "in/invoice.txt"), timeline)
        text = self.dravel("history", "in/invoice.txt")
        self.assertEqual((text.returncode, text.stderr), (0, ""))
        src, out, archive = (self.native("in", "invoice.txt"), self.native("out", "invoice.txt"),
                             self.native("archive", "invoice.txt"))
        lines = text.stdout.splitlines()
        self.assertEqual(len(lines), 4, text.stdout)
        self.assertRegex(lines[0], rf"^{ISO} {re.escape(src)}: seen \(9 bytes\) fingerprint [0-9a-f]{{32}}$")
        self.assertRegex(lines[1], rf"^{ISO} {re.escape(src)}: delivered by rule 1 to {re.escape(out)} "
                                   r"\(9 bytes in \d+ ms\)$")
        self.assertRegex(lines[3], rf"^{ISO} {re.escape(src)}: moved away by rule 2 to {re.escape(archive)}$")
        # Where it went, though the ledger holds no record of it any more.
        explain = self.dravel("explain", "in/invoice.txt")
        self.assertEqual(explain.returncode, 0, explain.stderr)
        self.assertIn("record: none\n", explain.stdout)
        self.assertRegex(explain.stdout, rf"(?m)^moved: by rule 2 to {re.escape(archive)} at {ISO}$")
        # Filters: by rule, by a glob, by time.
        self.assertEqual(self.events("in/invoice.txt", "--rule", "1"), [("delivered", 1)])
        self.assertEqual(self.events(os.path.join("in", "*.txt")), timeline)
        self.assertEqual(self.events("in/invoice.txt", "--since", "1h"), timeline)
        future = self.dravel("history", "in/invoice.txt", "--since", "2999-01-01")
        self.assertEqual(future.returncode, 0)
        self.assertEqual(future.stdout, "")
        self.assertIn("no events recorded since 2999-01-01", future.stderr)
        self.assertEqual(r.stop(), 0)
        # Kept in the ledger's file: the same after a restart.
        self.assertEqual(self.events("in/invoice.txt"), timeline)
        r = self.start()
        r.wait_for("Версия")
        self.assertEqual(self.events("in/invoice.txt"), timeline)
        self.assertEqual(r.stop(), 0)

    def test_a_file_that_fails_twice_then_succeeds(self):
        runs = os.path.join(self.tmp, "runs")
        # Fails at its first two runs.
        if WINDOWS:
            # cmd.exe counts no lines: a mark file per failed run instead.
            one, two = self.path("failed-once"), self.path("failed-twice")
            command = (f"echo run>>{runs} & if exist {two} (exit 0) else if exist {one} "
                       f"(echo.>{two} & exit 1) else (echo.>{one} & exit 1)")
        else:
            command = f"echo run >> {runs}; test $(wc -l < {runs}) -ge 3"
        self.configure(command=command)
        self.write("in/daily.csv", "a,b\n")
        r = self.start()
        timeline = self.history_until(("delivered", 2), "in/daily.csv")
        self.assertEqual(timeline, [("seen", None), ("delivered", 1),
                                    ("failed", 2), ("waiting-retry", 2),
                                    ("failed", 2), ("waiting-retry", 2),
                                    ("delivered", 2)])
        got = json.loads(self.dravel("history", "in/daily.csv", "--json").stdout)
        failed = [e for e in got if e["kind"] == "failed"]
        self.assertRegex(failed[0]["detail"], "Ошибка выполнения команды")
        waiting = [e for e in got if e["kind"] == "waiting-retry"]
        self.assertRegex(waiting[0]["until"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertTrue(all(e["fingerprint"] == got[0]["fingerprint"] for e in got), "one content")
        self.assertEqual(len({e["id"] for e in got}), len(got))
        self.assertEqual(sorted(e["id"] for e in got), [e["id"] for e in got], "oldest first")
        self.assertEqual(r.stop(), 0)
        r = self.start()
        r.wait_for("Версия")
        self.assertEqual(self.events("in/daily.csv"), timeline, "the same after a restart")
        self.assertEqual(r.stop(), 0)

    def test_a_quarantined_file_shows_its_failures_and_where_it_was_set_aside(self):
        self.configure(command="exit 3", quarantine_after=2)
        self.write("in/bad.csv", "x\n")
        r = self.start()
        timeline = self.history_until(("quarantined", None), "in/bad.csv")
        self.assertEqual(timeline, [("seen", None), ("delivered", 1), ("failed", 2),
                                    ("waiting-retry", 2), ("failed", 2), ("quarantined", None)])
        day = time.strftime("%Y-%m-%d")
        kept = self.native("quarantine", day, "bad.csv")
        got = json.loads(self.dravel("history", "in/bad.csv", "--json").stdout)
        self.assertEqual(got[-1]["target"], kept)
        self.assertIn("failed 2 times", got[-1]["detail"])
        explain = self.dravel("explain", "in/bad.csv")
        self.assertEqual(explain.returncode, 0, explain.stderr)
        self.assertRegex(explain.stdout, rf"(?m)^quarantined: set aside to {re.escape(kept)} at {ISO}$")
        # The record kept under the quarantine path shows the last error.
        held = self.dravel("explain", os.path.join("quarantine", day, "bad.csv"))
        self.assertRegex(held.stdout, r"(?m)^rule 2 last error: Ошибка выполнения команды .+$")
        self.assertEqual(r.stop(), 0)
        r = self.start()
        r.wait_for("Версия")
        self.assertEqual(self.events("in/bad.csv"), timeline, "the same after a restart")
        self.assertEqual(r.stop(), 0)

    def test_a_file_seen_again_unchanged_adds_no_events(self):
        self.configure()
        self.write("in/a.txt", "a")
        r = self.start()
        timeline = self.history_until(("delivered", 2), "in/a.txt")
        # Passes go on every second; the file is listed again and again.
        passes = lambda: metric(self.port, "dravel_passes_total")
        start = passes() or 0
        poll(lambda: (passes() or 0) >= start + 3, what="three more passes")
        self.assertEqual(self.events("in/a.txt"), timeline)
        self.assertEqual(metric(self.port, "dravel_history_events_total"), len(timeline))
        self.assertEqual(metric(self.port, "dravel_history_pruned_total"), 0)
        self.assertEqual(r.stop(), 0)

    def test_without_history(self):
        # history_days: 0 keeps none; the rest goes on as before.
        self.configure(extra="history_days: 0\n")
        self.write("in/a.txt", "a")
        r = self.start()
        poll(lambda: os.path.exists(self.path("out", "a.txt")), what="the copy")
        self.assertIn("history_days is 0: no per-file history is kept", self.dravel("--check").stdout)
        got = self.dravel("history", "in/a.txt")
        self.assertEqual(got.stdout, "")
        self.assertIn("no events recorded", got.stderr)
        self.assertEqual(metric(self.port, "dravel_history_events_total"), 0)
        self.assertEqual(r.stop(), 0)

    @unittest.skipIf(WINDOWS, "Windows file names hold no control characters")
    def test_names_print_escaped(self):
        self.configure()
        name = "a\nseen\x1b[2Jz.txt"
        self.write("in/" + name, "alpha")
        r = self.start()
        self.history_until(("delivered", 2), "in/" + name)
        got = subprocess.run(EMULATOR + [DRAVEL_BIN, "history", "in/" + name], cwd=self.work,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        out = got.stdout.decode()
        self.assertNotRegex(out, "[\x00-\x09\x0b-\x1f\x7f]", "no control character reaches the terminal")
        self.assertEqual(len(out.splitlines()), 3)
        self.assertIn('a\\nseen\\x1b[2Jz.txt"', out)
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
