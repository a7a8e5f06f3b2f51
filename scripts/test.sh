#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. The fast stages
# come first, so a race or a broken test shows before the slow cross builds:
#   deps      the packages the tests need
#   checks    source checks (scripts/check-*.sh, where present)
#   normal    the unit and end-to-end tests in a normal build, side by side
#   asan      the unit tests under AddressSanitizer+UndefinedBehaviorSanitizer,
#   tsan      under ThreadSanitizer, and
#   fuzz      the configuration decoder fuzzed for a bounded number of
#             inputs; these three run beside `normal`, at a lower priority
#   i386      the unit and end-to-end tests in the 32-bit i386 build, and
#   windows   the Windows build's unit tests and its end-to-end subset under
#             wine64, beside each other (their builds, which may install
#             packages, one at a time)
#   package   the Debian package's test; it changes the machine as root, so
#             it runs alone, last.
# Each stage writes its output to build-logs/<stage>.log; a failing stage's
# log is shown and fails the command. Every stage reports its time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
logs=build-logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.status

timings=()
started=()

# run_stage <name> <niceness> <command...>: runs one stage, its output to its
# log, and leaves its exit status and time in build-logs/<name>.status. The
# command runs as a job of its own so that `set -e` holds inside it.
run_stage() {
  local name=$1 niceness=$2 start=$SECONDS status=0; shift 2
  (
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    "$@"
  ) >"$logs/$name.log" 2>&1 </dev/null &
  wait "$!" || status=$?
  echo "$status $((SECONDS - start))" >"$logs/$name.status"
}

# Starts a stage in the background: launch [--low] <name> <command...>;
# --low gives it only the cycles the others leave.
launch() {
  local niceness=0
  if [[ $1 == --low ]]; then niceness=10; shift; fi
  local name=$1; shift
  echo "=== $name started"
  started+=("$name")
  run_stage "$name" "$niceness" "$@" &
}

# Waits for every launched stage; reports each one's time, shows the log of
# each that failed and fails then.
settle() {
  wait || true
  local name status took failed=()
  for name in "${started[@]}"; do
    read -r status took <"$logs/$name.status" || { status=1; took=0; }
    timings+=("$(printf '%-10s %4ds' "$name" "$took")")
    if [[ $status -eq 0 ]]; then
      echo "=== $name took ${took}s"
    else
      failed+=("$name")
      echo "=== $name FAILED (exit $status) after ${took}s; its log, $logs/$name.log:"
      cat "$logs/$name.log"
      echo "=== end of $name's log"
    fi
  done
  started=()
  if ((${#failed[@]} > 0)); then
    printf '%s\n' "${timings[@]}"
    echo "failed: ${failed[*]}"
    exit 1
  fi
}

# One stage on its own.
stage() {
  launch "$@"
  settle
}

build() {  # build <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DDRAVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The production binary carries none of the test seams (they are built into
# dravel_testhooks and the unit tests only).
no_test_seams() {  # no_test_seams <binary>
  local found
  found=$(strings "$1" | grep -c DRAVEL_TEST_ || true)
  if [[ $found -ne 0 ]]; then
    echo "$1 holds test seams (DRAVEL_TEST_ strings):" >&2
    strings "$1" | grep DRAVEL_TEST_ >&2
    return 1
  fi
}

stage deps scripts/install-deps.sh --with-browser

# Source checks that need no build; each runs where its script exists.
checks() {
  local check
  # The tree is kept laid out as a whole, so every file is checked, those
  # a change touches among them.
  for check in "scripts/check-includes.sh" "scripts/check-format.sh --all" "scripts/check-messages.sh"; do
    if [[ -x ${check%% *} ]]; then
      echo "--- $check"
      $check
    fi
  done
  # The shipped Prometheus alerting rules: valid, and firing as their tests
  # say. Skipped only where promtool is absent.
  if command -v promtool >/dev/null; then
    echo "--- promtool check rules packaging/dravel-alerts.rules.yml"
    promtool check rules packaging/dravel-alerts.rules.yml
    echo "--- promtool test rules tests/prometheus/dravel-alerts.test.yml"
    (cd tests/prometheus && promtool test rules dravel-alerts.test.yml)
  else
    echo "--- promtool not found: the alerting rules are not checked"
  fi
}
stage checks checks

normal() {
  build build
  no_test_seams build/dravel
  (cd build && ctest --output-on-failure -j "$jobs")
}

asan() {
  build build-asan -DDRAVEL_SANITIZE=address,undefined -DDRAVEL_BENCH=OFF
  (cd build-asan && ctest --output-on-failure -R '^unit_tests$')
}

tsan() {
  build build-tsan -DDRAVEL_SANITIZE=thread -DDRAVEL_BENCH=OFF
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -R '^unit_tests$')
}

# The end-to-end tests keep their deadlines while the sanitizer builds
# compile beside them: those take the spare cycles only.
launch normal normal
launch --low asan asan
launch --low tsan tsan
launch --low fuzz scripts/fuzz.sh 20000
settle

# The 32-bit build (its own packages and, where the kernel runs no 32-bit
# code, qemu-user come from build-i386.sh) runs the same unit and end-to-end
# tests against its binaries. The Windows build (mingw-w64; its libraries are
# built from Debian's source packages once and cached in
# build-windows/win-deps) runs its unit tests and the end-to-end modules that
# hold on Windows under wine64. Both build scripts may install packages, so
# they take turns (a lock file); each one's tests run beside the other.
cross_lock=$logs/.cross-build.lock
i386() {
  flock "$cross_lock" scripts/build-i386.sh build-i386
  no_test_seams build-i386/dravel
  (cd build-i386 && ctest --output-on-failure -j "$jobs")
}
windows() {
  flock "$cross_lock" scripts/build-windows.sh build-windows
  no_test_seams build-windows/dravel.exe
  (cd build-windows && ctest --output-on-failure -j "$jobs")
}
launch i386 i386
launch windows windows
settle

# The Debian package, made from the normal build: installed with dpkg, its
# binary run as the service's user with a notification socket, upgraded and
# purged. It changes the machine (as root) and puts it back, so it runs alone.
package() {
  local deb
  deb=$(scripts/package.sh build)
  (cd tests && DRAVEL_DEB="$deb" python3 -m unittest -v test_package)
}
stage package package

printf '%s\n' "${timings[@]}"
echo "all tests passed"
