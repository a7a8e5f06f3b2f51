"""SFTP rules through the real binary against a private OpenSSH server."""
import os
import re
import unittest

import sshd_fixture
from harness import DravelTestCase, poll

SERVER = None


def setUpModule():
    global SERVER
    SERVER = sshd_fixture.start_module_server()


def tearDownModule():
    if SERVER:
        SERVER.stop()


HEAD = sshd_fixture.config_head()


def sftp_rule(key, folder, password=None, dst="out"):
    password = SERVER.password if password is None else password
    return sshd_fixture.sftp_rule_yaml(SERVER, key, folder, dst, password=password)


class SftpTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        # Each test uploads into a directory of its own in the test user's home.
        self.remote = os.path.join(SERVER.home, self.id().rsplit(".", 1)[1])
        self.remote_dir(self.remote)

    def remote_dir(self, path):
        os.makedirs(path)
        uid, gid = SERVER.user_ids()
        os.chown(path, uid, gid)
        return path

    def run_rules(self, *rules):
        self.config(HEAD + "".join(rules))
        return self.start()

    def assert_no_secret(self, run, *secrets):
        with open(self.path("logs", "dravel.log"), encoding="utf-8", errors="replace") as f:
            log_file = f.read()
        for name, text in (("standard error", run.stderr()), ("standard output", run.stdout()), ("log file", log_file)):
            for secret in secrets:
                self.assertNotIn(secret, text, f"password in {name}")

    def test_folder_is_a_prefix_joined_directly(self):
        content = os.urandom(300_000)
        self.write("in/a.txt", content)
        r = self.run_rules(sftp_rule(1, self.remote + "/"), sftp_rule(2, self.remote))
        r.wait_for(r"Файл загружен на сервер SFTP", count=2)
        self.assertEqual(r.stop(), 0)
        for remote in (os.path.join(self.remote, "a.txt"), self.remote + "a.txt"):
            with open(remote, "rb") as f:
                self.assertEqual(f.read(), content, remote)
        self.assertEqual(r.stdout(), "300000 bytes copied\n" * 2)
        self.assertNotIn("Ошибка", r.stderr())
        self.assert_no_secret(r, SERVER.password)

    def test_failed_upload_is_retried_at_the_next_scan(self):
        later = os.path.join(self.remote, "later")
        src = self.write("in/b.csv", "1,2,3\n")
        r = self.run_rules(sftp_rule(1, later + "/"))
        r.wait_for(r"Ошибка создания файла удаленного " + re.escape(os.path.join(later, "b.csv")))
        self.assertNotIn("Файл загружен на сервер SFTP", r.stderr())
        self.assertNotIn("Сохраняем отпечаток", r.stderr())
        self.remote_dir(later)
        r.wait_for(r"Файл загружен на сервер SFTP")
        r.wait_for(r'Сохраняем отпечаток".* srcAdr=' + re.escape(src))
        self.assertEqual(r.stop(), 0)
        with open(os.path.join(later, "b.csv")) as f:
            self.assertEqual(f.read(), "1,2,3\n")
        self.assertEqual(r.stdout(), "6 bytes copied\n")
        self.assert_no_secret(r, SERVER.password)

    def test_wrong_password_is_reported_without_the_password(self):
        wrong = "Wrong-e2e-7f3a9c"
        self.write("in/c.txt", "c")
        r = self.run_rules(sftp_rule(1, self.remote + "/", password=wrong))
        r.wait_for(r"Ошибка подключения 127\.0\.0\.1:" + str(SERVER.port), count=2)
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.remote, "c.txt")))
        self.assertEqual(r.stdout(), "")
        self.assert_no_secret(r, wrong, SERVER.password)


if __name__ == "__main__":
    unittest.main()
