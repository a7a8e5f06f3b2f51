"""SFTP login by key, agent and secret files, through the real binary against
a private OpenSSH server."""
import os
import re
import tempfile
import unittest

import sshd_fixture
from harness import DravelTestCase

SERVER = None
# Debian 12's libssh2 signs with RSA keys only by SHA-1 ("ssh-rsa"), which
# OpenSSH refuses unless the server allows it again.
RSA_SERVER = None
KEYS = None  # directory of the client keys
AGENT = None
PASSPHRASE = "Pp-5e1f0c3a9b7d"
WRONG_PASSPHRASE = "Wrong-pp-7c21ad90"


def setUpModule():
    global SERVER, RSA_SERVER, KEYS, AGENT
    SERVER = sshd_fixture.start_module_server()
    RSA_SERVER = sshd_fixture.start_module_server(extra_config=["PubkeyAcceptedAlgorithms +ssh-rsa"])
    KEYS = tempfile.mkdtemp(prefix="dravel-keys-")
    authorized = [
        ("ed25519", "ed25519", "", None),
        ("rsa", "rsa", "", None),
        ("rsa-pem", "rsa", "", "PEM"),
        ("ecdsa", "ecdsa", "", None),
        ("ed25519-pp", "ed25519", PASSPHRASE, None),
        ("agent", "ed25519", "", None),
    ]
    for name, kind, passphrase, fmt in authorized:
        public_key = sshd_fixture.generate_public_key(KEYS, name, kind, passphrase, fmt)
        SERVER.add_authorized_key(public_key)
        RSA_SERVER.add_authorized_key(public_key)
    sshd_fixture.generate_public_key(KEYS, "stranger", "ed25519")  # never authorized
    with open(os.path.join(KEYS, "passphrase"), "w") as f:
        f.write(PASSPHRASE + "\n")
    with open(os.path.join(KEYS, "wrong-passphrase"), "w") as f:
        f.write(WRONG_PASSPHRASE + "\n")
    with open(os.path.join(KEYS, "password"), "w") as f:
        f.write(SERVER.password + "\n")
    AGENT = sshd_fixture.SshAgent(KEYS)
    AGENT.add(os.path.join(KEYS, "agent"))


def tearDownModule():
    if AGENT:
        AGENT.stop()
    for server in (SERVER, RSA_SERVER):
        if server:
            server.stop()
    if KEYS:
        for name in os.listdir(KEYS):
            os.remove(os.path.join(KEYS, name))
        os.rmdir(KEYS)


HEAD = sshd_fixture.config_head()


def rule(number, folder, server=None, **login):
    login = {k: v.replace("%KEYS%", KEYS) if isinstance(v, str) else v for k, v in login.items()}
    return sshd_fixture.sftp_rule_yaml(server or SERVER, number, folder + "/", **login)


def key(name):
    """A file in the key directory, which exists only once the module is set up."""
    return "%KEYS%/" + name


# Logins that work: the rule's name and its login keys ("server": "rsa" for
# the server that accepts SHA-1 RSA signatures).
GOOD = [
    ("ed25519", {"key_file": key("ed25519")}),
    ("rsa", {"key_file": key("rsa"), "server": "rsa"}),
    ("rsa_pem", {"key_file": key("rsa-pem"), "server": "rsa"}),
    ("ecdsa", {"key_file": key("ecdsa")}),
    ("passphrase_inline", {"key_file": key("ed25519-pp"), "key_passphrase": PASSPHRASE}),
    ("passphrase_file", {"key_file": key("ed25519-pp"), "key_passphrase_file": key("passphrase")}),
    ("agent", {"agent": True}),
    ("password_file", {"password_file": key("password")}),
    # Methods tried in order: a key the server refuses, then the password.
    ("key_then_password", {"key_file": key("stranger"), "password_file": key("password")}),
]

# Logins that fail, and what the report says after the address.
BAD = [
    ("stranger_key", {"key_file": key("stranger")}, r"Authentication failed: key \S+stranger: the server did not accept the key \(next attempt at "),
    ("rsa_by_default", {"key_file": key("rsa")},
     r"Authentication failed: key \S+rsa: the server did not accept the key \(this libssh2 signs with RSA keys only by SHA-1"),
    ("wrong_passphrase", {"key_file": key("ed25519-pp"), "key_passphrase_file": key("wrong-passphrase")},
     r"Authentication failed: key \S+ed25519-pp: the key could not be read \(wrong passphrase"),
    ("no_passphrase", {"key_file": key("ed25519-pp")}, r"Authentication failed: key \S+ed25519-pp: the key could not be read \(it needs a passphrase"),
    ("missing_key", {"key_file": key("absent")}, r"Authentication failed: key \S+absent: open: No such file or directory"),
    ("both_passwords", {"password": "x-inline", "password_file": key("password")},
     r"both password and password_file are set; use one"),
]


class SftpLoginTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.remote = os.path.join(SERVER.home, self.id().rsplit(".", 1)[1])
        os.makedirs(self.remote)
        os.chown(self.remote, *SERVER.user_ids())

    def folder(self, name, server=None):
        server = server or SERVER
        base = self.remote if server is SERVER else os.path.join(server.home, self.id().rsplit(".", 1)[1])
        path = os.path.join(base, name)
        os.makedirs(path)
        os.chown(path, *server.user_ids())
        return path

    def outputs(self, run):
        with open(self.path("logs", "dravel.log"), encoding="utf-8", errors="replace") as f:
            log_file = f.read()
        return {"standard error": run.stderr(), "standard output": run.stdout(), "log file": log_file}

    def assert_no_secret(self, run):
        for where, text in self.outputs(run).items():
            for secret in (PASSPHRASE, WRONG_PASSPHRASE, SERVER.password, "x-inline"):
                self.assertNotIn(secret, text, f"a secret in the {where}")

    def test_every_working_login_method(self):
        rules = []
        for number, (name, login) in enumerate(GOOD, 1):
            login = dict(login)
            server = RSA_SERVER if login.pop("server", None) == "rsa" else SERVER
            rules.append(rule(number, self.folder(name, server), server, **login))
        self.config(HEAD + "".join(rules))
        self.write("in/x.txt", "login works\n")
        r = self.start(env={"SSH_AUTH_SOCK": AGENT.sock})
        try:
            r.wait_for(r"Файл загружен на сервер SFTP", count=len(GOOD))
        except AssertionError as e:
            self.fail(f"{e}; errors:\n" + "\n".join(l for l in r.stderr().splitlines() if "level=error" in l))
        self.assertEqual(r.stop(), 0)
        for name, login in GOOD:
            with self.subTest(login=name):
                home = RSA_SERVER.home if login.get("server") == "rsa" else SERVER.home
                with open(os.path.join(home, self.id().rsplit(".", 1)[1], name, "x.txt")) as f:
                    self.assertEqual(f.read(), "login works\n")
        self.assert_no_secret(r)
        # The server saw the methods it was meant to: keys and the password.
        accepted = re.findall(r"^Accepted (\S+) for ", SERVER.server_log(), re.M)
        self.assertIn("publickey", accepted)
        self.assertIn("password", accepted)

    def test_failing_logins_are_reported_without_secrets(self):
        # One run each: a failure holds back the server's other files.
        self.write("in/x.txt", "login fails\n")
        for name, login, report in BAD:
            with self.subTest(login=name):
                self.config(HEAD + rule(1, self.folder(name), **login))
                r = self.start()
                r.wait_for(r"Ошибка подключения 127\.0\.0\.1:" + str(SERVER.port) + " " + report)
                self.assertEqual(r.stop(), 0)
                self.assertFalse(os.path.exists(os.path.join(self.remote, name, "x.txt")))
                self.assert_no_secret(r)
                os.remove(self.path("logs", "dravel.log"))

    def test_exposed_secret_in_fm_yaml_is_warned_of(self):
        folder = self.folder("warned")
        for mode, secret_inline, warned in ((0o644, True, True), (0o600, True, False), (0o644, False, False)):
            with self.subTest(mode=oct(mode), inline=secret_inline):
                login = {"key_file": key("ed25519-pp")}
                login["key_passphrase" if secret_inline else "key_passphrase_file"] = (
                    PASSPHRASE if secret_inline else key("passphrase"))
                os.chmod(self.config(HEAD + rule(1, folder, **login)), mode)
                r = self.start()
                r.wait_for(r"Версия: ")
                self.assertEqual(r.stop(), 0)
                found = re.search(r"level=warning .*содержит пароль или парольную фразу", r.stderr())
                self.assertEqual(bool(found), warned, r.stderr())
                for where, text in self.outputs(r).items():
                    self.assertNotIn(PASSPHRASE, text, f"the passphrase in the {where}")
                os.remove(self.path("logs", "dravel.log"))


if __name__ == "__main__":
    unittest.main()
