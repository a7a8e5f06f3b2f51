#!/usr/bin/env bash
# The cost of `verify`: dravel copies a set of large files with the rule's
# verify off and on, in the same run, in interleaved rounds, and moves them
# across file systems (to a directory under /dev/shm, a tmpfs) the same two
# ways. Each run is timed from the start of the process to the last journal
# line; the report gives the medians and the ratio of verify on to off.
#
# Usage: bench/verify_bench.sh [count] [mib] [workers]
#   defaults: 4 files of 256 MiB; 4 workers.
# Environment: DRAVEL_BIN (default build/dravel), BENCH_TMP (default /tmp),
#   BENCH_ROUNDS (default 5), BENCH_OTHER_FS (default /dev/shm; empty: no
#   move runs).
#
# Builds nothing. The page cache stays warm for every run alike and nothing
# is synced to disk beyond what the service itself syncs, so a read-back is
# mostly a read from memory: the figures are the service's own work (MD5 of
# the copy, one more pass over its bytes), not the disk's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
DRAVEL_BIN=${DRAVEL_BIN:-$here/../build/dravel}
COUNT=${1:-4}
MIB=${2:-256}
WORKERS=${3:-4}
ROUNDS=${BENCH_ROUNDS:-5}
OTHER_FS=${BENCH_OTHER_FS-/dev/shm}
DEADLINE=${BENCH_DEADLINE:-1800}

[[ -x $DRAVEL_BIN ]] || { echo "no dravel binary at $DRAVEL_BIN (build it first)" >&2; exit 2; }
DRAVEL_BIN=$(absolute_path "$DRAVEL_BIN")

bench_scratch verify
if [[ -n $OTHER_FS ]]; then
  if [[ $(stat -c %d "$OTHER_FS") != $(stat -c %d "$root") ]]; then
    other=$(mktemp -d "$OTHER_FS/dravel-verify.XXXXXX")
  else
    echo "$OTHER_FS is on the same file system as $root: no move runs" >&2
  fi
fi

results=()   # "contender|seconds"

echo "creating $COUNT files of $MIB MiB under $root"
mkdir -p "$root/set"
for ((i = 0; i < COUNT; i++)); do
  head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$root/set/big$i.bin"
done
want=$(tally "$root/set")

# One delivery of the set by a fresh service; returns once the journal has
# a line per file and the destination holds the whole set.
run_dravel() {
  local mode=$1 verify=$2 dst_root=$3
  local label="$mode verify=$verify"
  local work=$root/work src=$root/src dst=$dst_root/dst
  rm -rf "$work" "$src" "$dst"
  mkdir -p "$work"
  if [[ $mode == move ]]; then cp -r "$root/set" "$src"; else cp -al "$root/set" "$src"; fi
  cat >"$work/fm.yaml" <<EOF
max_scan_threads: 1
max_copy_threads: $WORKERS
rescaninterval: 1
loglevel: info
log_filename: $work/dravel.log
state_file: ""
enable_http: no
scangroups:
  - enabled: true
    src_dirs:
      - $src
    rules:
      1:
        masks: ["*"]
        mode: $mode
        dst_dir: $dst
        ifexists: replace
        verify: $verify
EOF
  touch "$work/files.log"
  local t0 t1
  t0=$(now)
  deliver_all "$work" "$COUNT"
  t1=$(now)
  kill "$dravel_pid"; wait "$dravel_pid" 2>/dev/null || true; dravel_pid=
  local got
  got=$(tally "$dst")
  if [[ $got != "$want" ]] || grep -q 'Ошибка' "$work/stderr.txt"; then
    echo "$label: destination holds $got (want $want), or an error was reported:" >&2
    grep 'Ошибка' "$work/stderr.txt" | tail -3 >&2 || true
    exit 1
  fi
  local secs
  secs=$(elapsed "$t0" "$t1")
  results+=("$label|$secs")
  printf '  %-24s %9.3f s\n' "$label" "$secs"
  rm -rf "$work" "$src" "$dst"
}

for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round (load: $(cut -d' ' -f1-3 /proc/loadavg)):"
  # Alternating which goes first, so neither always finds a colder cache.
  if ((round % 2)); then order=(false true); else order=(true false); fi
  for v in "${order[@]}"; do run_dravel copy "$v" "$root"; done
  if [[ -n $other ]]; then
    for v in "${order[@]}"; do run_dravel move "$v" "$other"; done
  fi
done

echo
printf '%-24s %9s %9s %9s\n' contender seconds MB/s vs-off
printf '%s\n' "${results[@]}" | awk -F'|' -v bytes="${want#* }" '
  { if (!($1 in n)) order[++keys] = $1; n[$1]++; t[$1, n[$1]] = $2 }
  function median(key,   i, j, tmp, m) {
    m = n[key]
    for (i = 1; i <= m; i++) a[i] = t[key, i]
    for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { tmp = a[j]; a[j] = a[j - 1]; a[j - 1] = tmp }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    for (k = 1; k <= keys; k++) med[order[k]] = median(order[k])
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, p, " "); off = med[p[1] " verify=false"]
      printf "%-24s %9.3f %9.1f %8.2fx\n", key, med[key], bytes / 1e6 / med[key], med[key] / off
    }
  }'
echo "(medians of $ROUNDS interleaved rounds; vs-off: time relative to the same mode with verify off;"
echo " load after the last round: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores)"
