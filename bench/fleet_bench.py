#!/usr/bin/env python3
"""Fleet mode's scaling: files/s of 1, 2 and 4 instances sharing a
PostgreSQL ledger (fsync on) on the same files, next to one instance with the
SQLite ledger, in the same run; for copies of N files of 4 KiB and for an
`exec` rule whose command takes 20 ms, on M files.

Every variant delivers the same files of a shared source directory into a
fresh destination, from a fresh ledger (a new database or a new SQLite file);
the time runs from the start of the instances to the last delivery in their
journals. Variants are interleaved per round; medians are reported with the
database round trips per file (the instances' own counter) and the CPU per
file of the instances and of the database server, then the ratios the goals
name. Run through bench/fleet_bench.sh, which builds the release binary.

Usage: bench/fleet_bench.py [N] [ROUNDS] [M]   (defaults 20000, 3 and 2000;
M=0 runs the copies only)
Environment: DRAVEL_BIN (default build/dravel), MAX_COPY_THREADS (default 2).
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
max_copy_threads: {threads}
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
{rule}
"""
COPY_RULE = """\
        mode: copy
        dst_dir: {dst}
        ifexists: replace"""
EXEC_RULE = """\
        mode: exec
        dst_dir: {dst}
        exec: sleep 0.02"""
JOURNAL = {"copy": 'msg="Файл скопирован"'.encode(), "exec": 'msg="Файл обработан командой"'.encode()}
THREADS = int(os.environ.get("MAX_COPY_THREADS", "2"))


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


class Deliveries:
    """Counts delivery lines in the instances' logs as they grow: copies in
    the transfer journal, commands in the main log."""

    def __init__(self, workdirs, mode):
        log = "files.log" if mode == "copy" else "dravel.log"
        self.paths = [os.path.join(w, "logs", log) for w in workdirs]
        self.offsets = [0] * len(self.paths)
        self.tails = [b""] * len(self.paths)
        self.needle = JOURNAL[mode]
        self.n = 0

    def count(self):
        for i, p in enumerate(self.paths):
            try:
                with open(p, "rb") as f:
                    f.seek(self.offsets[i])
                    data = f.read()
            except FileNotFoundError:
                continue
            self.offsets[i] += len(data)
            # Bytes, whole lines only: the log may end in the middle of one.
            data = self.tails[i] + data
            cut = data.rfind(b"\n") + 1
            self.tails[i] = data[cut:]
            self.n += data[:cut].count(self.needle)
        return self.n


