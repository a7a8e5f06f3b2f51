"""SFTP delivery under load and outage, through the real binary against a
private OpenSSH server: atomic final names, a server that goes away in the
middle of a batch, and the sessions a batch opens."""
import hashlib
import os
import re
import threading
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


def config(folder, copy_threads, max_connections=None):
    keys = {"password": SERVER.password}
    if max_connections is not None:
        keys["max_connections"] = max_connections
    return sshd_fixture.config_head(copy_threads) + sshd_fixture.sftp_rule_yaml(SERVER, 1, folder + "/", **keys)


class Consumer(threading.Thread):
    """Lists the remote folder over and over, as a program picking up
    arrivals would, and notes every final name seen with a wrong size."""

    def __init__(self, folder, sizes):
        super().__init__(daemon=True)
        self.folder, self.sizes = folder, sizes
        self.wrong = []
        self.looks = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            with os.scandir(self.folder) as entries:
                for e in entries:
                    if e.name.startswith("."):
                        continue  # a temporary name: not for consumers
                    size = e.stat().st_size
                    if size != self.sizes.get(e.name):
                        self.wrong.append((e.name, size))
            self.looks += 1

    def stop(self):
        self.halt.set()
        self.join()


class SftpDeliveryTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.remote = os.path.join(SERVER.home, self.id().rsplit(".", 1)[1])
        os.makedirs(self.remote)
        os.chown(self.remote, *SERVER.user_ids())

    def make_files(self, count, size_of):
        contents = {}
        for i in range(count):
            name = f"f{i:04d}.bin"
            contents[name] = os.urandom(size_of(i))
            self.write(f"in/{name}", contents[name])
        return contents

    def arrived(self, contents):
        """How many files are under their final name with their content."""
        n = 0
        for name, content in contents.items():
            try:
                with open(os.path.join(self.remote, name), "rb") as f:
                    n += f.read() == content
            except FileNotFoundError:
                pass
        return n

    def leftovers(self):
        return [n for n in os.listdir(self.remote) if n.endswith(".part")]

    def test_a_consumer_never_sees_a_partial_file(self):
        contents = self.make_files(200, lambda i: (i * 7919) % (600 * 1024) + 1)
        consumer = Consumer(self.remote, {n: len(c) for n, c in contents.items()})
        consumer.start()
        self.config(config(self.remote, copy_threads=4))
        r = self.start()
        try:
            poll(lambda: self.arrived(contents) == len(contents), 120, what="all 200 files")
        finally:
            consumer.stop()
        self.assertEqual(r.stop(), 0)
        self.assertEqual(consumer.wrong, [])
        self.assertGreater(consumer.looks, 10)
        self.assertEqual(self.leftovers(), [])
        self.assertNotIn("level=error msg=\"Ошибка", r.stderr())

    def test_an_upload_fingerprints_what_it_sends_without_reading_twice(self):
        """A new file's fingerprint comes from the bytes the upload read: the
        file is read once, and the fingerprint is its content's, so the next
        pass leaves it be."""
        size = 24 << 20
        content = os.urandom(size)
        self.write("in/big.bin", content)
        self.config(config(self.remote, copy_threads=1))
        r = self.start()
        r.wait_for(r'msg="Сохраняем отпечаток" hash=(\w+)')
        with open(f"/proc/{r.proc.pid}/io") as f:
            rchar = int(next(l for l in f if l.startswith("rchar:")).split()[1])
        r.wait_for("Пропускаем файл - уже перенесен")
        self.assertEqual(r.stop(), 0)
        recorded = re.search(r'msg="Сохраняем отпечаток" hash=(\w+)', r.stderr()).group(1)
        self.assertEqual(recorded, hashlib.md5(content).hexdigest())
        self.assertLess(rchar, size * 3 // 2, "the file was read twice")
        self.assertEqual(self.arrived({"big.bin": content}), 1)
        self.assertEqual(r.stdout(), f"{size} bytes copied\n")

    def test_an_upload_is_journalled_with_where_it_went(self):
        self.write("in/one.bin", b"1")
        self.config(config(self.remote, copy_threads=1))
        r = self.start()
        poll(lambda: self.arrived({"one.bin": b"1"}) == 1, what="the upload")
        self.assertEqual(r.stop(), 0)
        with open(self.path("logs", "files.log"), encoding="utf-8") as f:
            journal = f.read()
        self.assertRegex(journal, r'(?m)^time="[^"]+" level=info msg="Файл загружен на сервер SFTP" '
                                  r'dst="?sftp://\S+@127\.0\.0\.1:' + str(SERVER.port) + re.escape(self.remote)
                         + r'/one\.bin"? src=\S*one\.bin$')

    def test_server_stopped_in_the_middle_of_a_batch(self):
        contents = self.make_files(120, lambda i: 1024 * 1024)
        consumer = Consumer(self.remote, {n: len(c) for n, c in contents.items()})
        consumer.start()
        self.config(config(self.remote, copy_threads=2))
        r = self.start()
        halted = False
        try:
            r.wait_for(r"Файл загружен на сервер SFTP", count=5)
            SERVER.halt()
            halted = True
            # Down for at least one retry time: a first failure, then the
            # attempt it announced.
            r.wait_for(r"Ошибка подключения", count=2, timeout=60)
            partway = self.arrived(contents)
            self.assertLess(partway, len(contents), "the batch was over before the server stopped")
            SERVER.resume()
            halted = False
            poll(lambda: self.arrived(contents) == len(contents), 180, what="all files after the outage")
        finally:
            consumer.stop()
            if halted:
                SERVER.resume()
        self.assertEqual(r.stop(), 0)
        self.assertEqual(consumer.wrong, [], "a final name with a partial file")
        # Temporary files cut off with the server were removed once it was back.
        poll(lambda: not self.leftovers(), 30, what="temporary files to be removed")

        # One report per attempt to reach the server: each names its next
        # attempt, and the next report comes no earlier than that (two
        # workers may fail at the same moment when the server first goes).
        err = r.stderr()
        reports = re.findall(r'time="([^"]+)" level=error msg="Ошибка подключения [^"]*next attempt at ([0-9: -]+),', err)
        self.assertGreaterEqual(len(reports), 2)
        early = [(prev, cur) for prev, cur in zip(reports, reports[1:]) if cur[0] < prev[1]]
        self.assertLessEqual(len(early), 1, reports)
        # Beyond those, only the uploads in flight when it stopped: each of the
        # two workers' may fail on its session and on the fresh one it tries.
        # One report per pending file would be over a hundred.
        errors = [line for line in err.splitlines() if "level=error" in line and "stat.json" not in line]
        self.assertLessEqual(len(errors), len(reports) + 4, "\n".join(errors))
        # Every file was counted once it arrived whole.
        self.assertGreaterEqual(r.stdout().count("1048576 bytes copied\n"), len(contents))

    def test_a_thousand_small_files_use_at_most_max_connections(self):
        contents = self.make_files(1000, lambda i: 4096)
        logins = SERVER.logins()
        self.config(config(self.remote, copy_threads=4, max_connections=2))
        r = self.start()
        poll(lambda: self.arrived(contents) == len(contents), 300, what="1000 files")
        self.assertEqual(r.stop(), 0)
        self.assertLessEqual(SERVER.logins() - logins, 2)
        self.assertEqual(r.stdout().count("4096 bytes copied\n"), len(contents))
        self.assertNotIn("level=error msg=\"Ошибка", r.stderr())


if __name__ == "__main__":
    unittest.main()
