#!/usr/bin/env python3
"""Fleet mode's cost: files/s of 1, 2 and 3 instances sharing a PostgreSQL
ledger on the same N files, next to one instance with the SQLite ledger, in
the same run.

Every variant delivers the same N files of a shared source directory with a
copy rule into a fresh destination, from a fresh ledger (a new database or a
new SQLite file); the time runs from the start of the instances to the last
copy in their journals. Variants are interleaved per round; medians are
reported, with the database round trips per file (the instances' own
counter) and the CPU per file of the instances and of the database server.
On a machine with few cores the figures are about overhead, not scaling.

Usage: bench/fleet_bench.py [N] [ROUNDS]   (defaults 20000 and 3)
Environment: DRAVEL_BIN (default build/dravel).
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import pg_fixture  # noqa: E402

DRAVEL_BIN = os.environ.get("DRAVEL_BIN", os.path.join(HERE, "..", "build", "dravel"))
TICK = os.sysconf("SC_CLK_TCK")

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
state_file: "{state}"
instance_name: {name}
claim_lease: 30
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


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_of(pid, children=False):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    t = int(fields[11]) + int(fields[12])
    if children:
        t += int(fields[13]) + int(fields[14])
    return t / TICK


def server_cpu(postmaster):
    """The cluster's CPU seconds: the postmaster, its live children and the
    children it reaped."""
    total = cpu_of(postmaster, children=True)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError):
                continue
            if ppid == postmaster:
                total += cpu_of(int(entry))
    return total


def copies(workdirs):
    n = 0
    for w in workdirs:
        try:
            # Bytes: the journal may end in the middle of a character.
            with open(os.path.join(w, "logs", "files.log"), "rb") as f:
                n += f.read().count('msg="Файл скопирован"'.encode())
        except FileNotFoundError:
            pass
    return n


def round_trips(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            m = re.search(r"^dravel_ledger_db_round_trips_total (\S+)$", r.read().decode(), re.M)
            return float(m.group(1)) if m else 0.0
    except OSError:
        return 0.0


def run_variant(root, src, n, server, kind, instances, tag):
    """Returns (files/s, round trips per file, instance CPU ms per file,
    server CPU ms per file)."""
    base = os.path.join(root, tag)
    dst = os.path.join(base, "out")
    os.makedirs(dst)
    if kind == "pg":
        db = "bench_" + tag.replace("-", "_")
        server.sql(f"CREATE DATABASE {db} OWNER dravel")
        state = server.url().replace("/dravel?", f"/{db}?")
    procs, works, ports = [], [], []
    postmaster = int(open(os.path.join(server.data, "postmaster.pid")).readline())
    srv_before = server_cpu(postmaster)
    start = time.monotonic()
    for i in range(instances):
        w = os.path.join(base, f"w{i}")
        os.makedirs(w)
        port = free_port()
        st = state if kind == "pg" else os.path.join(w, "dravel.db")
        with open(os.path.join(w, "fm.yaml"), "w") as f:
            f.write(CONFIG.format(port=port, state=st, name=f"i{i}", src=src, dst=dst))
        procs.append(subprocess.Popen([DRAVEL_BIN], cwd=w, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        works.append(w)
        ports.append(port)
    deadline = time.monotonic() + 3600
    while copies(works) < n:
        if time.monotonic() > deadline:
            raise SystemExit(f"{tag}: timed out")
        time.sleep(0.2)
    elapsed = time.monotonic() - start
    trips = sum(round_trips(p) for p in ports) if kind == "pg" else 0.0
    cpu = sum(cpu_of(p.pid) for p in procs)
    srv = server_cpu(postmaster) - srv_before if kind == "pg" else 0.0
    for p in procs:
        p.send_signal(signal.SIGTERM)
    for p in procs:
        p.wait(60)
    done = copies(works)
    if kind == "pg":
        server.sql(f"DROP DATABASE {db} WITH (FORCE)")
    shutil.rmtree(base, ignore_errors=True)
    return n / elapsed, trips / n, 1000 * cpu / n, 1000 * srv / n, done - n


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    reason = pg_fixture.unavailable_reason()
    if reason:
        raise SystemExit(reason)
    root = tempfile.mkdtemp(prefix="dravel-fleet-bench-")
    server = pg_fixture.PgServer().start()
    try:
        src = os.path.join(root, "in")
        os.makedirs(src)
        for i in range(n):
            with open(os.path.join(src, f"f{i:06d}"), "w") as f:
                f.write(f"{i}\n")
        past = time.time() - 10
        for name in os.listdir(src):
            os.utime(os.path.join(src, name), (past, past))
        variants = [("sqlite", 1), ("pg", 1), ("pg", 2), ("pg", 3)]
        results = {v: [] for v in variants}
        print(f"load: {open('/proc/loadavg').read().strip()}; cores: {os.cpu_count()}; "
              f"{n} files, {rounds} rounds", flush=True)
        for r in range(rounds):
            for kind, k in variants:
                res = run_variant(root, src, n, server, kind, k, f"{kind}-{k}-r{r}")
                results[(kind, k)].append(res)
                print(f"round {r} {kind} x{k}: {res[0]:.0f} files/s, {res[1]:.2f} round trips/file, "
                      f"dravel {res[2]:.3f} ms CPU/file, server {res[3]:.3f} ms CPU/file, "
                      f"duplicates {res[4]}; load {open('/proc/loadavg').read().split()[0]}", flush=True)
        base = statistics.median(x[0] for x in results[("sqlite", 1)])
        print("\nmedians:")
        for (kind, k), rs in results.items():
            fps = statistics.median(x[0] for x in rs)
            cpu = statistics.median(x[2] + x[3] for x in rs)
            print(f"  {kind:6} x{k}: {fps:7.0f} files/s ({fps / base:.2f}x sqlite), "
                  f"{statistics.median(x[1] for x in rs):.2f} round trips/file, "
                  f"{cpu:.3f} ms CPU/file (dravel + server)")
        print(f"load at the end: {open('/proc/loadavg').read().strip()}")
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
