#!/usr/bin/env python3
"""One large file copied: dravel (a copy rule, the file renamed into its
watched source directory while it runs) timed from the rename to its
journal line ("published") and to the record of its fingerprint in the
debug log ("recorded"); next to cp -r, rsync -a and md5sum of the same file
in the same rounds, interleaved; medians. The file is read once, untimed,
before every contender, so all start with it in the page cache; each
copy is removed after its round.

Usage: bench/big_copy_bench.py [mib] [rounds]   defaults: 2048 5
Environment: DRAVEL_BIN (default build/dravel), BENCH_TMP (default /tmp),
  DRAVEL_BASE_BIN (optional: an earlier build run alike, as "base").
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DRAVEL_BIN = os.path.abspath(os.environ.get("DRAVEL_BIN", os.path.join(HERE, "..", "build", "dravel")))
DRAVEL_BASE_BIN = os.environ.get("DRAVEL_BASE_BIN")
MIB = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
DEADLINE = 120.0

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 60
loglevel: DEBUG
log_filename: logs/dravel.log
state_file: state.db
enable_http: no
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: out
        ifexists: replace
"""


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def wait_for(path, needle, since_size, deadline):
    """The moment `needle` first shows in `path` past `since_size` bytes."""
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                f.seek(since_size)
                if needle in f.read():
                    return time.monotonic()
        except FileNotFoundError:
            pass
        time.sleep(0.0005)
    raise SystemExit(f"timed out waiting for {needle!r} in {path}")


def size_of(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def run_service(binary, root, source, label, times):
    """Starts `binary` on an empty source directory, renames a link to
    `source` into it and notes when the copy is published and recorded."""
    work = os.path.join(root, label)
    shutil.rmtree(work, ignore_errors=True)
    for sub in ("in", "out", "logs", "staging"):
        os.makedirs(os.path.join(work, sub))
    with open(os.path.join(work, "fm.yaml"), "w") as f:
        f.write(CONFIG)
    proc = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        log = os.path.join(work, "logs", "dravel.log")
        journal = os.path.join(work, "logs", "files.log")
        # Up and past its first (empty) pass.
        wait_for(log, "Версия".encode(), 0, time.monotonic() + 10)
        time.sleep(1.0)
        staged = os.path.join(work, "staging", "big.bin")
        os.link(source, staged)
        warm(staged)
        log_at, journal_at = size_of(log), size_of(journal)
        t0 = time.monotonic()
        os.rename(staged, os.path.join(work, "in", "big.bin"))
        deadline = t0 + DEADLINE
        published = wait_for(journal, "big.bin".encode(), journal_at, deadline)
        recorded = wait_for(log, "Сохраняем отпечаток".encode(), log_at, deadline)
        times.setdefault(f"{label} published", []).append(published - t0)
        times.setdefault(f"{label} recorded", []).append(recorded - t0)
        if os.path.getsize(os.path.join(work, "out", "big.bin")) != os.path.getsize(source):
            raise SystemExit(f"{label}: the copy is incomplete")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def run_tool(name, argv, source, times):
    warm(source)
    t0 = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    times.setdefault(name, []).append(time.monotonic() - t0)


def main():
    if not os.access(DRAVEL_BIN, os.X_OK):
        sys.exit(f"no dravel binary at {DRAVEL_BIN} (build it first)")
    root = tempfile.mkdtemp(prefix="dravel-bigcopy.", dir=os.environ.get("BENCH_TMP", "/tmp"))
    try:
        source = os.path.join(root, "big.bin")
        with open(source, "wb") as f:
            for _ in range(MIB):
                f.write(os.urandom(1 << 20))
        out = os.path.join(root, "out")
        times = {}
        for r in range(ROUNDS):
            load = open("/proc/loadavg").read().split()[:3]
            print(f"round {r + 1}/{ROUNDS}, load average {' '.join(load)}", flush=True)
            run_service(DRAVEL_BIN, root, source, "dravel", times)
            if DRAVEL_BASE_BIN:
                run_service(os.path.abspath(DRAVEL_BASE_BIN), root, source, "base", times)
            for name, argv in (("cp -r", ["cp", "-r", source, out]),
                               ("rsync -a", ["rsync", "-a", source, out]),
                               ("md5sum", ["md5sum", source])):
                run_tool(name, argv, source, times)
                if os.path.exists(out):
                    os.remove(out)
        med = {k: statistics.median(v) for k, v in times.items()}
        load = open("/proc/loadavg").read().split()[:3]
        print(f"\n1 x {MIB} MiB, medians of {ROUNDS} interleaved rounds; load average "
              f"{' '.join(load)} on {os.cpu_count()} cores")
        cp, rsync, md5 = med["cp -r"], med["rsync -a"], med["md5sum"]
        for k, v in med.items():
            print(f"  {k:18s} {v:7.3f} s   {v / cp:5.2f}x cp -r   {v / rsync:5.2f}x rsync -a   "
                  f"{v / max(cp, md5):5.2f}x max(cp -r, md5sum)   (rounds: "
                  + " ".join(f"{x:.3f}" for x in times[k]) + ")")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
