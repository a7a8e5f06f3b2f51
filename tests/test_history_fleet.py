"""The history of a fleet: instances sharing a PostgreSQL ledger write their
events into one history, which `dravel history` shows whole from any
instance's configuration, also once the instance that recorded an event is
gone."""
import json
import os
import subprocess
import time
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, free_port, poll
import pg_fixture

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
state_file: "{url}"
instance_name: {name}
claim_lease: 3
scangroups:
  - enabled: true
    src_dirs: [{src}]
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: {dst}
        ifexists: replace
"""

class FleetHistoryTest(pg_fixture.FleetCase):
    DB_PREFIX = "history_"

    def start_instance(self, name):
        r = self.start_instance_with(
            name, CONFIG.format(port=free_port(), url=self.url, name=name, src=self.src, dst=self.dst))
        r.wait_ready(120)
        return r

    def history(self, name, pattern):
        """(file name, kind, instance) of every event, as `dravel history
        --json` run beside instance `name` prints them."""
        got = subprocess.run(EMULATOR + [DRAVEL_BIN, "history", pattern, "--json"], cwd=self.instance_work(name),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        return [(os.path.basename(e["path"]), e["kind"], e["instance"]) for e in json.loads(got.stdout)]

    def deliver(self, name):
        with open(os.path.join(self.src, name), "w") as f:
            f.write(name)
        poll(lambda: os.path.exists(os.path.join(self.dst, name)), DEADLINE, what=f"{name} delivered")

    def test_two_instances_write_one_history(self):
        a = self.start_instance("a")
        self.deliver("one.txt")
        b = self.start_instance("b")
        self.assertEqual(a.stop(), 0)
        self.deliver("two.txt")
        want = [("one.txt", "seen", "a"), ("one.txt", "claimed", "a"), ("one.txt", "delivered", "a"),
                ("two.txt", "seen", "b"), ("two.txt", "claimed", "b"), ("two.txt", "delivered", "b")]
        glob = os.path.join(self.src, "*.txt")
        poll(lambda: self.history("b", glob) == want, DEADLINE, interval=0.2, what="both files' events")
        # The same history from the other instance's side, though it stopped.
        self.assertEqual(self.history("a", glob), want)
        self.assertEqual(self.history("a", os.path.join(self.src, "one.txt")), want[:3])
        self.assertEqual(self.history("a", os.path.join(self.src, "[t]wo.*")), want[3:])
        self.assertEqual(b.stop(), 0)


if __name__ == "__main__":
    unittest.main()
