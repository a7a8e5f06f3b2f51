#!/usr/bin/env bash
# End-to-end throughput of the running service: how long dravel takes to
# deliver a tree of many small files and a few large ones with a "move" and a
# "copy" rule, next to cp -r and rsync -a of the same files in the same run,
# and the CPU time of one idle pass over files it has already copied.
# Each dravel run is reported twice: from the start of the process to the
# last journal line, and "steady": from the first journal line to the last,
# scaled to the whole set, i.e. the rate of a service that is already up.
#
# Usage: bench/flow_bench.sh [small_count] [big_count] [big_mib] [workers] [small_bytes]
#   defaults: 10000 files of 4 KiB; 4 files of 256 MiB; 3 workers; 4096 bytes.
# Environment: DRAVEL_BIN (default build/dravel), BENCH_TMP (default /tmp),
#   BENCH_ROUNDS (default 1; on a noisy machine use 5 or more),
#   DRAVEL_BASE_BIN (optional: an earlier build run on the same sets in the
#   same rounds, reported as "base move" and "base copy"),
#   BENCH_SYNCS (1: after the rounds, one more copy of the small set by each
#   binary under strace, reporting its fsync and fdatasync calls per
#   delivered file and the ledger's commits per second from /metrics; strace
#   slows the run, so these runs are not timed against the others).
#
# Builds nothing. The page cache stays warm for every contender alike; no
# contender syncs to disk, so the figures compare the programs' own work.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
DRAVEL_BIN=${DRAVEL_BIN:-$here/../build/dravel}
SMALL_COUNT=${1:-10000}
BIG_COUNT=${2:-4}
BIG_MIB=${3:-256}
WORKERS=${4:-3}
ROUNDS=${BENCH_ROUNDS:-1}   # each contender runs this often, interleaved; medians are reported
SMALL_BYTES=${5:-4096}
DEADLINE=${BENCH_DEADLINE:-1800}   # seconds any one delivery may take

[[ -x $DRAVEL_BIN ]] || { echo "no dravel binary at $DRAVEL_BIN (build it first)" >&2; exit 2; }
command -v rsync >/dev/null || { echo "rsync is needed" >&2; exit 2; }
DRAVEL_BIN=$(absolute_path "$DRAVEL_BIN")
DRAVEL_BASE_BIN=${DRAVEL_BASE_BIN:+$(absolute_path "$DRAVEL_BASE_BIN")}
bench_scratch flow

results=()   # "set|contender|seconds|files|bytes"
record() { results+=("$1|$2|$3|$4|$5"); printf '  %-22s %9.3f s\n' "$2" "$3"; }

make_sets() {
  echo "creating $SMALL_COUNT files of $SMALL_BYTES bytes and $BIG_COUNT files of $BIG_MIB MiB under $root"
  mkdir -p "$root/big"
  random_files "$root/small" "$SMALL_COUNT" "$SMALL_BYTES"
  for ((i = 0; i < BIG_COUNT; i++)); do
    head -c "$((BIG_MIB * 1024 * 1024))" /dev/urandom >"$root/big/big$i.bin"
  done
}

