#!/usr/bin/env bash
# Pickup latency of the Windows build under Wine: from a file's rename into a
# source directory to its line in the journal, with rescaninterval 60, for
# two services in the same run: one whose directory is watched
# (ReadDirectoryChangesW) and one whose directory is polled by the passes
# only, as every directory was before change notification (the test-hook
# build's DRAVEL_TEST_UNWATCHED_DIR). Files go to the two alternately at
# random intervals, so both see the same load. Prints p50/p90/p99 of each,
# the ratio, the load and the core count.
#
# Usage: bench/win_latency_bench.sh [files] [min_gap_ms] [max_gap_ms]
#   defaults: 200 files, gaps of 20 to 200 ms.
# Builds the Release cross build into build-windows-release (the libraries
# from build-windows/win-deps, made by scripts/build-windows.sh) unless
# DRAVEL_BIN names a dravel_testhooks.exe. WINE defaults to
# /usr/lib/wine/wine64; the Wine prefix is made in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
wine=${WINE:-/usr/lib/wine/wine64}
if [[ -z "${DRAVEL_BIN:-}" ]]; then
  prefix=$src/build-windows/win-deps/prefix
  [[ -d "$prefix" ]] || { echo "run scripts/build-windows.sh first" >&2; exit 1; }
  cmake -S . -B build-windows-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/x86_64-w64-mingw32.cmake" \
    -DDRAVEL_WINDOWS_PREFIX="$prefix" >/dev/null
  cmake --build build-windows-release -j "$(nproc)" --target dravel_testhooks >/dev/null
  DRAVEL_BIN=$src/build-windows-release/dravel_testhooks.exe
fi
export DRAVEL_BIN WINE_BIN=$wine BENCH_DIR=$src/bench
exec python3 - "$@" <<'PY'
import os, random, shutil, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.environ["BENCH_DIR"])
from journal_tail import Tail, percentile

BIN = os.environ["DRAVEL_BIN"]
WINE = os.environ["WINE_BIN"]
COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 200
GAP_MIN = (int(sys.argv[2]) if len(sys.argv) > 2 else 20) / 1000
GAP_MAX = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) / 1000
DEADLINE = 90.0  # past one rescaninterval: the polled side's last file

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 60
loglevel: INFO
log_filename: logs/dravel.log
state_file: ""
scangroups:
  - enabled: true
    src_dirs: ['{src}']
    rules:
      1:
        masks: ['*']
        mode: move
        dst_dir: out
"""


def windows(path):
    return "Z:" + path.replace("/", "\\")


root = tempfile.mkdtemp(prefix="dravel-win-latency.")
env = dict(os.environ, WINEPREFIX=os.path.join(root, "wineprefix"), WINEDEBUG="-all")
subprocess.run([WINE, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
procs = []
try:
    work = {w: os.path.join(root, w) for w in ("watched", "polled")}
    for w in work.values():
        for sub in ("in", "out", "logs"):
            os.makedirs(os.path.join(w, sub))
    staging = os.path.join(root, "staging")
    os.makedirs(staging)
    tails = {}
    for who, w in work.items():
        src = windows(os.path.join(w, "in"))
        with open(os.path.join(w, "fm.yaml"), "w") as f:
            f.write(CONFIG.format(src=src))
        e = dict(env)
        if who == "polled":
            e["DRAVEL_TEST_UNWATCHED_DIR"] = src
        procs.append(subprocess.Popen([WINE, BIN], cwd=w, env=e, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True))
        tails[who] = Tail(os.path.join(w, "logs", "files.log"))
        tails[who].start()
    time.sleep(5)  # both started, their first pass over

    sent = {"watched": {}, "polled": {}}
    rng = random.Random(17)
    for i in range(COUNT):
        who = "watched" if i % 2 == 0 else "polled"
        name = f"lat{i:05d}.dat"
        tmp = os.path.join(staging, name)
        with open(tmp, "wb") as f:
            f.write(b"x" * 4096)
        sent[who][name] = time.monotonic()
        os.rename(tmp, os.path.join(work[who], "in", name))
        time.sleep(rng.uniform(GAP_MIN, GAP_MAX))
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and any(len(tails[w].seen) < len(sent[w]) for w in sent):
        time.sleep(0.05)
    for t in tails.values():
        t.stop = True

    load = open("/proc/loadavg").read().split()[:3]
    print(f"{COUNT} files renamed in at random gaps of {GAP_MIN * 1000:.0f}-{GAP_MAX * 1000:.0f} ms, "
          f"alternately; rescaninterval 60; {os.path.basename(BIN)} under Wine; "
          f"load average {' '.join(load)} on {os.cpu_count()} cores")
    figures = {}
    for who in ("watched", "polled"):
        lat = [(tails[who].seen[n] - t0) * 1000 for n, t0 in sent[who].items() if n in tails[who].seen]
        missing = len(sent[who]) - len(lat)
        if not lat:
            print(f"  {who:8s} nothing delivered")
            continue
        figures[who] = {p: percentile(lat, p) for p in (0.5, 0.9, 0.99)}
        print(f"  {who:8s} p50 {figures[who][0.5]:9.2f} ms   p90 {figures[who][0.9]:9.2f} ms   "
              f"p99 {figures[who][0.99]:9.2f} ms   max {max(lat):9.2f} ms"
              + (f"   MISSING {missing}" if missing else ""))
    if len(figures) == 2:
        print("  ratio polled/watched: " + "   ".join(
            f"p{int(p * 100)} {figures['polled'][p] / figures['watched'][p]:.0f}x" for p in (0.5, 0.9, 0.99)))
finally:
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        p.wait()
    subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-k"], env=env, check=False)
    shutil.rmtree(root, ignore_errors=True)
PY
