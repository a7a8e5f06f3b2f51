#!/usr/bin/env bash
# What a full destination costs while it stays full, for one or more builds
# side by side: FILES files of 1 MiB in a source, a "copy" rule into a 20 MiB
# tmpfs, rescaninterval 1. Once the tmpfs has filled, each build is watched
# for WINDOW seconds (the builds one after another, in ROUNDS interleaved
# rounds): error records written to its log and bytes it read (rchar of
# /proc/PID/io), both per minute, medians of the rounds. Then the tmpfs is
# grown and every file must arrive, each exactly once.
#
# Usage: bench/full_destination_bench.sh [FILES] [WINDOW] [ROUNDS] -- BIN [BIN...]
#   e.g. bench/full_destination_bench.sh 80 30 3 -- /tmp/old/dravel build/dravel
# Needs root (mounts a tmpfs per build).
set -euo pipefail
FILES=${1:-80}; WINDOW=${2:-30}; ROUNDS=${3:-3}
shift $(( $# >= 3 ? 3 : $# )); [[ ${1:-} == -- ]] && shift
bins=("$@"); (( ${#bins[@]} )) || { echo "name at least one binary after --" >&2; exit 2; }
root=$(mktemp -d /tmp/dravel-fulldst.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for i in "${!bins[@]}"; do umount "$root/w$i/out" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

rchar() { awk '/^rchar/ { print $2 }' "/proc/$1/io"; }
errors() { grep -c 'level=error' "$1" 2>/dev/null || true; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores); $FILES files of 1 MiB, 20 MiB destination, ${WINDOW}s windows, $ROUNDS rounds"
declare -A pid_of
for i in "${!bins[@]}"; do
  w=$root/w$i; mkdir -p "$w/in" "$w/out"
  mount -t tmpfs -o size=20m tmpfs "$w/out"
  for n in $(seq -w 1 "$FILES"); do head -c 1048576 /dev/urandom >"$w/in/f$n"; done
  cat >"$w/fm.yaml" <<YAML
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: info
log_filename: $w/dravel.log
state_file: $w/dravel.db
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
  (cd "$w" && exec "${bins[$i]}" </dev/null >/dev/null 2>"$w/stderr.txt") &
  pid_of[$i]=$!; pids+=($!)
done
sleep 10   # the first passes fill the destinations
for i in "${!bins[@]}"; do kill -STOP "${pid_of[$i]}"; done

declare -A err_rates read_rates
for ((r = 1; r <= ROUNDS; r++)); do
  for i in "${!bins[@]}"; do
    w=$root/w$i; p=${pid_of[$i]}
    e0=$(errors "$w/dravel.log"); b0=$(rchar "$p")
    kill -CONT "$p"; sleep "$WINDOW"; kill -STOP "$p"
    e1=$(errors "$w/dravel.log"); b1=$(rchar "$p")
    err_rates[$i]+="$(( (e1 - e0) * 60 / WINDOW )) "
    read_rates[$i]+="$(awk -v b=$((b1 - b0)) -v w="$WINDOW" 'BEGIN { printf "%.2f", b * 60 / w / 1048576 }') "
  done
done
for i in "${!bins[@]}"; do
  e=$(tr ' ' '\n' <<<"${err_rates[$i]}" | grep . | median)
  b=$(tr ' ' '\n' <<<"${read_rates[$i]}" | grep . | median)
  echo "[$i] ${bins[$i]}: $e error records/min, $b MiB read/min (rounds: errors ${err_rates[$i]}; MiB ${read_rates[$i]})"
done

# Space returns: every file must arrive once.
for i in "${!bins[@]}"; do
  w=$root/w$i
  mount -o remount,size=400m "$w/out"
  kill -CONT "${pid_of[$i]}"
done
for i in "${!bins[@]}"; do
  w=$root/w$i; deadline=$((SECONDS + 300))
  until [ "$(find "$w/out" -type f | wc -l)" -ge "$FILES" ] || (( SECONDS > deadline )); do sleep 1; done
  got=$(find "$w/out" -type f | wc -l)
  same=0
  for f in "$w/in"/*; do cmp -s "$f" "$w/out/$(basename "$f")" && same=$((same + 1)); done
  journal=$(wc -l <"$w/files.log" 2>/dev/null || echo 0)
  echo "[$i] after space returned: $got of $FILES in the destination, $same identical, $journal journal lines"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
