"""Pulling files from a remote SFTP server, through the real binary against a
private OpenSSH server: every file fetched and delivered once, also across
restarts and across a fleet; a file still being uploaded is left until it is
complete; the remote file deleted or moved only after every rule delivered
it; a server that goes away mid-batch; a wrong host key.

OpenSSH offers no md5-hash or check-file, so these fetches are checked by
size (and by the server's size and time after the read) only."""
import collections
import hashlib
import os
import re
import threading
import time
import unittest
import urllib.request

import pg_fixture
import sshd_fixture
from harness import SEP, Dravel, DravelTestCase, free_port, logged_value, poll

SERVER = None
PG = None
DEADLINE = 180

FETCHED = re.compile(r'msg="Файл получен".*? src="?([^"\s]+)')
COPIED = re.compile(r'msg="Файл скопирован" dst="?([^"\s]+)')


def base(path):
    """The name at the end of a logged path, whatever its separators."""
    return re.split(SEP, path)[-1]


def setUpModule():
    global SERVER
    SERVER = sshd_fixture.start_module_server()


def tearDownModule():
    if SERVER:
        SERVER.stop()
    if PG:
        PG.stop()


class PullCase(DravelTestCase):
    """A remote directory of its own on the module's server, and the password file."""

    def setUp(self):
        super().setUp()
        name = self.id().rsplit(".", 1)[1]
        self.remote = os.path.join(SERVER.home, name)
        self.mkremote(self.remote)
        self.secret = os.path.join(self.tmp, "password")
        with open(self.secret, "w") as f:
            f.write(SERVER.password)
        os.chmod(self.secret, 0o600)

    def mkremote(self, path):
        os.makedirs(path, exist_ok=True)
        os.chown(path, *SERVER.user_ids())

    def url(self, path=None):
        return f"sftp://{SERVER.user}@127.0.0.1:{SERVER.port}{path or self.remote}"

    def put_remote(self, name, content, age=10):
        """A file on the server, owned by its user, last changed `age` seconds ago."""
        p = os.path.join(self.remote, name)
        with open(p, "wb") as f:
            f.write(content)
        os.chown(p, *SERVER.user_ids())
        past = time.time() - age
        os.utime(p, (past, past))
        return p

    def staged_files(self, root):
        return [f for _, _, fs in os.walk(root) for f in fs]

    def yaml(self, rules, known_hosts=None, extra="", head=""):
        return f"""\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
retry_max_interval: 1
loglevel: debug
log_filename: logs/dravel.log
{head}scangroups:
  - enabled: true
    src_dirs: ['{self.url()}']
    source_sftp:
      known_hosts: '{known_hosts or SERVER.known_hosts}'
      password_file: '{self.secret}'
{extra}    rules:
{rules}"""

    @staticmethod
    def copy_rule(number, dst, masks="['*']"):
        return (f"      {number}:\n        masks: {masks}\n        mode: copy\n"
                f"        dst_dir: {dst}\n        ifexists: replace\n")

    def delivered(self, dst, contents):
        n = 0
        for name, content in contents.items():
            try:
                with open(os.path.join(dst, name), "rb") as f:
                    n += f.read() == content
            except FileNotFoundError:
                pass
        return n

