#!/usr/bin/env bash
# Fails when a file of src/ includes a module its module's DEPS in
# CMakeLists.txt do not reach, or when modules include each other (header-only
# includes count too). Arguments go to check_includes.py (see --help).
set -euo pipefail
exec python3 "$(dirname "$0")/check_includes.py" "$@"
