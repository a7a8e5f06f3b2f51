"""Verification on request (a rule's `verify`) through the real binary: a
copy, a move across file systems and an upload to a real OpenSSH server
whose published copy is altered before it is read back. The bad copy goes,
the error is reported, the rule stays owed and its retry delivers the file
as it is. The alteration is a test seam of the test build
(DRAVEL_TEST_CORRUPT_AFTER_PUBLISH names the file; the first read-back of
its copy in a process finds a byte added)."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import sshd_fixture
from harness import DEADLINE, DRAVEL_BIN, EMULATOR, DravelTestCase, logged_value, poll
from test_http import free_port
from test_metrics import get, samples

SERVER = None


def setUpModule():
    global SERVER
    try:
        SERVER = sshd_fixture.start_module_server()
    except unittest.SkipTest:
        SERVER = None  # the local cases run without it


def tearDownModule():
    if SERVER:
        SERVER.stop()


# The first retry of a failed rule waits one rescan interval: long enough
# for the test to look at the owed state before the retry comes.
HEAD = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 8
loglevel: debug
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    rules:
"""

CORRUPT = {"DRAVEL_TEST_CORRUPT_AFTER_PUBLISH": "a.bin"}


def rule(mode, dst, verify, ifexists="skip"):
    return (f"      1:\n        masks: ['*']\n        mode: {mode}\n        dst_dir: '{dst}'\n"
            f"        ifexists: {ifexists}\n        verify: {str(verify).lower()}\n")


class VerifyTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.a = os.urandom(3 * 1024 * 1024 + 17)  # a large file: its bytes are not kept
        self.b = b"small and left alone\n"
        self.write("in/a.bin", self.a)
        self.write("in/b.bin", self.b)

    def other_file_system(self):
        """A directory on a file system other than the test's (/dev/shm is a
        tmpfs), removed after the test."""
        if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(self.tmp).st_dev:
            self.skipTest("no second file system at /dev/shm")
        d = tempfile.mkdtemp(prefix="dravel-e2e-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def run_rule(self, text, env=None):
        self.config(HEAD.format(port=self.port) + text)
        return self.start(env=env)

    def verify_counts(self):
        status, _, text = get(self.port, "/metrics")
        self.assertEqual(status, 200)
        s = samples(text)
        return {r: s[("dravel_verify_total", frozenset({("result", r)}))] for r in ("ok", "mismatch", "error")}

    def explain(self, path):
        r = subprocess.run(EMULATOR + [DRAVEL_BIN, "explain", path], cwd=self.work, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def read_bytes(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def check_caught(self, run, failure, copy_of_a, copy_of_b, source_kept):
        """The walk every case shares once the service runs: the mismatch is
        reported, the bad copy is gone, the rule is owed (the source kept
        where the rule would remove it), and the retry delivers."""
        run.wait_for(failure + r".*verify .*a\.bin: the copy read back differs from the source")
        self.assertIsNone(self.read_bytes(copy_of_a), "the bad copy is removed")
        self.assertEqual(os.path.exists(self.path("in", "a.bin")), source_kept)
        out = poll(lambda: (lambda o: o if re.search(r"^rule 1 next retry: ", o, re.M) else None)(
            self.explain("in/a.bin")), what="rule 1 owed in explain", interval=0.2)
        self.assertRegex(out, r"(?m)^rule 1 failures: 1$")
        poll(lambda: self.read_bytes(copy_of_a) == self.a, what="a.bin delivered on the retry")
        self.assertEqual(self.read_bytes(copy_of_b), self.b)
        poll(lambda: self.verify_counts() == {"ok": 2, "mismatch": 1, "error": 0}, what="verify counters")
        self.assertEqual(len(re.findall(failure, run.stderr())), 1, "one failure, then the retry")
        self.assertEqual(run.stop(), 0)

    def test_copy_catches_a_corrupted_destination(self):
        r = self.run_rule(rule("copy", "out", True), CORRUPT)
        self.check_caught(r, r"Ошибка копирования файла", self.path("out", "a.bin"), self.path("out", "b.bin"),
                          source_kept=True)
        self.assertEqual(r.stderr().count('msg="Файл скопирован" dst=' + logged_value(self.path("out", "a.bin"))), 1)

    def test_move_across_file_systems_keeps_the_source_until_verified(self):
        other = self.other_file_system()
        r = self.run_rule(rule("move", other, True), CORRUPT)
        self.check_caught(r, r"Ошибка перемещения файла", os.path.join(other, "a.bin"),
                          os.path.join(other, "b.bin"), source_kept=True)
        self.assertFalse(os.path.exists(self.path("in", "a.bin")), "moved once verified")
        self.assertFalse(os.path.exists(self.path("in", "b.bin")))

    def test_upload_is_read_back_from_the_server(self):
        if SERVER is None:
            self.skipTest("no OpenSSH server here")
        remote = os.path.join(SERVER.home, self.id().rsplit(".", 1)[1])
        os.makedirs(remote)
        os.chown(remote, *SERVER.user_ids())
        text = sshd_fixture.sftp_rule_yaml(SERVER, 1, remote + "/", password=SERVER.password) + "        verify: true\n"
        r = self.run_rule(text, CORRUPT)
        self.check_caught(r, r"Ошибка копирования файла", os.path.join(remote, "a.bin"),
                          os.path.join(remote, "b.bin"), source_kept=True)
        self.assertEqual(r.stderr().count('msg="Файл загружен на сервер SFTP"'), 2)
        self.assertEqual([n for n in os.listdir(remote) if n.startswith(".")], [], "no temporary file left")

    def test_without_verify_or_with_a_rename_nothing_is_read_back(self):
        cases = [("copy without verify", "copy", False, "out"),
                 ("move within the file system", "move", True, "moved")]
        for name, mode, verify, dst in cases:
            with self.subTest(name):
                self.write("in/a.bin", self.a)
                self.write("in/b.bin", self.b)
                r = self.run_rule(rule(mode, dst, verify), CORRUPT)
                r.wait_for(r'msg="Файл (скопирован|перемещён)"', count=2)
                self.assertEqual(self.read_bytes(self.path(dst, "a.bin")), self.a)
                self.assertEqual(self.read_bytes(self.path(dst, "b.bin")), self.b)
                self.assertEqual(self.verify_counts(), {"ok": 0, "mismatch": 0, "error": 0})
                self.assertNotIn("Ошибка", r.stderr())
                self.assertNotIn("Копия проверена", r.stderr())
                self.assertEqual(r.stop(), 0)
                shutil.rmtree(self.path("in"))
                for n in glob.glob(self.path("dravel.db*")):
                    os.remove(n)


if __name__ == "__main__":
    unittest.main()