class PullTest(PullCase):
    def test_every_file_is_delivered_once_across_two_restarts(self):
        """500 files reach the server in three lots, one per run: each run
        takes its own lot and leaves the earlier ones be."""
        contents = {f"f{i:03d}.dat": os.urandom(1000 + i * 37) for i in range(500)}
        names = sorted(contents)
        lots = (names[:200], names[200:350], names[350:])
        out = self.path("out")
        self.config(self.yaml(self.copy_rule(1, out)))
        logs = []
        so_far = {}
        for lot in lots:
            for name in lot:
                self.put_remote(name, contents[name])
                so_far[name] = contents[name]
            r = self.start()
            poll(lambda: self.delivered(out, so_far) == len(so_far), DEADLINE, what=f"{len(so_far)} files")
            # Passes after the last delivery, so a second fetch would show.
            r.wait_for("Обработка каталога завершена", count=r.stderr().count("Обработка каталога завершена") + 2)
            self.assertEqual(r.stop(), 0)
            logs.append(r.stderr())
        per_run = [collections.Counter(base(u) for u in FETCHED.findall(t)) for t in logs]
        for lot, fetched in zip(lots, per_run):
            self.assertEqual(set(fetched), set(lot))
        text = "".join(logs)
        fetched = collections.Counter(base(u) for u in FETCHED.findall(text))
        copied = collections.Counter(base(d) for d in COPIED.findall(text))
        self.assertEqual(set(fetched), set(contents))
        self.assertEqual(set(fetched.values()), {1}, [n for n, c in fetched.items() if c != 1])
        self.assertEqual(set(copied), set(contents))
        self.assertEqual(set(copied.values()), {1}, [n for n, c in copied.items() if c != 1])
        self.assertEqual(self.delivered(out, contents), len(contents))
        # The remote files stay (keep), the staged copies go.
        self.assertEqual(len(os.listdir(self.remote)), 500)
        staged = [f for _, _, fs in os.walk(self.path("staging")) for f in fs]
        self.assertEqual(staged, [])
        self.assertNotIn(SERVER.password, text)
        self.assertNotRegex(text, r'level=error msg="Ошибка')

    def test_a_file_being_uploaded_is_fetched_only_when_complete(self):
        out = self.path("out")
        self.config(self.yaml(self.copy_rule(1, out)))
        r = self.start()
        r.wait_for("Обработка каталога завершена")
        p = os.path.join(self.remote, "slow.bin")
        written = b""
        with open(p, "wb") as f:
            os.chown(p, *SERVER.user_ids())
            for i in range(15):  # every 200 ms for 3 s
                chunk = os.urandom(4096 + i)
                f.write(chunk)
                f.flush()
                written += chunk
                time.sleep(0.2)
        poll(lambda: self.delivered(out, {"slow.bin": written}) == 1, DEADLINE, what="the complete file")
        r.wait_for("Обработка каталога завершена", count=r.stderr().count("Обработка каталога завершена") + 2)
        self.assertEqual(r.stop(), 0)
        text = r.stderr()
        self.assertEqual(len(FETCHED.findall(text)), 1, text[-3000:])
        with open(os.path.join(out, "slow.bin"), "rb") as f:
            self.assertEqual(f.read(), written)

    def test_delete_waits_until_a_failing_rule_delivered(self):
        content = b"payload\n" * 100
        remote = self.put_remote("a.txt", content)
        out1, out2 = self.path("out1"), self.path("out2")
        # A file where the second rule's directory should be: it fails until removed.
        self.write("out2", "in the way")
        self.config(self.yaml(self.copy_rule(1, out1) + self.copy_rule(2, out2),
                              extra="    remote_after: delete\n"))
        r = self.start()
        r.wait_for(r'level=error msg="Ошибка создания каталога-назначения', count=3)
        self.assertTrue(os.path.exists(remote), "deleted while rule 2 owes the file")
        self.assertEqual(self.delivered(out1, {"a.txt": content}), 1)
        os.remove(self.path("out2"))
        poll(lambda: not os.path.exists(remote), DEADLINE, what="the remote file to go")
        self.assertEqual(self.delivered(out2, {"a.txt": content}), 1)
        r.wait_for('msg="Удалённый файл удалён"')
        poll(lambda: not [f for _, _, fs in os.walk(self.path("staging")) for f in fs], DEADLINE,
             what="the staged copy to go")
        text = r.stderr()
        self.assertLess(text.index(f'msg="Файл скопирован" dst={logged_value(os.path.join(out2, "a.txt"))}'),
                        text.index('msg="Удалённый файл удалён"'))
        self.assertEqual(r.stop(), 0)

    def test_a_lost_staged_copy_is_fetched_again_not_deleted_remotely(self):
        content = b"keep me\n" * 50
        remote = self.put_remote("b.txt", content)
        out1, out2 = self.path("out1"), self.path("out2")
        self.write("out2", "in the way")
        self.config(self.yaml(self.copy_rule(1, out1) + self.copy_rule(2, out2),
                              extra="    remote_after: delete\n"))
        r = self.start()
        r.wait_for(r'level=error msg="Ошибка создания каталога-назначения', count=2)
        staged = self.staged_files(self.path("staging"))
        self.assertEqual(staged, ["b.txt"])
        for root, _, files in os.walk(self.path("staging")):
            for f in files:
                os.remove(os.path.join(root, f))
        r.wait_for('level=error msg="Полученная копия пропала, файл будет получен заново')
        self.assertTrue(os.path.exists(remote), "deleted though rule 2 never had it")
        os.remove(self.path("out2"))
        poll(lambda: not os.path.exists(remote), DEADLINE, what="the remote file to go")
        self.assertEqual(self.delivered(out2, {"b.txt": content}), 1)
        self.assertEqual(r.stop(), 0)
        self.assertEqual(len(FETCHED.findall(r.stderr())), 2)

    def test_a_large_file_shared_between_sessions_arrives_whole(self):
        # Alone, the large file still has the sessions the limit allows.
        for case, companions in (("with a small file", {"small.txt": b"small\n"}),
                                 ("alone", {})):
            with self.subTest(case):
                self.remote = os.path.join(SERVER.home, f"{self.id().rsplit('.', 1)[1]}-{len(companions)}")
                self.mkremote(self.remote)
                big = os.urandom(40 << 20) + b"tail"
                files = {"big.bin": big, **companions}
                for name, content in files.items():
                    self.put_remote(name, content)
                out = self.path(f"out-{len(companions)}")
                text = self.yaml(self.copy_rule(1, out)).replace(
                    "      password_file:", "      max_connections: 3\n      password_file:")
                self.config(text)
                logins = SERVER.logins()
                r = self.start()
                poll(lambda: self.delivered(out, files) == len(files), DEADLINE, what="every file")
                self.assertEqual(r.stop(), 0)
                self.assertEqual(len(FETCHED.findall(r.stderr())), len(files))
                self.assertIn(f"bytes={len(big)}", r.stderr())
                self.assertGreaterEqual(SERVER.logins() - logins, 3, "not read over three sessions")

    def test_move_renames_on_the_server(self):
        done = os.path.join(SERVER.home, self.id().rsplit(".", 1)[1] + "-done")
        self.mkremote(done)
        contents = {f"m{i}.txt": f"file {i}\n".encode() for i in range(5)}
        for name, content in contents.items():
            self.put_remote(name, content)
        out = self.path("out")
        port = free_port()
        self.config(self.yaml(self.copy_rule(1, out), extra=f"    remote_after: move:{done}/\n",
                              head=f"metrics_listen: 127.0.0.1:{port}\n"))
        r = self.start()
        poll(lambda: sorted(os.listdir(done)) == sorted(contents), DEADLINE, what="files moved on the server")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as resp:
            metrics = resp.read().decode()
        server = f"127.0.0.1:{SERVER.port}"
        listed = re.search(rf'dravel_remote_listings_total{{server="{server}",result="ok"}} (\d+)', metrics)
        self.assertIsNotNone(listed, metrics)
        self.assertGreaterEqual(int(listed.group(1)), 2)
        self.assertIn(f'dravel_remote_listings_total{{server="{server}",result="error"}} 0', metrics)
        self.assertIn(f"dravel_remote_fetched_bytes_total {sum(map(len, contents.values()))}", metrics)
        self.assertIn("dravel_remote_fetched_files_total 5", metrics)
        self.assertIn("dravel_remote_fetch_seconds ", metrics)
        self.assertEqual(os.listdir(self.remote), [])
        self.assertEqual(self.delivered(out, contents), len(contents))
        for name, content in contents.items():
            with open(os.path.join(done, name), "rb") as f:
                self.assertEqual(f.read(), content)
        self.assertEqual(r.stop(), 0)

    def test_a_server_stopped_mid_batch_loses_nothing_and_doubles_nothing(self):
        contents = {f"s{i:03d}.bin": os.urandom(64 * 1024 + i) for i in range(300)}
        for name, content in contents.items():
            self.put_remote(name, content)
        out = self.path("out")
        self.config(self.yaml(self.copy_rule(1, out)))
        r = self.start()
        try:
            poll(lambda: self.delivered(out, contents) >= 20, DEADLINE, what="the first files")
            SERVER.halt()
            r.wait_for(r'level=error msg="(Не удалось получить список файлов|Ошибка получения файла)')
            time.sleep(2)
        finally:
            SERVER.resume()
        poll(lambda: self.delivered(out, contents) == len(contents), DEADLINE, what="all 300 files")
        r.wait_for("Обработка каталога завершена", count=r.stderr().count("Обработка каталога завершена") + 2)
        self.assertEqual(r.stop(), 0)
        text = r.stderr()
        fetched = collections.Counter(base(u) for u in FETCHED.findall(text))
        self.assertEqual(set(fetched), set(contents))
        self.assertEqual(set(fetched.values()), {1})
        copied = collections.Counter(base(d) for d in COPIED.findall(text))
        self.assertEqual(set(copied.values()), {1})
        leftovers = [f for _, _, fs in os.walk(self.path("staging")) for f in fs if f.endswith(".part")]
        self.assertEqual(leftovers, [])

    def test_a_wrong_host_key_refuses_the_pull(self):
        self.put_remote("a.txt", b"secret data\n")
        other = sshd_fixture.generate_public_key(self.tmp, "other")
        wrong = SERVER.write_known_hosts(os.path.join(self.tmp, "known_hosts"), key=other)
        out = self.path("out")
        self.config(self.yaml(self.copy_rule(1, out), known_hosts=wrong))
        seen = len(SERVER.server_log())
        r = self.start()
        r.wait_for(r"level=error msg=\"Не удалось получить список файлов в каталоге .*host key", count=1)
        self.assertEqual(r.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(out, "a.txt")))
        self.assertIn("differs from the one recorded", r.stderr())
        self.assertNotRegex(SERVER.server_log()[seen:], rf"Accepted \w+ for {SERVER.user}")

    def test_check_refuses_a_password_in_the_url(self):
        out = self.path("out")
        text = self.yaml(self.copy_rule(1, out)).replace(f"sftp://{SERVER.user}@",
                                                         f"sftp://{SERVER.user}:hunter2@")
        self.config(text + "    remote_after: recycle\n")
        r = self.start(args=["--check"])
        code = r.wait_exit()
        out_text = r.stdout() + r.stderr()
        self.assertNotEqual(code, 0)
        self.assertIn("holds a password", out_text)
        self.assertNotIn("hunter2", out_text)
        self.assertIn('remote_after "recycle"', out_text)


