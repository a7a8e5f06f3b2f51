"""Standard error that is the service manager's journal (JOURNAL_STREAM names
its device and inode) carries each record's priority in front, so the
journal can filter by it; any other standard error and the log file do not."""
import os
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, DravelTestCase, poll, signals_subscribed, skip_on_windows

CONFIG = """\
rescaninterval: 1
loglevel: info
state_file: ""
log_filename: dravel.log
scangroups:
  - enabled: true
    src_dirs: [missing]
    rules:
      1: {masks: ["*"], mode: copy, dst_dir: out, ifexists: skip}
"""


class JournalStreamTest(DravelTestCase):
    def run_with_stream(self, stream_of_stderr):
        """Runs the service to its first pass's end and stops it; gives what
        standard error got."""
        read_end, write_end = os.pipe()
        st = os.fstat(write_end)
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        if stream_of_stderr is not None:
            env["JOURNAL_STREAM"] = stream_of_stderr(st)
        proc = subprocess.Popen(EMULATOR + [DRAVEL_BIN], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        seen = b""
        with os.fdopen(read_end, "rb") as f:
            while b"missing" not in seen:
                chunk = f.read1(65536)
                if not chunk:
                    break
                seen += chunk
            # A stop signal before the service subscribed to it would just
            # end the process.
            poll(lambda: bool(EMULATOR) or signals_subscribed(proc.pid), what="signal subscription")
            proc.terminate()
            seen += f.read()
        self.assertEqual(proc.wait(timeout=DEADLINE), 0)
        return seen.decode("utf-8")

    @skip_on_windows("the journal is systemd's")
    def test_priorities_only_where_the_journal_reads(self):
        self.config(CONFIG)
        journal = self.run_with_stream(lambda st: f"{st.st_dev}:{st.st_ino}")
        lines = journal.splitlines()
        self.assertTrue(lines)
        for line in lines:
            level = {"<6>": "info", "<4>": "warning", "<3>": "error", "<7>": "debug", "<2>": "fatal"}[line[:3]]
            self.assertRegex(line, rf"^<\d>time=\"[^\"]+\" level={level} ")
        self.assertIn('<6>time="', journal)
        self.assertRegex(journal, r"<3>time=\"[^\"]+\" level=error msg=\"CTRL-C: Завершаю работу")
        with open(self.path("dravel.log"), encoding="utf-8") as f:
            self.assertTrue(all(line.startswith("time=") for line in f), "the log file has no prefixes")
        for name, stream in (("another stream", lambda st: f"{st.st_dev}:{st.st_ino + 1}"), ("none", None)):
            with self.subTest(name):
                os.remove(self.path("dravel.log"))
                plain = self.run_with_stream(stream)
                self.assertTrue(plain)
                self.assertTrue(all(line.startswith("time=") for line in plain.splitlines()), plain)


class LogToStderrTest(DravelTestCase):
    """log_to_stderr: false keeps each line once, in the file; standard error
    still gets the record the process ends with."""

    @skip_on_windows("the fatal start is the POSIX one")
    def test_the_file_alone_but_the_fatal_record(self):
        # The status page without its template: a fatal record after the log
        # is set up.
        self.config(CONFIG + "log_to_stderr: false\nenable_http: true\nlisten: 127.0.0.1:1\n")
        r = self.start()
        self.assertEqual(r.wait_exit(), 1)
        stderr = r.stderr()
        with open(self.path("dravel.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("level=info msg=\"Версия: ", log)
        self.assertNotIn("Версия: ", stderr, "an ordinary line is in the file only")
        fatal = [line for line in log.splitlines() if "level=fatal" in line]
        self.assertEqual(len(fatal), 1, log)
        self.assertIn(fatal[0], stderr.splitlines(), "the reason it ended is on standard error too")
        self.assertIn("stat.tmpl", fatal[0])

    def test_both_by_default(self):
        self.config(CONFIG)
        r = self.start()
        r.wait_for(r"level=info msg=\"Версия: ")
        self.assertEqual(r.stop(), 0)
        with open(self.path("dravel.log"), encoding="utf-8") as f:
            self.assertIn("level=info msg=\"Версия: ", f.read())


if __name__ == "__main__":
    unittest.main()
