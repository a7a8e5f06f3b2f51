#!/usr/bin/env python3
"""Workers that pay for themselves: many small files copied, and moved
within one file system, into one destination directory, by dravel with
different max_copy_threads, timed from the start of the process to its last
journal line, with the processor time (user + system) the process used by
then; next to cp -r and a batched mv of the same files in the same rounds,
interleaved; medians.

Usage: bench/workers_bench.py [copy_files] [move_files] [rounds]
  defaults: 10000 files of 4 KiB to copy (2, 8 and 14 workers), 100000
  files of 1 KiB to move (2 and 14 workers), 5 rounds.
Environment: DRAVEL_BIN (default build/dravel), BENCH_TMP (default /tmp),
  DRAVEL_BASE_BIN (optional: an earlier build run alike, as "base"),
  BENCH_DIR_WORKERS (optional: max_dir_workers for dravel, not for base),
  BENCH_COPY_WORKERS, BENCH_MOVE_WORKERS (space-separated worker counts).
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
DIR_WORKERS = os.environ.get("BENCH_DIR_WORKERS")
COPY_FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
MOVE_FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
COPY_WORKERS = [int(w) for w in os.environ.get("BENCH_COPY_WORKERS", "2 8 14").split()]
MOVE_WORKERS = [int(w) for w in os.environ.get("BENCH_MOVE_WORKERS", "2 14").split()]
DEADLINE = 300.0
TICK = os.sysconf("SC_CLK_TCK")


def make_set(path, count, size):
    os.makedirs(path)
    for i in range(count):
        with open(os.path.join(path, f"f{i:06d}.dat"), "wb") as f:
            f.write(os.urandom(size))


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run_service(binary, root, set_dir, count, mode, workers, dir_workers):
    """Returns (seconds, cpu seconds) from the start to the last journal line."""
    work = os.path.join(root, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    src, dst = os.path.join(work, "in"), os.path.join(work, "out")
    # Hard links: the same bytes, whatever the previous round did to its own.
    subprocess.run(["cp", "-al", set_dir, src], check=True)
    os.makedirs(dst)
    extra = f"max_dir_workers: {dir_workers}\n" if dir_workers else ""
    with open(os.path.join(work, "fm.yaml"), "w") as f:
        f.write(f"""max_scan_threads: 1
max_copy_threads: {workers}
{extra}rescaninterval: 60
loglevel: INFO
log_filename: {work}/dravel.log
enable_http: no
scangroups:
  - enabled: true
    src_dirs: [{src}]
    rules:
      1:
        masks: ["*"]
        mode: {mode}
        dst_dir: {dst}
        ifexists: replace
""")
    journal = os.path.join(work, "files.log")
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        lines, offset = 0, 0
        deadline = t0 + DEADLINE
        while lines < count:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit(f"{binary} {mode} x{workers}: {lines} of {count} journal lines")
            try:
                with open(journal, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            offset += len(chunk)
            lines += chunk.count(b"\n")
            if lines < count:
                time.sleep(0.001)
        t1 = time.monotonic()
        cpu = cpu_seconds(proc.pid)
        if len(os.listdir(dst)) != count:
            raise SystemExit(f"{binary} {mode}: the destination holds {len(os.listdir(dst))}")
        return t1 - t0, cpu
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def timed(argv, shell=False):
    t0 = time.monotonic()
    subprocess.run(argv, check=True, shell=shell)
    return time.monotonic() - t0


def main():
    if not os.access(DRAVEL_BIN, os.X_OK):
        sys.exit(f"no dravel binary at {DRAVEL_BIN} (build it first)")
    root = tempfile.mkdtemp(prefix="dravel-workers.", dir=os.environ.get("BENCH_TMP", "/tmp"))
    bins = [("dravel", DRAVEL_BIN, DIR_WORKERS)]
    if DRAVEL_BASE_BIN:
        bins.append(("base", os.path.abspath(DRAVEL_BASE_BIN), None))
    try:
        small, tiny = os.path.join(root, "small"), os.path.join(root, "tiny")
        make_set(small, COPY_FILES, 4096)
        make_set(tiny, MOVE_FILES, 1024)
        times, cpus = {}, {}

        def note(key, secs, cpu=None):
            times.setdefault(key, []).append(secs)
            if cpu is not None:
                cpus.setdefault(key, []).append(cpu)

        for r in range(ROUNDS):
            load = open("/proc/loadavg").read().split()[:3]
            print(f"round {r + 1}/{ROUNDS}, load average {' '.join(load)}", flush=True)
            # Who goes first alternates: a run right after a large removal
            # shares the disk with the file system's clean-up.
            bins.reverse()
            for w in COPY_WORKERS:
                for label, binary, dw in bins:
                    note(f"copy {COPY_FILES} {label} x{w}",
                         *run_service(binary, root, small, COPY_FILES, "copy", w, dw))
            out = os.path.join(root, "cp-out")
            note(f"copy {COPY_FILES} cp -r", timed(["cp", "-r", small, out]))
            shutil.rmtree(out)
            for w in MOVE_WORKERS:
                for label, binary, dw in bins:
                    note(f"move {MOVE_FILES} {label} x{w}",
                         *run_service(binary, root, tiny, MOVE_FILES, "move", w, dw))
            src, out = os.path.join(root, "mv-in"), os.path.join(root, "mv-out")
            subprocess.run(["cp", "-al", tiny, src], check=True)
            os.makedirs(out)
            note(f"move {MOVE_FILES} mv", timed(f"find {src} -maxdepth 1 -type f -exec mv -t {out} {{}} +",
                                                shell=True))
            shutil.rmtree(src)
            shutil.rmtree(out)
        load = open("/proc/loadavg").read().split()[:3]
        print(f"\nmedians of {ROUNDS} interleaved rounds; load average {' '.join(load)} on "
              f"{os.cpu_count()} cores; dravel max_dir_workers: {DIR_WORKERS or 'default'}")
        med = {k: statistics.median(v) for k, v in times.items()}
        for k, v in med.items():
            peer = med[k.split(" ")[0] + " " + k.split(" ")[1] + (" cp -r" if k.startswith("copy") else " mv")]
            cpu = f"   cpu {statistics.median(cpus[k]):6.2f} s" if k in cpus else ""
            print(f"  {k:24s} {v:7.3f} s   {v / peer:5.2f}x peer{cpu}   (rounds: "
                  + " ".join(f"{x:.3f}" for x in times[k]) + ")")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
