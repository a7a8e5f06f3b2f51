#!/usr/bin/env python3
"""Pickup latency: from a file's rename into a source directory to its name
at the destination and to its line in the journal, for dravel (a move rule,
rescaninterval 60, so what arrives between passes is picked up by its
events) and for an inotify-driven mover (inotifywait piped into mv,
appending to its own journal) in the same run.

Files are dropped one by one at random intervals, in turn to each
contender, so all see the same machine load. Prints p50/p90/p99 of each,
the ratios dravel/peer and the machine's load.

Usage: bench/latency_bench.py [files] [min_gap_ms] [max_gap_ms]
  defaults: 200 files, gaps of 20 to 200 ms.
Environment: DRAVEL_BIN (default build/dravel), BENCH_TMP (default /tmp),
  DRAVEL_BASE_BIN (optional: an earlier build, a third contender "base").
Needs inotifywait (Debian package inotify-tools).
"""
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from journal_tail import Tail, percentile  # noqa: E402

DRAVEL_BIN = os.path.abspath(os.environ.get("DRAVEL_BIN", os.path.join(HERE, "..", "build", "dravel")))
DRAVEL_BASE_BIN = os.environ.get("DRAVEL_BASE_BIN")
COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 200
GAP_MIN = (int(sys.argv[2]) if len(sys.argv) > 2 else 20) / 1000
GAP_MAX = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) / 1000
DEADLINE = 30.0

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 60
loglevel: INFO
log_filename: logs/dravel.log
state_file: ""
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*']
        mode: move
        dst_dir: out
"""

# The peer: one mv per event, each followed by its journal line.
PEER = """\
cd "$1"
inotifywait -m -q -e moved_to -e close_write --format '%f' in | while IFS= read -r f; do
  mv -- "in/$f" "out/$f" && printf '%s\\n' "$f" >> files.log
done
"""


class Arrivals(threading.Thread):
    """Notes when each awaited name appears at its destination path: a
    tight loop of status calls on the one file in flight."""

    def __init__(self):
        super().__init__(daemon=True)
        self.wanted = []  # paths, in the order they were sent
        self.seen = {}
        self.stop = False
        self.lock = threading.Lock()

    def expect(self, path):
        with self.lock:
            self.wanted.append(path)

    def run(self):
        while not self.stop:
            with self.lock:
                waiting = [p for p in self.wanted if p not in self.seen]
            if not waiting:
                time.sleep(0.0001)
                continue
            for path in waiting:
                if os.path.exists(path):
                    self.seen[path] = time.monotonic()
            time.sleep(0.00005)


def main():
    if not os.access(DRAVEL_BIN, os.X_OK):
        sys.exit(f"no dravel binary at {DRAVEL_BIN} (build it first)")
    if shutil.which("inotifywait") is None:
        sys.exit("inotifywait is needed (Debian package inotify-tools)")
    root = tempfile.mkdtemp(prefix="dravel-latency.", dir=os.environ.get("BENCH_TMP", "/tmp"))
    procs = []
    try:
        names = ["dravel"] + (["base"] if DRAVEL_BASE_BIN else []) + ["peer"]
        work = {name: os.path.join(root, name) for name in names}
        for w in work.values():
            for sub in ("in", "out", "logs"):
                os.makedirs(os.path.join(w, sub))
        staging = os.path.join(root, "staging")
        os.makedirs(staging)
        bins = {"dravel": DRAVEL_BIN, "base": DRAVEL_BASE_BIN}
        for who in names[:-1]:
            with open(os.path.join(work[who], "fm.yaml"), "w") as f:
                f.write(CONFIG)
            procs.append(subprocess.Popen([os.path.abspath(bins[who])], cwd=work[who],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True))
        procs.append(subprocess.Popen(["bash", "-c", PEER, "peer", work["peer"]],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True))
        tails = {who: Tail(os.path.join(work[who], "logs", "files.log")) for who in names[:-1]}
        tails["peer"] = Tail(os.path.join(work["peer"], "files.log"))
        for t in tails.values():
            t.start()
        arrivals = Arrivals()
        arrivals.start()
        time.sleep(1.5)  # both are watching: dravel's first pass is over

        sent = {who: {} for who in names}
        rng = random.Random(17)
        for i in range(COUNT):
            who = names[i % len(names)]
            name = f"lat{i:05d}.dat"
            tmp = os.path.join(staging, name)
            with open(tmp, "wb") as f:
                f.write(b"x" * 4096)
            arrivals.expect(os.path.join(work[who], "out", name))
            t0 = time.monotonic()
            os.rename(tmp, os.path.join(work[who], "in", name))
            sent[who][name] = t0
            time.sleep(rng.uniform(GAP_MIN, GAP_MAX))
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and any(len(tails[w].seen) < len(sent[w]) for w in sent):
            time.sleep(0.05)
        for t in tails.values():
            t.stop = True
        arrivals.stop = True

        load = open("/proc/loadavg").read().split()[:3]
        print(f"{COUNT} files renamed in at random gaps of {GAP_MIN * 1000:.0f}-{GAP_MAX * 1000:.0f} ms, "
              f"in turn to {', '.join(names)}; rescaninterval 60; "
              f"load average {' '.join(load)} on {os.cpu_count()} cores")
        figures = {}
        for who in names:
            for what in ("destination", "journal"):
                if what == "journal":
                    lat = [(tails[who].seen[n] - t0) * 1000 for n, t0 in sent[who].items()
                           if n in tails[who].seen]
                else:
                    lat = [(arrivals.seen[p] - t0) * 1000 for n, t0 in sent[who].items()
                           if (p := os.path.join(work[who], "out", n)) in arrivals.seen]
                missing = len(sent[who]) - len(lat)
                if not lat:
                    print(f"  {who:7s} {what:11s} nothing delivered")
                    continue
                f = figures[who, what] = {p: percentile(lat, p) for p in (0.5, 0.9, 0.99)}
                print(f"  {who:7s} {what:11s} p50 {f[0.5]:7.2f} ms   p90 {f[0.9]:7.2f} ms   "
                      f"p99 {f[0.99]:7.2f} ms   max {max(lat):7.2f} ms   mean {statistics.mean(lat):6.2f} ms"
                      + (f"   MISSING {missing}" if missing else ""))
        for who in names[:-1]:
            for what in ("destination", "journal"):
                if (who, what) in figures and ("peer", what) in figures:
                    print(f"  ratio {who}/peer {what}: " + "   ".join(
                        f"p{int(p * 100)} {figures[who, what][p] / figures['peer', what][p]:.2f}x"
                        for p in (0.5, 0.9, 0.99)))
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
