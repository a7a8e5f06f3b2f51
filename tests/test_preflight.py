"""`dravel --check` says beforehand what the start would meet: a missing
template, a ledger directory, source directories and key files the service's
user cannot reach, a secret others may read, and the log defaults that fill a
disk; each a counted finding on its line."""
import os
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, SOURCE_DIR, WINDOWS, DravelTestCase, skip_on_windows

# Lines: 1-3 the log and pass settings, 4 scangroups, 5 the group, 6 create_src,
# 7 src_dirs, 8 rules, 9 the rule key, 10 masks, 11 onwards the case's own.
HEAD = """\
rescaninterval: 5
loglevel: info
log_max_backups: 5
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [{src}]
    rules:
      10:
        masks: ["*"]
"""
COPY = "        mode: copy\n        dst_dir: out\n        ifexists: skip\n"
SFTP = ("        mode: SFTP\n        SFTP:\n          ip_server: 127.0.0.1\n          folder: /up/\n"
        "          login: u\n")


class PreflightTest(DravelTestCase):
    def check(self, *args):
        r = subprocess.run(EMULATOR + [DRAVEL_BIN, "--check", *args], cwd=self.work,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(r.stderr, "", "every finding is on standard output, none a stray log line")
        return r

    def assert_findings(self, r, expected, status):
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:-1], expected, r.stdout)
        errors = sum(1 for e in expected if ": error: " in e)
        self.assertEqual(lines[-1], f"fm.yaml: {errors} error{'' if errors == 1 else 's'}, "
                                    f"{len(expected) - errors} warning{'' if len(expected) - errors == 1 else 's'}")
        self.assertEqual(r.returncode, status, r.stdout)

    @skip_on_windows("the cases name POSIX paths")
    def test_what_the_start_would_meet(self):
        w = self.work
        cases = [
            ("log defaults left unset", "rescaninterval: 5\nscangroups: []\n", 0, [
                "fm.yaml:1: warning: loglevel is not set, so it is DEBUG: several records for every file and "
                "pass, megabytes a minute on a busy service; add `loglevel: INFO`",
                "fm.yaml:1: warning: log_max_backups and log_max_age are not set, so rotated logs are kept for "
                "ever; add `log_max_backups: 10`",
            ]),
            ("log defaults chosen", "rescaninterval: 5\nloglevel: debug\nlog_max_age: 7\nscangroups: []\n", 0, []),
            ("status page without its template", HEAD.format(src="in") + COPY + "enable_http: true\n", 1, [
                f"fm.yaml:14: error: enable_http is true but the status page's template cannot be read by this "
                f"user ({w}/stat.tmpl: No such file or directory): the service does not start",
            ]),
            ("ledger in a missing directory", HEAD.format(src="in") + COPY + "state_file: gone/dravel.db\n", 1, [
                f"fm.yaml:14: error: state_file {w}/gone/dravel.db: this user cannot make files in its directory "
                f"({w}/gone: No such file or directory): the service does not start",
            ]),
            ("key files that are not there", HEAD.format(src="in") + SFTP
             + "          key_file: keys/id\n          key_passphrase_file: keys/pass\n", 1, [
                f"fm.yaml:16: error: key_file {w}/keys/id cannot be read by this user ({w}/keys/id: No such file "
                f"or directory): the rule cannot log in",
                f"fm.yaml:17: error: key_passphrase_file {w}/keys/pass cannot be read by this user "
                f"({w}/keys/pass: No such file or directory): the rule cannot log in",
            ]),
            ("a source directory under a file", HEAD.format(src="blocker/in") + COPY, 0, [
                f"fm.yaml:7: warning: source directory {w}/blocker/in cannot be created by this user "
                f"({w}/blocker: Not a directory): every pass skips it",
            ]),
        ]
        for name, text, status, expected in cases:
            with self.subTest(name):
                self.config(text)
                self.write("blocker", "a file, not a directory")
                self.assert_findings(self.check(), expected, status)
        self.assertEqual(sorted(os.listdir(w)), ["blocker", "fm.yaml"], "--check makes nothing")

    @skip_on_windows("permission bits and users are POSIX")
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "judging another user needs a second user")
    def test_as_the_services_user(self):
        # Reachable by anyone down to the working directory; then one
        # directory only its owner (root) may enter.
        os.chmod(self.tmp, 0o755)
        os.chmod(self.work, 0o755)
        os.makedirs(self.path("root-only"), mode=0o700)
        os.makedirs(self.path("listed"), mode=0o755)
        self.write("key", "k", mode=0o600)
        self.write("stat.tmpl", "page", mode=0o644)
        self.config(HEAD.format(src="root-only/in, listed, root-only") + SFTP + "          key_file: key\n"
                    + "enable_http: true\nstate_file: ''\n")
        w = self.work
        self.assert_findings(self.check(), [], 0)
        self.assert_findings(self.check("--as-user", "nobody"), [
            f"fm.yaml:7: warning: source directory {w}/root-only/in cannot be created by user nobody "
            f"({w}/root-only: Permission denied): every pass skips it",
            f"fm.yaml:7: warning: source directory {w}/root-only cannot be listed by user nobody "
            f"({w}/root-only: Permission denied): every pass skips it",
            f"fm.yaml:16: error: key_file {w}/key cannot be read by user nobody ({w}/key: Permission denied): "
            f"the rule cannot log in",
        ], 1)
        r = self.check("--as-user", "no-such-user-here")
        self.assertEqual(r.returncode, 1)
        self.assertIn("error: --as-user: user no-such-user-here: no such user", r.stdout)

    @skip_on_windows("permission bits are POSIX")
    def test_a_secret_is_kept_the_debian_way(self):
        text = HEAD.format(src="in") + SFTP + "          password: Secret-Pw-9\n"
        own_group = os.getegid()
        cases = [
            # The service's group may read it, others not: the packaged way.
            (0o640, own_group, []),
            (0o600, own_group, []),
            (0o644, own_group, [
                "fm.yaml: warning: Файл fm.yaml содержит пароль или парольную фразу и доступен для чтения группе "
                "или всем (права 0644): отдайте его группе службы (chown root:dravel; chmod 0640) или перенесите "
                "секрет в password_file / key_passphrase_file",
            ]),
        ]
        for mode, group, expected in cases:
            with self.subTest(mode=oct(mode)):
                p = self.config(text)
                os.chown(p, -1, group)
                os.chmod(p, mode)
                r = self.check()
                self.assert_findings(r, expected, 0)
                self.assertNotIn("Secret-Pw-9", r.stdout)


if __name__ == "__main__":
    unittest.main()
