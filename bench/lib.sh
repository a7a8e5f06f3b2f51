# shellcheck shell=bash
# Shell pieces the benchmark scripts share; sourced, never run.
#
# A script that sources it names its scratch directory $root and the
# service it started $dravel_pid; bench_scratch makes the one and the EXIT
# trap that stops the other and removes both $root and $other (when set).

# An absolute path for a file given relative to where the script was called.
absolute_path() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# bench_scratch NAME: $root, a fresh directory under $BENCH_TMP (default /tmp).
bench_scratch() {
  root=$(mktemp -d "${BENCH_TMP:-/tmp}/dravel-$1.XXXXXX")
  other=${other:-}
  dravel_pid=
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [[ -n $dravel_pid ]]; then kill "$dravel_pid" 2>/dev/null || true; wait "$dravel_pid" 2>/dev/null || true; fi
  rm -rf "$root" ${other:+"$other"}
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# "<count> <bytes>" of the visible regular files under a directory (copies
# in progress have hidden names).
tally() { { find "$1" -type f ! -name '.*' -printf '%s\n' 2>/dev/null || true; } | awk '{ n++; s += $1 } END { print n + 0, s + 0 }'; }
count_files() { local t; t=$(tally "$1"); echo "${t% *}"; }
total_bytes() { local t; t=$(tally "$1"); echo "${t#* }"; }

# random_files DIR COUNT BYTES: COUNT files f000000.dat... of BYTES random
# bytes each in DIR, made when missing.
random_files() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d, exist_ok=True)
for i in range(n):
    with open(os.path.join(d, f"f{i:06d}.dat"), "wb") as f:
        f.write(os.urandom(size))
PY
}

# deliver_all WORK COUNT: starts $DRAVEL_BIN in WORK (its journal
# WORK/files.log, made beforehand, so that timing starts at the process) and
# returns, the service still running as $dravel_pid,
# once the journal holds COUNT lines (a line comes once a file is in place)
# or $DEADLINE seconds have gone.
deliver_all() {
  local work=$1 count=$2
  (cd "$work" && exec "$DRAVEL_BIN" </dev/null >"$work/stdout.txt" 2>"$work/stderr.txt") &
  dravel_pid=$!
  head -n "$count" < <(timeout "$DEADLINE" tail -n +1 -F "$work/files.log" 2>/dev/null) >/dev/null || true
}