class FleetPullTest(PullCase):
    """Two instances sharing a PostgreSQL ledger pull from one server."""

    def setUp(self):
        global PG
        reason = pg_fixture.unavailable_reason()
        if reason:
            self.skipTest(reason)
        if PG is None:
            PG = pg_fixture.PgServer().start()
        super().setUp()
        self.db = "pull_" + self.id().rsplit(".", 1)[-1][:40]
        PG.sql(f"DROP DATABASE IF EXISTS {self.db}")
        PG.sql(f"CREATE DATABASE {self.db} OWNER dravel")
        self.addCleanup(lambda: PG.sql(f"DROP DATABASE IF EXISTS {self.db} WITH (FORCE)"))

    def test_two_instances_fetch_each_file_once(self):
        contents = {f"p{i:03d}.dat": os.urandom(2000 + i) for i in range(300)}
        for name, content in contents.items():
            self.put_remote(name, content)
        url = PG.url().replace("/dravel?", f"/{self.db}?")
        out = os.path.join(self.tmp, "out")
        runs = []
        for name in ("a", "b"):
            work = os.path.join(self.tmp, name, "work")
            os.makedirs(work)
            head = f'state_file: "{url}"\ninstance_name: {name}\nclaim_lease: 3\n'
            with open(os.path.join(work, "fm.yaml"), "w") as f:
                f.write(self.yaml(self.copy_rule(1, out), head=head))
            r = Dravel(work).start()
            self.runs.append(r)
            runs.append(r)
        poll(lambda: self.delivered(out, contents) == len(contents), DEADLINE, what="all 300 files")
        for r in runs:
            r.wait_for("Обработка каталога завершена", count=r.stderr().count("Обработка каталога завершена") + 2)
        texts = []
        for r in runs:
            self.assertEqual(r.stop(), 0)
            texts.append(r.stderr())
        fetched = collections.Counter(base(u) for u in FETCHED.findall("".join(texts)))
        self.assertEqual(set(fetched), set(contents))
        self.assertEqual(set(fetched.values()), {1}, [n for n, c in fetched.items() if c != 1])
        copied = collections.Counter(base(d) for d in COPIED.findall("".join(texts)))
        self.assertEqual(set(copied.values()), {1})
        # Both took part, each from its own staging directory, now empty.
        self.assertTrue(all(FETCHED.search(t) for t in texts), [len(FETCHED.findall(t)) for t in texts])
        for name in ("a", "b"):
            self.assertEqual(self.staged_files(os.path.join(self.tmp, name, "work", "staging")), [])


if __name__ == "__main__":
    unittest.main()
