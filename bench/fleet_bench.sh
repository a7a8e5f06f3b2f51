#!/usr/bin/env bash
# Fleet mode's scaling on PostgreSQL (fsync on, a throw-away server in a
# temporary directory) next to one SQLite instance, in one run: builds the
# release binary in build-release, then runs bench/fleet_bench.py.
#
# Usage: bench/fleet_bench.sh [N] [ROUNDS] [M]   (defaults 20000, 3, 2000)
#   N copies of 4 KiB; M files for the exec rule of 20 ms per file (0: none).
# Environment: DRAVEL_BIN (skips the build), MAX_COPY_THREADS (default 2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
if [[ -z ${DRAVEL_BIN:-} ]]; then
  cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DDRAVEL_BENCH=OFF >/dev/null
  cmake --build "$repo/build-release" -j 6 --target dravel >/dev/null
  export DRAVEL_BIN=$repo/build-release/dravel
fi
exec python3 "$here/fleet_bench.py" "$@"