# Runs dravel with one rule over a copy of the set; returns once everything
# is delivered. Leaves dravel running (pid in dravel_pid) for the caller.
run_dravel() {
  local set=$1 mode=$2 keep=${3:-} bin=${4:-$DRAVEL_BIN} label=${5:-dravel}
  local work=$root/work-$set-$mode src=$root/src-$set-$mode dst=$root/dst-$set-$mode
  rm -rf "$work" "$src" "$dst"
  mkdir -p "$work"
  # Hard links: the service sees the same bytes without another full write.
  cp -al "$root/$set" "$src"
  local want_files want_bytes
  want_files=$(count_files "$root/$set")
  want_bytes=$(total_bytes "$root/$set")
  cat >"$work/fm.yaml" <<EOF
max_scan_threads: 1
max_copy_threads: $WORKERS
rescaninterval: 1
loglevel: info
log_filename: $work/dravel.log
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
EOF
  local t0 t1
  touch "$work/files.log"   # there before the service, for tail to follow
  t0=$(now)
  (cd "$work" && exec "$bin" </dev/null >"$work/stdout.txt" 2>"$work/stderr.txt") &
  dravel_pid=$!
  # The journal gets its line only after a file is in place, so its line
  # count tells when everything is delivered. tail follows the journal by
  # inotify and head stops at the last line wanted: two small programs that
  # cost nearly nothing while the service works, where walking the
  # destination tree or starting an interpreter would compete with it for
  # the CPU.
  # The time of the first line is kept too: from there on the service works
  # at its steady rate, its start-up (loading some forty shared libraries,
  # opening the ledger) and the first listing behind it.
  local tf
  {
    IFS= read -r _ || true
    tf=$(now)
    head -n "$((want_files - 1))" >/dev/null || true
  } < <(timeout "$DEADLINE" tail -n +1 -F "$work/files.log" 2>/dev/null)
  if ! kill -0 "$dravel_pid" 2>/dev/null; then
    echo "dravel exited early; its standard error:" >&2; tail -5 "$work/stderr.txt" >&2; exit 1
  fi
  t1=$(now)
  local got
  got=$(tally "$dst")
  if [[ $got != "$want_files $want_bytes" || ($mode == move && $(count_files "$src") -ne 0) ]]; then
    echo "dravel $mode of $set: journal complete but destination holds $got (want $want_files $want_bytes)" >&2
    exit 1
  fi
  record "$set" "$label $mode x$WORKERS" "$(elapsed "$t0" "$t1")" "$want_files" "$want_bytes"
  # The rate after the first file, as seconds for the whole set.
  if ((want_files > 1)); then
    record "$set" "$label $mode x$WORKERS steady" \
      "$(awk -v a="$tf" -v b="$t1" -v n="$want_files" 'BEGIN { printf "%.3f", (b - a) * n / (n - 1) }')" \
      "$want_files" "$want_bytes"
  fi
  if [[ -z $keep ]]; then
    kill "$dravel_pid"; wait "$dravel_pid" 2>/dev/null || true; dravel_pid=
    rm -rf "$work" "$src" "$dst"
  fi
}

run_tool() {
  local set=$1 name=$2; shift 2
  local dst=$root/dst-$set-tool t0 t1
  rm -rf "$dst"
  t0=$(now)
  "$@" "$root/$set" "$dst"
  t1=$(now)
  record "$set" "$name" "$(elapsed "$t0" "$t1")" "$(count_files "$dst")" "$(total_bytes "$dst")"
  rm -rf "$dst"
}

run_mv() {
  local set=$1 src=$root/src-$set-mv dst=$root/dst-$set-mv t0 t1
  rm -rf "$src" "$dst"; cp -al "$root/$set" "$src"; mkdir -p "$dst"
  t0=$(now)
  find "$src" -maxdepth 1 -type f -exec mv -t "$dst" {} +
  t1=$(now)
  record "$set" "mv" "$(elapsed "$t0" "$t1")" "$(count_files "$dst")" "$(total_bytes "$dst")"
  rm -rf "$src" "$dst"
}

# CPU time (user+system) of the service per idle pass. Between passes the
# service sleeps for rescaninterval, so its CPU counter stands still; the
# sampler cuts the timeline at those quiet gaps and measures each burst.
idle_pass_cpu() {
  local pid=$1
  python3 "$here/pass_cpu.py" "$pid" 20
}

