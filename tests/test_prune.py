"""Records outlive a listing that cannot be trusted: a source share that
dropped for a moment, or a source directory renamed away (and made anew by
create_src) and back, is not delivered again when it returns; a file that
is really gone loses its record once the prune grace is over."""
import os
import re
import sqlite3
import subprocess
import time
import unittest

from harness import WINDOWS, DravelTestCase, free_port, logged_path, native_path, poll
from test_metrics import get, samples

HEAD = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
{extra}scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*']
        mode: exec
        dst_dir: out
        exec: echo {{FILE_NAME_FULL}} >> {runs}
"""

FILES = 20


class PruneTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.runs_file = os.path.join(self.tmp, "runs.log")

    def configure(self, extra=""):
        text = HEAD.format(extra=extra, runs=self.runs_file)
        if WINDOWS:
            # cmd.exe's >> seeks to the end, then writes: two commands at
            # once can lose a line.
            text = text.replace("max_copy_threads: 2", "max_copy_threads: 1")
        self.config(text)

    def command_runs(self):
        try:
            with open(self.runs_file) as f:
                # cmd.exe's echo keeps the quotes a Windows name is given.
                return [w.strip('"') for w in f.read().split()]
        except FileNotFoundError:
            return []

    def listings(self, r):
        """Listings of the source directory begun so far (a debug record each)."""
        return len(re.findall(r'msg="Сканируем каталог ' + re.escape(logged_path(self.path("in"))) + '"',
                              r.stderr()))

    def wait_listings(self, r, more):
        """Waits until `more` further listings of the source are over."""
        wanted = self.listings(r) + more + 1
        poll(lambda: self.listings(r) >= wanted, timeout=60, what=f"{more} more listings")

    def recorded(self, path):
        """Whether the ledger file holds a record of `path` now."""
        try:
            with sqlite3.connect(f"file:{self.path('dravel.db')}?mode=ro", uri=True, timeout=5) as db:
                return db.execute("SELECT count(*) FROM files WHERE path = ?",
                                  (native_path(path),)).fetchone()[0] > 0
        except sqlite3.Error:
            return None

    def deliver_all(self, source_dir, names=None):
        names = names or [f"f{i:02d}.txt" for i in range(FILES)]
        for name in names:
            with open(os.path.join(source_dir, name), "w") as f:
                f.write(name + "\n")
        return names

    def start_and_settle(self, names):
        r = self.start()
        poll(lambda: len(self.command_runs()) >= len(names), timeout=60, what="every file delivered")
        r.wait_settled([self.path("in", n) for n in names])
        return r

    def assert_delivered_once(self, r, names, also=()):
        """Two passes after the return have looked at every file again, and
        each file of `names` and `also` was delivered once."""
        paths = [self.path("in", n) for n in names]
        r.wait_settled(paths, count=max(r.skips(p) for p in paths) + 2)
        self.assertEqual(r.stop(), 0)
        self.assertEqual(sorted(self.command_runs()), sorted(names + list(also)), "each file delivered once")

    def event_looks(self, r):
        """Looks at the source prompted by change events (a debug record each)."""
        return len(re.findall(r'msg="Сканируем файлы по событиям" dir=' + re.escape(logged_path(self.path("in")))
                              + " ", r.stderr()))

    @unittest.skipIf(WINDOWS or os.geteuid() != 0, "bind mounts need root on Linux")
    def test_a_share_dropped_for_a_moment_is_not_delivered_again(self):
        share = os.path.join(self.tmp, "share")
        os.makedirs(share)
        os.makedirs(self.path("in"))
        names = self.deliver_all(share)
        if subprocess.run(["mount", "--bind", share, self.path("in")]).returncode != 0:
            self.skipTest("bind mounts are not permitted here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.path("in")], stderr=subprocess.DEVNULL)
        self.configure()
        r = self.start_and_settle(names)

        subprocess.run(["umount", self.path("in")], check=True)
        # The empty mount point is listed for a while, as a share that expired.
        self.wait_listings(r, 2)
        # What the source leads to now is watched, not the share: a file
        # written there raises an event.
        looks = self.event_looks(r)
        names += self.deliver_all(self.path("in"), ["while-away.txt"])
        poll(lambda: self.event_looks(r) > looks, what="a look prompted by an event in the mount point")
        time.sleep(3)
        subprocess.run(["mount", "--bind", share, self.path("in")], check=True)
        # And the share again once it is back.
        self.wait_listings(r, 1)
        looks = self.event_looks(r)
        names += self.deliver_all(share, ["new.txt"])
        poll(lambda: self.event_looks(r) > looks, what="a look prompted by an event in the share")
        # The file written while the share was away is hidden under it now.
        poll(lambda: "while-away.txt" in self.command_runs(), what="the file written while away delivered")
        self.assert_delivered_once(r, [n for n in names if n != "while-away.txt"], also=["while-away.txt"])

    def test_a_source_renamed_away_and_back_is_not_delivered_again(self):
        os.makedirs(self.path("in"))
        names = self.deliver_all(self.path("in"))
        self.configure()
        r = self.start_and_settle(names)

        os.rename(self.path("in"), self.path("in.away"))
        r.wait_for(r'msg="Создаём каталог\(и\) источник: ')
        self.wait_listings(r, 2)
        # Over the empty directory create_src made.
        os.rename(self.path("in.away"), self.path("in"))
        self.assert_delivered_once(r, names)

    def test_a_deleted_file_loses_its_record_after_the_grace(self):
        os.makedirs(self.path("in"))
        names = self.deliver_all(self.path("in"))
        port = free_port()
        self.configure(extra=f"prune_after: 2\nmetrics_listen: 127.0.0.1:{port}\n")
        r = self.start_and_settle(names)
        gone = self.path("in", names[0])
        poll(lambda: self.recorded(gone), what="the record written")

        def records():
            status, _, text = get(port, "/metrics")
            self.assertEqual(status, 200)
            return samples(text)[("dravel_ledger_records", frozenset())]

        os.remove(gone)
        # A complete listing has missed it: one is not three.
        self.wait_listings(r, 1)
        self.assertEqual(records(), FILES)
        poll(lambda: self.recorded(gone) is False, timeout=60, what="the record removed")
        self.assertEqual(r.stop(), 0)
        self.assertTrue(all(self.recorded(self.path("in", n)) for n in names[1:]), "the others kept")
        self.assertEqual(sorted(self.command_runs()), sorted(names))


if __name__ == "__main__":
    unittest.main()
