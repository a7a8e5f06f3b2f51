#!/usr/bin/env bash
# Installs the dependencies, builds dravel and runs it on the demo
# configuration in examples/: files dropped into examples/work/inbox are copied
# into examples/work/archive/<date>/, the status page is on
# http://127.0.0.1:8080/. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DDRAVEL_BENCH=OFF >/dev/null
cmake --build build --target dravel -j "$(nproc)"

work=examples/work
mkdir -p "$work/inbox"
cp examples/fm.yaml examples/stat.tmpl "$work/"
if [[ -z "$(ls -A "$work/inbox")" ]]; then
  printf 'hello from dravel\n' >"$work/inbox/welcome.txt"
fi
cd "$work"
exec ../../build/dravel
