#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the unit and
# end-to-end tests in a normal build, the Debian package's test, the unit
# and end-to-end tests in the 32-bit i386 build, the Windows build's unit
# tests and its end-to-end subset under wine64, then the unit tests under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, and
# fuzzes the configuration decoder for a bounded number of inputs. Stages run
# one after another (they share the machine's cores and its ports) and each
# reports its time.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
stage() {  # stage <name> <command...>
  local name=$1 start=$SECONDS; shift
  echo "=== $name"
  "$@"
  timings+=("$(printf '%-10s %4ds' "$name" $((SECONDS - start)))")
  echo "=== $name took $((SECONDS - start))s"
}

stage deps scripts/install-deps.sh --with-browser

jobs=$(nproc)
build() {  # build <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DDRAVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

normal() {
  build build
  (cd build && ctest --output-on-failure -j 1)
}
stage normal normal

# The Debian package, made from the build above: installed with dpkg, its
# binary run as the service's user with a notification socket, upgraded and
# purged. It changes the machine (as root) and puts it back, so it runs alone.
package() {
  local deb
  deb=$(scripts/package.sh build)
  (cd tests && DRAVEL_DEB="$deb" python3 -m unittest -v test_package)
}
stage package package

# The 32-bit build (its own packages and, where the kernel runs no 32-bit
# code, qemu-user come from build-i386.sh) runs the same unit and end-to-end
# tests against its binaries.
i386() {
  scripts/build-i386.sh build-i386
  (cd build-i386 && ctest --output-on-failure -j 1)
}
stage i386 i386

# The Windows build (mingw-w64; its libraries are built from Debian's source
# packages once and cached in build-windows/win-deps) runs its unit tests and
# the end-to-end modules that hold on Windows under wine64.
windows() {
  scripts/build-windows.sh build-windows
  (cd build-windows && ctest --output-on-failure -j 1)
}
stage windows windows

asan() {
  build build-asan -DDRAVEL_SANITIZE=address,undefined -DDRAVEL_BENCH=OFF
  (cd build-asan && ctest --output-on-failure -R '^unit_tests$')
}
stage asan asan

tsan() {
  build build-tsan -DDRAVEL_SANITIZE=thread -DDRAVEL_BENCH=OFF
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -R '^unit_tests$')
}
stage tsan tsan

# The decoder's fuzz target, for a bounded number of inputs.
stage fuzz scripts/fuzz.sh 20000

printf '%s\n' "${timings[@]}"
echo "all tests passed"