# One line per set and contender: the median of its rounds.
report() {
  echo
  printf '%-6s %-22s %9s %10s %9s %8s %8s\n' set contender seconds files/s MB/s vs-cp vs-rsync
  printf '%s\n' "${results[@]}" | awk -F'|' '
    { key = $1 "|" $2; if (!(key in n)) order[++keys] = key
      n[key]++; t[key, n[key]] = $3; files[key] = $4; bytes[key] = $5 }
    function median(key,   i, j, tmp, m) {
      m = n[key]
      for (i = 1; i <= m; i++) a[i] = t[key, i]
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { tmp = a[j]; a[j] = a[j - 1]; a[j - 1] = tmp }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    END {
      for (k = 1; k <= keys; k++) med[order[k]] = median(order[k])
      for (k = 1; k <= keys; k++) {
        key = order[k]; split(key, p, "|"); secs = med[key]
        c = med[p[1] "|cp -r"]; r = med[p[1] "|rsync -a"]
        printf "%-6s %-22s %9.3f %10.1f %9.1f %7.2fx %7.2fx\n", p[1], p[2], secs, files[key] / secs,
               bytes[key] / 1e6 / secs, secs / c, secs / r
      }
    }'
  echo "(medians of $ROUNDS round(s); vs-cp, vs-rsync: time relative to cp -r and rsync -a of the"
  echo " same set in the same rounds; above 1 is slower)"
}

# One copy of the small set under strace: syncs per file, and the ledger's
# commits (dravel_ledger_commits_total, where the binary has it) per second
# of delivery.
sync_counts() {
  local bin=$1 label=$2
  local work=$root/work-syncs src=$root/src-syncs dst=$root/dst-syncs
  rm -rf "$work" "$src" "$dst"; mkdir -p "$work"; cp -al "$root/small" "$src"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/fm.yaml" <<EOF
max_scan_threads: 1
max_copy_threads: $WORKERS
rescaninterval: 1
loglevel: info
log_filename: $work/dravel.log
enable_http: no
metrics_listen: 127.0.0.1:$port
scangroups:
  - enabled: true
    src_dirs:
      - $src
    rules:
      1:
        masks: ["*"]
        mode: copy
        dst_dir: $dst
        ifexists: replace
EOF
  touch "$work/files.log"
  (cd "$work" && exec strace -f -c -e trace=fsync,fdatasync -o "$work/strace.txt" "$bin" \
     </dev/null >"$work/stdout.txt" 2>"$work/stderr.txt") &
  local tracer=$! t0 t1 commits service
  t0=$(now)
  { head -n "$SMALL_COUNT" >/dev/null || true; } < <(timeout "$DEADLINE" tail -n +1 -F "$work/files.log" 2>/dev/null)
  t1=$(now)
  commits=$(curl -s "http://127.0.0.1:$port/metrics" | awk '$1 == "dravel_ledger_commits_total" { print $2 }')
  # The service is the tracer's child: stopping it ends the trace.
  service=$(pgrep -P "$tracer" | head -1)
  [[ -n $service ]] && kill "$service"
  wait "$tracer" 2>/dev/null || true
  awk -v n="$SMALL_COUNT" -v label="$label" -v c="${commits:-}" -v secs="$(elapsed "$t0" "$t1")" '
    $NF == "fsync" || $NF == "fdatasync" { calls[$NF] = $4 }
    END {
      printf "  %-10s fsync %d, fdatasync %d: %.4f syncs per delivered file", label, calls["fsync"],
             calls["fdatasync"], (calls["fsync"] + calls["fdatasync"]) / n
      if (c != "") printf "; %d ledger commits, %.0f per second (traced run, %.2f s)", c, c / secs, secs
      printf "\n"
    }' "$work/strace.txt"
  rm -rf "$work" "$src" "$dst"
}

make_sets
sets=(small)
((BIG_COUNT > 0)) && sets+=(big)   # no large files asked for: no empty set to time
for set in "${sets[@]}"; do
  for ((round = 1; round <= ROUNDS; round++)); do
    echo "set $set, round $round (load: $(cut -d' ' -f1-3 /proc/loadavg)):"
    run_tool "$set" "cp -r" cp -r
    run_tool "$set" "rsync -a" rsync -a
    run_mv "$set"
    run_dravel "$set" move
    if [[ -n $DRAVEL_BASE_BIN ]]; then
      run_dravel "$set" move "" "$DRAVEL_BASE_BIN" base
      run_dravel "$set" copy "" "$DRAVEL_BASE_BIN" base
    fi
    if [[ $set == small && $round == "$ROUNDS" ]]; then
      run_dravel "$set" copy keep
      echo "idle passes over $SMALL_COUNT copied files (rescaninterval 1):"
      idle_pass_cpu "$dravel_pid"
      kill "$dravel_pid"; wait "$dravel_pid" 2>/dev/null || true; dravel_pid=
      rm -rf "$root/work-small-copy" "$root/src-small-copy" "$root/dst-small-copy"
    else
      run_dravel "$set" copy
    fi
  done
done
report
if [[ ${BENCH_SYNCS:-} == 1 ]]; then
  command -v strace >/dev/null || { echo "strace is needed for BENCH_SYNCS" >&2; exit 2; }
  echo
  echo "syncs of one copy of the small set, x$WORKERS, under strace:"
  sync_counts "$DRAVEL_BIN" dravel
  [[ -n $DRAVEL_BASE_BIN ]] && sync_counts "$DRAVEL_BASE_BIN" base
fi
