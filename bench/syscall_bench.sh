#!/usr/bin/env bash
# System calls per copied file: runs dravel under `strace -f -c` while it
# copies a set of small files once, and divides the totals by the file
# count; with DRAVEL_BASE_BIN, an earlier build does the same on the same
# set in the same run, and both are printed side by side. System-call counts
# do not depend on the machine's load, so one round each is enough.
#
# Usage: bench/syscall_bench.sh [count] [bytes] [workers]
#   defaults: 2000 files of 4 KiB, 2 workers.
# Environment: DRAVEL_BIN (default build/dravel), DRAVEL_BASE_BIN (optional),
#   BENCH_TMP (default /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
DRAVEL_BIN=${DRAVEL_BIN:-$here/../build/dravel}
COUNT=${1:-2000}
BYTES=${2:-4096}
WORKERS=${3:-2}
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }
[[ -x $DRAVEL_BIN ]] || { echo "no dravel binary at $DRAVEL_BIN" >&2; exit 2; }

bench_scratch syscalls
random_files "$root/set" "$COUNT" "$BYTES"

# run <label> <binary>: prints "<label> <calls per file>" and the top calls.
run() {
  local label=$1 bin=$2 work=$root/work-$1
  mkdir -p "$work"
  cp -al "$root/set" "$work/src"
  cat >"$work/fm.yaml" <<YAML
max_scan_threads: 1
max_copy_threads: $WORKERS
rescaninterval: 1
loglevel: info
log_filename: $work/dravel.log
enable_http: no
scangroups:
  - enabled: true
    src_dirs:
      - $work/src
    rules:
      1:
        masks: ["*"]
        mode: copy
        dst_dir: $work/dst
        ifexists: replace
YAML
  touch "$work/files.log"
  # A session of its own: nothing the service signals at its stop reaches this script.
  (cd "$work" && exec setsid strace -f -c -o "$work/strace.txt" "$bin" </dev/null >"$work/out.txt" 2>&1) &
  dravel_pid=$!
  # head stops at the last line wanted; tail is left to end with the shell.
  { head -n "$COUNT" >/dev/null || true; } < <(timeout 600 tail -n +1 -F "$work/files.log" 2>/dev/null)
  # The service itself is asked to stop (strace's child); strace ends with it.
  kill -TERM "$(pgrep -P "$dravel_pid")" 2>/dev/null || true
  wait "$dravel_pid" 2>/dev/null || true
  dravel_pid=
  local got
  got=$(find "$work/dst" -type f ! -name '.*' | wc -l)
  [[ $got -eq $COUNT ]] || { echo "$label: $got of $COUNT files delivered" >&2; exit 1; }
  awk -v n="$COUNT" -v label="$label" '
    $NF == "total" { total = $(NF-2) }
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4 }
    END {
      printf "%-6s %8.2f system calls per copied file\n", label, total / n
      m = 0
      for (c in calls) if (calls[c] / n >= 0.5) printf "         %-18s %7.2f\n", c, calls[c] / n
    }' "$work/strace.txt"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $COUNT files of $BYTES bytes, $WORKERS workers"
run new "$DRAVEL_BIN"
if [[ -n ${DRAVEL_BASE_BIN:-} ]]; then run base "$DRAVEL_BASE_BIN"; fi
