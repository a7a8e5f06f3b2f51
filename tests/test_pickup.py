"""Safe pickup: only the file that was checked is delivered, never a file a
link points to, never a file still being written, and a move deletes only the
very file it copied."""
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

import sshd_fixture
from harness import DravelTestCase, poll

SECRET = b"root-only secret bytes\n"

HEAD = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
{group_extra}    rules:
"""


def rule(key, mode, dst, masks, extra=""):
    text = f"      {key}:\n        masks: {masks}\n        mode: {mode}\n        dst_dir: {dst}\n"
    for line in extra.splitlines():
        text += f"        {line}\n"
    return text


def other_fs_dir(test):
    """A scratch directory on another file system than the working directory
    (/dev/shm is a tmpfs), removed after the test."""
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(test.tmp).st_dev:
        test.skipTest("no second file system at /dev/shm")
    d = tempfile.mkdtemp(prefix="dravel-e2e-", dir="/dev/shm")
    test.addCleanup(shutil.rmtree, d, True)
    return d


def files_under(root):
    for base, _, names in os.walk(root):
        for n in names:
            yield os.path.join(base, n)


class SwapFixture(DravelTestCase):
    """The victim is listed as a regular file, queued behind a file whose rule
    holds the only worker for a few seconds, and replaced meanwhile."""

    def run_swap(self, mode, dst, replace_with, extra="", victim_rule=None):
        secret = os.path.join(self.tmp, "secret")
        with open(secret, "wb") as f:
            f.write(SECRET)
        os.chmod(secret, 0o600)
        self.write("in/a_hold", "hold")
        victim = self.write("in/victim", "harmless\n")
        self.config(HEAD.format(group_extra="")
                    + rule(1, "exec", "held", "[a_hold]", "exec: sleep 3")
                    + (victim_rule or rule(2, mode, dst, "[victim]", extra)))
        r = self.start()
        r.wait_for(r"Проверяем файл " + re.escape(self.path("in", "a_hold")))
        os.unlink(victim)
        replace_with(victim, secret)
        r.wait_for(r'level=error msg="Ошибка открытия файла ' + re.escape(victim))
        return r, victim

    SWAPS = {
        "link": (lambda p, secret: os.symlink(secret, p), "is a symbolic link"),
        "fifo": (lambda p, secret: os.mkfifo(p), "not a regular file"),
        "directory": (lambda p, secret: os.mkdir(p), "is a directory"),
    }

    def check_refused(self, r, victim, reason, dst_root):
        # Later passes skip the link or directory at the listing; the victim
        # is never taken for handled.
        r.wait_for(r"Сканируем каталог", count=3)
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertRegex(err, r"(?i)Ошибка открытия файла " + re.escape(victim) + r" [^\n]*" + reason)
        self.assertNotIn("Пропускаем файл - уже перенесен " + victim, err)
        for p in files_under(dst_root):
            with open(p, "rb") as f:
                self.assertNotEqual(f.read(), SECRET, p)
        self.assertNotIn("victim", " ".join(files_under(dst_root)))
        self.assertFalse(os.path.exists(self.path("stat.json")) and "victim" in open(self.path("stat.json")).read())


class SwapAfterScanTest(SwapFixture):
    def test_copy_and_same_fs_move_refuse_what_was_swapped_in(self):
        for mode in ("copy", "move"):
            for name, (swap, reason) in self.SWAPS.items():
                with self.subTest(mode=mode, swap=name):
                    self.tearDown()
                    self.setUp()
                    r, victim = self.run_swap(mode, "out", swap)
                    self.check_refused(r, victim, reason, self.path("out"))
                    if name == "link":
                        self.assertTrue(os.path.islink(victim), "the link itself stays where it was")

    def test_cross_fs_move_refuses_a_link(self):
        dst = other_fs_dir(self)
        swap, reason = SwapFixture.SWAPS["link"]
        r, victim = self.run_swap("move", dst, swap)
        self.check_refused(r, victim, reason, dst)


class SftpSwapAfterScanTest(SwapFixture):
    @classmethod
    def setUpClass(cls):
        cls.server = sshd_fixture.start_module_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_upload_refuses_a_link(self):
        remote = os.path.join(self.server.home, "swap")
        os.makedirs(remote, exist_ok=True)
        os.chown(remote, *self.server.user_ids())
        swap, reason = self.SWAPS["link"]
        r, victim = self.run_swap("SFTP", "out", swap, victim_rule=sshd_fixture.sftp_rule_yaml(
            self.server, 2, remote + "/", password=self.server.password))
        self.check_refused(r, victim, reason, remote)


class StabilityGateTest(DravelTestCase):
    """A producer appending every 200 ms for 3 s, with min_age 1: the file is
    delivered once, complete."""

    CHUNK = b"x" * 4096

    def produce(self, path, reopen):
        def run():
            f = None if reopen else open(path, "ab")
            for _ in range(15):
                if reopen:
                    with open(path, "ab") as g:
                        g.write(self.CHUNK)
                else:
                    f.write(self.CHUNK)
                    f.flush()
                time.sleep(0.2)
            if f:
                f.close()
        t = threading.Thread(target=run)
        t.start()
        return t

    def test_slow_producer_is_delivered_once_complete(self):
        cases = [("copy", False, False), ("copy", True, True), ("move", False, True),
                 ("move", True, False), ("copy", False, True)]
        for mode, other_fs, reopen in cases:
            with self.subTest(mode=mode, other_fs=other_fs, reopen=reopen):
                self.tearDown()
                self.setUp()
                dst = other_fs_dir(self) if other_fs else self.path("out")
                os.makedirs(self.path("in"))
                src = self.path("in", "growing.bin")
                open(src, "wb").close()
                self.config(HEAD.format(group_extra="    min_age: 1\n")
                            + rule(1, mode, dst, "['*']", "ifexists: replace"))
                r = self.start()
                producer = self.produce(src, reopen)
                producer.join()
                done = "Файл скопирован" if mode == "copy" else "Файл перемещён"
                r.wait_for(done)
                if mode == "copy":
                    r.wait_settled([src])
                else:
                    r.wait_for(r"Сканируем каталог", count=r.stderr().count("Сканируем каталог") + 2)
                self.assertEqual(r.stop(), 0)
                err = r.stderr()
                self.assertEqual(err.count(f'msg="{done}"'), 1, err[-3000:])
                self.assertIn("Пропускаем файл - ещё изменяется " + src, err)
                with open(os.path.join(dst, "growing.bin"), "rb") as f:
                    self.assertEqual(f.read(), self.CHUNK * 15)
                self.assertEqual(os.path.exists(src), mode == "copy")
                self.assertNotIn("Ошибка", err)


if __name__ == "__main__":
    unittest.main()
