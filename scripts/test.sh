#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the unit and
# end-to-end tests in a normal build, then the unit tests under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, and
# fuzzes the configuration decoder for a bounded number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --with-browser

jobs=$(nproc)
build() {  # build <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DDRAVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
(cd build && ctest --output-on-failure -j 1)

build build-asan -DDRAVEL_SANITIZE=address,undefined -DDRAVEL_BENCH=OFF
(cd build-asan && ctest --output-on-failure -R '^unit_tests$')

build build-tsan -DDRAVEL_SANITIZE=thread -DDRAVEL_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -R '^unit_tests$')

# The decoder's fuzz target, for a bounded number of inputs.
scripts/fuzz.sh 20000

echo "all tests passed"
