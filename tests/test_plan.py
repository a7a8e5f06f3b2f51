"""`dravel plan`: a dry run over the files present now. For each, what every
rule of its group would do in the next pass (deliver, skip as done, wait for
an earlier rule, retry at a time), from the configuration and the ledger;
it touches nothing."""
import re
import unittest

from harness import DravelTestCase, poll, skip_on_windows, snapshot

CONFIG = """\
rescaninterval: 3600
retry_max_interval: 3600
loglevel: info
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    excludemasks: ['*.tmp']
    rules:
      10: {masks: ['*.txt'], mode: copy, dst_dir: out, ifexists: skip}
      20: {masks: ['*'], mode: exec, exec: "test ! -e {flag}"}
      30: {masks: ['*'], mode: move, dst_dir: done, ifexists: skip}
"""


class PlanTest(DravelTestCase):
    maxDiff = None

    def files(self):
        # SQLite folds a write-ahead log the service left into the ledger file
        # when the last connection closes, a reader's too: the ledger is
        # compared by what explain reads from it.
        seen = {p: v for p, v in snapshot(self.work).items() if not p.startswith("dravel.db")}
        seen["."] = None
        seen["explain"] = self.dravel("explain", "in/a.txt").stdout
        return seen

    def plan(self):
        before = self.files()
        r = self.dravel("plan")
        self.assertEqual(self.files(), before, "plan touches nothing")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return r.stdout

    @skip_on_windows("the command is a POSIX shell's")
    def test_before_and_after_a_pass(self):
        flag = self.write("failing", "yes")
        self.config(CONFIG.replace("{flag}", flag))
        self.write("in/a.txt", "a")
        self.write("in/b.log", "b")
        self.write("in/c.tmp", "c")
        a, b, c = (self.native("in", n) for n in ("a.txt", "b.log", "c.tmp"))
        self.assertEqual(self.plan(), (
            "ledger: dravel.db does not exist yet: every file is new to it\n"
            f"{a}\n  rule 10 (copy): deliver\n  rule 20 (exec): deliver\n"
            "  rule 30 (move): deliver once rule 10 delivered it\n"
            f"{b}\n  rule 20 (exec): deliver\n  rule 30 (move): deliver once rule 20 delivered it\n"
            f"{c}\n  nothing: excluded by excludemasks\n"))

        # One pass: the copy is delivered, the command fails, so the move
        # waits, and the retry is an hour or so away.
        r = self.start()

        def recorded():
            out = self.dravel("explain", "in/a.txt").stdout
            return out if re.search(r"(?m)^rule 20 failures: 1$", out) and "rule 10 delivered" in out else None
        poll(recorded, what="the pass's outcomes in the ledger", interval=0.2)
        poll(lambda: "rule 20 failures: 1" in self.dravel("explain", "in/b.log").stdout, interval=0.2,
             what="b.log's outcome in the ledger")
        self.assertEqual(r.stop(), 0)

        out = self.plan()
        when = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d"
        # A fingerprint taken within a second of the file's last change is
        # not trusted: the pass reads the file again first, and says so.
        again = r"(  read again: changed since its fingerprint was taken; as recorded:\n)?"
        self.assertRegex(out, "^" + re.escape(f"{a}\n") + again + re.escape("  rule 10 (copy): skip: done\n") +
                         rf"  rule 20 \(exec\): retry at {when} \(failed 1 time\)\n"
                         r"  rule 30 \(move\): wait for rule 20\n")
        self.assertRegex(out, re.escape(f"{b}\n") + again + rf"  rule 20 \(exec\): retry at {when} \(failed 1 time\)\n"
                         r"  rule 30 \(move\): wait for rule 20\n")
        # A redelivery asked for is planned as such.
        self.assertEqual(self.dravel("redeliver", "in/a.txt", "--rule", "10").returncode, 0)
        self.assertRegex(self.plan(), re.escape(f"{a}\n") + again
                         + re.escape("  rule 10 (copy): deliver again (a redelivery was requested)\n"))


if __name__ == "__main__":
    unittest.main()
