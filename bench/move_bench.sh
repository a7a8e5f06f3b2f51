#!/usr/bin/env bash
# Large-file move with nothing recorded: dravel started on N files of M MiB
# with a "move" rule within one file system, timed from its start to the
# last journal line, with the bytes it read (/proc/PID/io rchar, which
# counts reads served from the page cache too); next to one batched mv of
# the same files and to dravel's start-up (the same run on one empty file),
# in interleaved rounds; medians.
#
# Usage: bench/move_bench.sh [count] [mib] [rounds]   defaults: 4 256 3
# Environment: DRAVEL_BIN (default build/dravel), BENCH_TMP (default /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
DRAVEL_BIN=${DRAVEL_BIN:-$here/../build/dravel}
COUNT=${1:-4}; MIB=${2:-256}; ROUNDS=${3:-3}
[[ -x $DRAVEL_BIN ]] || { echo "no dravel binary at $DRAVEL_BIN" >&2; exit 2; }
DRAVEL_BIN=$(cd "$(dirname "$DRAVEL_BIN")" && pwd)/$(basename "$DRAVEL_BIN")
root=$(mktemp -d "${BENCH_TMP:-/tmp}/dravel-move.XXXXXX")
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$root"; }
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# Files are made once and moved back between rounds (a rename: content and
# page cache stay as they are for every contender).
mkdir -p "$root/set"
for ((i = 0; i < COUNT; i++)); do head -c $((MIB << 20)) /dev/urandom >"$root/set/f$i.bin"; done
: >"$root/tiny"

run_dravel() {  # run_dravel <files dir> <count>: prints "<seconds> <rchar>"
  local w=$root/w; rm -rf "$w"; mkdir -p "$w/in" "$w/out"
  mv "$1"/* "$w/in/"
  cat >"$w/fm.yaml" <<EOF
max_copy_threads: 1
max_scan_threads: 1
rescaninterval: 60
loglevel: INFO
log_filename: $w/logs/dravel.log
state_file: ""
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1: {masks: ["*"], mode: move, dst_dir: out}
EOF
  local t0; t0=$(now)
  (cd "$w" && exec "$DRAVEL_BIN" </dev/null >/dev/null 2>&1) & pid=$!
  until [[ -f $w/logs/files.log ]] && (($(wc -l <"$w/logs/files.log") >= $2)); do sleep 0.002; done
  local t1; t1=$(now)
  local rchar; rchar=$(awk '/^rchar/ { print $2 }' "/proc/$pid/io")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  mv "$w/out"/* "$1/"
  awk -v a="$t0" -v b="$t1" -v r="$rchar" 'BEGIN { printf "%.4f %d\n", b - a, r }'
}

dr=(); mvt=(); st=(); reads=()
mkdir -p "$root/tinyset"; mv "$root/tiny" "$root/tinyset/"
for ((r = 1; r <= ROUNDS; r++)); do
  read -r s rc < <(run_dravel "$root/set" "$COUNT"); dr+=("$s"); reads+=("$rc")
  mkdir -p "$root/mvdst"
  t0=$(now); mv "$root/set"/* "$root/mvdst/"; t1=$(now)
  mvt+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
  mv "$root/mvdst"/* "$root/set/"; rmdir "$root/mvdst"
  read -r s _ < <(run_dravel "$root/tinyset" 1); st+=("$s")
  echo "round $r: dravel ${dr[-1]} s (read ${reads[-1]} bytes), mv ${mvt[-1]} s, start-up ${st[-1]} s"
done
d=$(printf '%s\n' "${dr[@]}" | median); m=$(printf '%s\n' "${mvt[@]}" | median)
s=$(printf '%s\n' "${st[@]}" | median); b=$(printf '%s\n' "${reads[@]}" | median)
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $COUNT x $MIB MiB, $ROUNDS rounds, medians:"
awk -v d="$d" -v m="$m" -v s="$s" -v b="$b" -v n="$COUNT" -v mib="$MIB" 'BEGIN {
  printf "  dravel %.3f s, read %d bytes (%.4f%% of %d MiB)\n", d, b, 100 * b / (n * mib * 1048576), n * mib
  printf "  batched mv %.4f s + dravel start-up %.3f s = %.3f s; ratio %.2fx\n", m, s, m + s, d / (m + s) }'
