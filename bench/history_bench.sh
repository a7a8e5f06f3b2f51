#!/usr/bin/env bash
# What the per-file history costs the small-file flow: dravel copying a set of
# small files with 2 workers and an SQLite ledger, with its history on (the
# default, history_days: 30) and off (history_days: 0), in the same run,
# interleaved rounds, medians. Also reports what the history takes in the
# ledger file per 1,000 deliveries (SQLite's own page accounting).
#
# Usage: bench/history_bench.sh [count] [bytes] [workers]
#   defaults: 10000 files of 4096 bytes, 2 workers.
# Environment: DRAVEL_BIN (default build-release/dravel: build it with
#   -DCMAKE_BUILD_TYPE=Release in a build directory of its own),
#   BENCH_TMP (default /tmp), BENCH_ROUNDS (default 15: a run takes well
#   under a second, so the medians need many).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
DRAVEL_BIN=${DRAVEL_BIN:-$here/../build-release/dravel}
COUNT=${1:-10000}
BYTES=${2:-4096}
WORKERS=${3:-2}
ROUNDS=${BENCH_ROUNDS:-15}
DEADLINE=${BENCH_DEADLINE:-600}

[[ -x $DRAVEL_BIN ]] || { echo "no dravel binary at $DRAVEL_BIN (build it first)" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed" >&2; exit 2; }
DRAVEL_BIN=$(absolute_path "$DRAVEL_BIN")
bench_scratch history

echo "machine: $(nproc) cores; load: $(uptime)"
echo "creating $COUNT files of $BYTES bytes under $root"
random_files "$root/set" "$COUNT" "$BYTES"
# Settled before the service looks.
find "$root/set" -type f -exec touch -d '-10 seconds' {} +

TICK=$(getconf CLK_TCK)

# One delivery of the whole set; prints its seconds and the service's CPU
# seconds (all threads, user and system). $1: on or off.
run_once() {
  local history=$1 work=$root/work-$1 src=$root/src-$1 dst=$root/dst-$1
  rm -rf "$work" "$src" "$dst"
  mkdir -p "$work"
  cp -al "$root/set" "$src"
  local days=30
  [[ $history == off ]] && days=0
  cat >"$work/fm.yaml" <<EOF
max_scan_threads: 1
max_copy_threads: $WORKERS
rescaninterval: 1
loglevel: info
log_filename: $work/dravel.log
enable_http: no
state_file: $work/dravel.db
history_days: $days
scangroups:
  - enabled: true
    src_dirs: [$src]
    rules:
      1:
        masks: ["*"]
        mode: copy
        dst_dir: $dst
        ifexists: replace
EOF
  touch "$work/files.log"
  local t0 t1
  t0=$(now)
  deliver_all "$work" "$COUNT"
  t1=$(now)
  local cpu
  cpu=$(awk -v t="$TICK" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / t }' "/proc/$dravel_pid/stat")
  kill "$dravel_pid"; wait "$dravel_pid" 2>/dev/null || true; dravel_pid=
  local got
  got=$(find "$dst" -type f ! -name '.*' | wc -l)
  if ((got != COUNT)); then echo "history $history: $got of $COUNT delivered" >&2; exit 1; fi
  if [[ $history == on ]]; then
    sqlite3 "$work/dravel.db" "SELECT count(*), coalesce(sum(pgsize), 0) FROM dbstat WHERE name IN ('history', 'history_file')" >"$root/disk-$history" 2>/dev/null || echo "0 0" >"$root/disk-$history"
    sqlite3 "$work/dravel.db" "SELECT count(*) FROM history" >"$root/events-$history"
  fi
  awk -v a="$t0" -v b="$t1" -v c="$cpu" 'BEGIN { printf "%.3f %s\n", b - a, c }'
}

on=() off=() con=() coff=()
for ((r = 1; r <= ROUNDS; r++)); do
  # Alternating which goes first, so neither always meets a warmer cache.
  if ((r % 2)); then order="on off"; else order="off on"; fi
  for h in $order; do
    read -r s c <<<"$(run_once "$h")"
    printf '  round %d history %-3s %8.3f s  %6.3f s CPU\n' "$r" "$h" "$s" "$c"
    if [[ $h == on ]]; then on+=("$s"); con+=("$c"); else off+=("$s"); coff+=("$c"); fi
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
mon=$(median "${on[@]}")
moff=$(median "${off[@]}")
echo "median over $ROUNDS rounds, $COUNT files of $BYTES bytes, $WORKERS workers:"
printf '  history on  %8.3f s  (%.0f files/s)\n' "$mon" "$(awk -v s="$mon" -v n="$COUNT" 'BEGIN { print n / s }')"
printf '  history off %8.3f s  (%.0f files/s)\n' "$moff" "$(awk -v s="$moff" -v n="$COUNT" 'BEGIN { print n / s }')"
awk -v a="$mon" -v b="$moff" 'BEGIN { printf "  on / off    %8.3f  (%+.1f %%)\n", a / b, (a / b - 1) * 100 }'
mcon=$(median "${con[@]}")
mcoff=$(median "${coff[@]}")
printf '  CPU: history on %.3f s, off %.3f s' "$mcon" "$mcoff"
awk -v a="$mcon" -v b="$mcoff" 'BEGIN { printf "  (on / off %.3f, %+.1f %%)\n", a / b, (a / b - 1) * 100 }'
read -r pages bytes <<<"$(tr '|' ' ' <"$root/disk-on")"
events=$(cat "$root/events-on")
awk -v b="$bytes" -v n="$COUNT" -v e="$events" 'BEGIN {
  printf "  history disk use: %d events, %d bytes in the ledger file: %.0f KiB per 1,000 deliveries (%.0f bytes an event)\n",
         e, b, b / n * 1000 / 1024, (e > 0 ? b / e : 0) }'
echo "load after: $(uptime)"