def round_trips(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            m = re.search(r"^dravel_ledger_db_round_trips_total (\S+)$", r.read().decode(), re.M)
            return float(m.group(1)) if m else 0.0
    except OSError:
        return 0.0


def run_variant(root, src, n, server, kind, instances, mode, tag):
    """Returns (files/s, round trips per file, instance CPU ms per file,
    server CPU ms per file, duplicates, files/s once delivering)."""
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
            rule = (COPY_RULE if mode == "copy" else EXEC_RULE).format(dst=dst)
            # "sqlite-wide": one instance with as many workers as four fleet
            # instances have, the machine's own ceiling for that many
            # copies into one directory.
            threads = THREADS * 4 if kind == "sqlite-wide" else THREADS
            f.write(CONFIG.format(port=port, state=st, name=f"i{i}", src=src, rule=rule, threads=threads))
        procs.append(subprocess.Popen([DRAVEL_BIN], cwd=w, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        works.append(w)
        ports.append(port)
    deadline = time.monotonic() + 3600
    seen = Deliveries(works, mode)
    first = None  # (time, count) when the first deliveries showed
    while seen.count() < n:
        if first is None and seen.n > 0:
            first = (time.monotonic(), seen.n)
        if time.monotonic() > deadline:
            raise SystemExit(f"{tag}: timed out")
        time.sleep(0.005)
    elapsed = time.monotonic() - start
    if first is None:
        first = (time.monotonic(), seen.n)
    # Once delivering: without the start (connections, schema, first listing).
    steady = (n - first[1]) / max(time.monotonic() - first[0], 1e-3)
    trips = sum(round_trips(p) for p in ports) if kind == "pg" else 0.0
    cpu = sum(cpu_of(p.pid) for p in procs)
    srv = server_cpu(postmaster) - srv_before if kind == "pg" else 0.0
    for p in procs:
        p.send_signal(signal.SIGTERM)
    for p in procs:
        p.wait(60)
    done = seen.count()
    if kind == "pg":
        server.sql(f"DROP DATABASE {db} WITH (FORCE)")
    shutil.rmtree(base, ignore_errors=True)
    return n / elapsed, trips / n, 1000 * cpu / n, 1000 * srv / n, done - n, steady


def make_source(root, name, n, size):
    src = os.path.join(root, name)
    os.makedirs(src)
    block = b"x" * size
    for i in range(n):
        with open(os.path.join(src, f"f{i:06d}"), "wb") as f:
            f.write(block[:-8] + f"{i:07d}\n".encode())
    # Settled before the instances look: a fingerprint is reused only a
    # second after the last change.
    past = time.time() - 10
    for name in os.listdir(src):
        os.utime(os.path.join(src, name), (past, past))
    return src


def load():
    return open("/proc/loadavg").read().split()[0]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    m = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    reason = pg_fixture.unavailable_reason()
    if reason:
        raise SystemExit(reason)
    root = tempfile.mkdtemp(prefix="dravel-fleet-bench-")
    server = pg_fixture.PgServer(fsync=True).start()
    try:
        sources = {"copy": (make_source(root, "in-copy", n, 4096), n),
                   "exec": (make_source(root, "in-exec", m, 4096), m)}
        modes = ("copy", "exec") if m > 0 else ("copy",)  # M=0: copies only
        variants = [(mode, kind, k) for mode in modes
                    for kind, k in (("sqlite", 1), ("pg", 1), ("pg", 2), ("pg", 4))]
        variants.insert(1, ("copy", "sqlite-wide", 1))
        results = {v: [] for v in variants}
        print(f"load: {open('/proc/loadavg').read().strip()}; cores: {os.cpu_count()}; "
              f"{n} copies of 4 KiB, {m} commands of 20 ms, {THREADS} workers per instance, "
              f"{rounds} rounds; PostgreSQL with fsync on", flush=True)
        for r in range(rounds):
            for mode, kind, k in variants:
                src, count = sources[mode]
                res = run_variant(root, src, count, server, kind, k, mode, f"{mode}-{kind}-{k}-r{r}")
                results[(mode, kind, k)].append(res)
                print(f"round {r} {mode} {kind} x{k}: {res[0]:.0f} files/s ({res[5]:.0f} once delivering), "
                      f"{res[1]:.3f} round trips/file, "
                      f"dravel {res[2]:.3f} ms CPU/file, server {res[3]:.3f} ms CPU/file, "
                      f"duplicates {res[4]}; load {load()}", flush=True)
        med = {v: statistics.median(x[0] for x in rs) for v, rs in results.items()}
        steady = {v: statistics.median(x[5] for x in rs) for v, rs in results.items()}
        print("\nmedians:")
        for (mode, kind, k), rs in results.items():
            cpu = statistics.median(x[2] + x[3] for x in rs)
            print(f"  {mode} {kind:6} x{k}: {med[(mode, kind, k)]:7.0f} files/s "
                  f"({steady[(mode, kind, k)]:.0f} once delivering), "
                  f"{statistics.median(x[1] for x in rs):.3f} round trips/file, "
                  f"{cpu:.3f} ms CPU/file (dravel + server)")
        one = {mode: med[(mode, "pg", 1)] for mode in modes}
        trips = max(statistics.median(x[1] for x in results[(mode, "pg", k)])
                    for mode in modes for k in (1, 2, 4))
        print("\ngoals:")
        print(f"  one fleet instance / SQLite, copies: {one['copy'] / med[('copy', 'sqlite', 1)]:.2f}x "
              f"({steady[('copy', 'pg', 1)] / steady[('copy', 'sqlite', 1)]:.2f}x once delivering) (goal >= 0.5)")
        for mode, goals in (("copy", (1.8, 3.2)), ("exec", (1.9, 3.6)))[:len(modes)]:
            for k, goal in zip((2, 4), goals):
                print(f"  {k} instances / one, {mode}: {med[(mode, 'pg', k)] / one[mode]:.2f}x "
                      f"({steady[(mode, 'pg', k)] / steady[(mode, 'pg', 1)]:.2f}x once delivering) "
                      f"(goal >= {goal})")
        print(f"  round trips per file, the most of any fleet variant: {trips:.3f} (goal <= 0.2)")
        wide = med[("copy", "sqlite-wide", 1)]
        print(f"  one SQLite instance with {THREADS * 4} workers (the machine's ceiling for four instances' "
              f"copies into one directory): {wide:.0f} files/s, {wide / one['copy']:.2f}x one fleet instance")
        print(f"load at the end: {open('/proc/loadavg').read().strip()}")
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
