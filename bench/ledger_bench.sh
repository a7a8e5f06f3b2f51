#!/usr/bin/env bash
# Memory and CPU of the running service as names churn and while it idles,
# for one or more builds side by side (interleaved per phase):
#   - N files in one source directory, a "copy" rule with ifexists: skip into
#     a destination, rescaninterval 1; the service is started and the time to
#     the last journal line is taken;
#   - ROUNDS rounds of full name churn: every file is removed and N files
#     with new names appear; after each round's delivery the service's RSS;
#   - IDLE seconds of idle passes: RSS at their start and end, and the CPU
#     time per pass (the service's CPU time over the window divided by the
#     passes logged in it), next to `find -type f` over the same directory
#     and to find printing each file's size and times (a status call per
#     file, as a pass makes).
#
# Usage: bench/ledger_bench.sh N [ROUNDS] [IDLE] -- BIN[@EVERY] [BIN[@EVERY]...]
#   e.g. bench/ledger_bench.sh 100000 5 60 -- /tmp/old/dravel build/dravel
# BIN@EVERY runs BIN with full_pass_every: EVERY (passes between full ones
# trust the watch), e.g. build/dravel build/dravel@1000 side by side.
# Environment: BENCH_TMP (default /tmp).
set -euo pipefail
N=${1:?count}; ROUNDS=${2:-5}; IDLE=${3:-60}
shift $(( $# >= 3 ? 3 : $# )); [[ ${1:-} == -- ]] && shift
bins=("$@"); (( ${#bins[@]} )) || { echo "name at least one binary after --" >&2; exit 2; }
root=$(mktemp -d "${BENCH_TMP:-/tmp}/dravel-ledger.XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$root"; }
trap cleanup EXIT

rss_mb() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
cpu_s() { awk -v t="$(getconf CLK_TCK)" '{ split($0, a, ") "); split(a[2], f, " "); printf "%.2f", (f[12] + f[13]) / t }' "/proc/$1/stat"; }
lines() { { wc -l <"$1"; } 2>/dev/null || echo 0; }
wait_lines() {  # file count
  local deadline=$((SECONDS + 3600))
  while (( $(lines "$1") < $2 )); do
    (( SECONDS < deadline )) || { echo "timed out waiting for $2 lines in $1" >&2; exit 1; }
    sleep 0.5
  done
}
make_files() {  # dir prefix
  python3 - "$1" "$2" "$N" <<'PY'
import os, sys
d, prefix, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    open(os.path.join(d, f"{prefix}{i:07d}"), "wb").close()
PY
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $N files, $ROUNDS churn rounds, ${IDLE}s idle"
declare -A pid_of
declare -A every_of
for i in "${!bins[@]}"; do
  every_of[$i]=1
  if [[ ${bins[$i]} == *@* ]]; then every_of[$i]=${bins[$i]##*@}; bins[$i]=${bins[$i]%@*}; fi
  # Each service runs in its own directory: a relative name would not be found there.
  bins[$i]=$(realpath "${bins[$i]}")
done
for i in "${!bins[@]}"; do
  w=$root/w$i; mkdir -p "$w/in" "$w/out"
  make_files "$w/in" a
  # Only where asked, so builds that do not know the key run as well.
  trust=""; (( every_of[$i] == 1 )) || trust="full_pass_every: ${every_of[$i]}"
  cat >"$w/fm.yaml" <<YAML
$trust
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: info
log_filename: $w/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ["*"]
        mode: copy
        dst_dir: out
        ifexists: skip
YAML
done
# Start one at a time so each has the machine while it delivers.
for i in "${!bins[@]}"; do
  w=$root/w$i; t0=$SECONDS
  (cd "$w" && exec "${bins[$i]}" </dev/null >/dev/null 2>"$w/stderr.txt") &
  pid_of[$i]=$!; pids+=($!)
  wait_lines "$w/files.log" "$N"
  echo "[$i] ${bins[$i]} (full_pass_every ${every_of[$i]}): first delivery of $N in $((SECONDS - t0)) s, RSS $(rss_mb "${pid_of[$i]}") MB"
  kill -STOP "${pid_of[$i]}"
done
for ((r = 1; r <= ROUNDS; r++)); do
  for i in "${!bins[@]}"; do
    w=$root/w$i; p=${pid_of[$i]}
    find "$w/in" -type f -delete; rm -rf "$w/out"; mkdir -p "$w/out"
    make_files "$w/in" "r${r}_"
    kill -CONT "$p"
    wait_lines "$w/files.log" $(( N * (r + 1) ))
    sleep 3   # a pass or two over the new names, so pruning has run
    echo "[$i] churn round $r: RSS $(rss_mb "$p") MB"
    kill -STOP "$p"
  done
done
# Idle passes, 5 s apart so each pass stands alone in the CPU counter.
here=$(cd "$(dirname "$0")" && pwd)
for i in "${!bins[@]}"; do
  w=$root/w$i; p=${pid_of[$i]}
  sed -i 's/^rescaninterval: .*/rescaninterval: 5/' "$w/fm.yaml"
  kill -CONT "$p"; sleep 8   # the reload, and the passes it finds in progress
  fc=$( { /usr/bin/time -f "%U %S" find "$w/in" -type f >/dev/null; } 2>&1 | awk '{ print $1 + $2 }')
  # find -type f reads names and types only; a pass must also look at each
  # file's size and times, which find does when asked to print them.
  fs=$( { /usr/bin/time -f "%U %S" find "$w/in" -type f -printf '%s %T@ %C@ %i\n' >/dev/null; } 2>&1 | awk '{ print $1 + $2 }')
  echo "[$i] ${bins[$i]} (full_pass_every ${every_of[$i]}): idle ${IDLE} s (per listing: find -type f ${fc} CPU-s, find with a status call per file ${fs} CPU-s)"
  python3 "$here/pass_cpu.py" "$p" "$IDLE" 2
  kill -STOP "$p"
done
