"""The operator's console in fleet mode: two instances share one PostgreSQL
ledger, so either one's console shows the whole fleet's history of a file,
whichever instance delivered it."""
import json
import os
import shutil
import time
import unittest
import urllib.parse
import urllib.request

from harness import SOURCE_DIR, free_port, poll
import pg_fixture

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
enable_http: true
listen: 127.0.0.1:{port}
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
"""

class ConsoleFleetTest(pg_fixture.FleetCase):
    DB_PREFIX = "console_"

    def start_instance(self, name):
        port = self.ports.setdefault(name, free_port())
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "stat.tmpl"),
                    os.path.join(self.instance_work(name), "stat.tmpl"))
        return self.start_instance_with(
            name, CONFIG.format(port=port, url=self.url, name=name, src=self.src, dst=self.dst))

    def api(self, name, path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.ports[name]}{path}", timeout=30) as resp:
                return json.loads(resp.read().decode("utf-8"))
        except OSError:
            return None  # not listening yet

    def test_each_console_shows_the_fleets_history(self):
        for i in range(20):
            with open(os.path.join(self.src, f"f{i:02}.txt"), "w") as f:
                f.write(f"content {i}\n")
        past = time.time() - 10
        for name in os.listdir(self.src):
            os.utime(os.path.join(self.src, name), (past, past))
        for name in ("a", "b"):
            self.start_instance(name)
        poll(lambda: os.path.isdir(self.dst) and len(os.listdir(self.dst)) == 20, timeout=120,
             what="every file copied by the fleet")

        def deliveries(name):
            """Who delivered each file, as `name`'s console tells it."""
            doc = self.api(name, "/api/v1/files?q=" + urllib.parse.quote("f*.txt"))
            if not doc or len(doc["files"]) != 20:
                return None
            out = {}
            for f in doc["files"]:
                events = self.api(name, "/api/v1/files/" + f["file_id"])["events"]
                by = [e["instance"] for e in events if e["kind"] == "delivered"]
                if not by:
                    return None
                out[f["path"]] = (by, [(e["id"], e["kind"], e["instance"]) for e in events])
            return out

        seen = {name: poll(lambda n=name: deliveries(n), timeout=120, what=f"{name}'s console")
                for name in ("a", "b")}
        for path, (by, _) in seen["a"].items():
            self.assertEqual(len(by), 1, f"{path} delivered once by the fleet")
            self.assertIn(by[0], ("a", "b"))
        # One history, whichever console is asked: the same deliveries, and
        # each file's timeline holds what either instance recorded.
        self.assertEqual({p: v[0] for p, v in seen["a"].items()}, {p: v[0] for p, v in seen["b"].items()})
        for f in self.api("a", "/api/v1/files?q=f0*.txt")["files"]:
            a, b = (self.api(n, "/api/v1/files/" + f["file_id"])["events"] for n in ("a", "b"))
            self.assertEqual(a, b, f["path"])
        page = urllib.request.urlopen(f"http://127.0.0.1:{self.ports['b']}/files?q=f*.txt", timeout=30).read().decode()
        self.assertEqual(page.count('<td class="path" data-label="File"><a href="/files/'), 20)

if __name__ == "__main__":
    unittest.main()
