#!/usr/bin/env bash
# Builds the Debian package of dravel and prints the path of the .deb on
# standard output (everything else goes to standard error).
#
#   scripts/package.sh [BUILD_DIR]
#
# BUILD_DIR (default build-pkg) may be an existing build: it is configured
# for the prefix /usr, which changes no object, and only the binary and the
# manual pages are built. Dependencies come from the binary's libraries
# (dpkg-shlibdeps).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-pkg}
{
  cmake -S . -B "$dir" -G Ninja -DDRAVEL_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target dravel dravel_man dravel_changelog dravel_messages
  rm -f "$dir"/dravel_*.deb
  (cd "$dir" && cpack -G DEB)
} >&2
deb=$(ls "$dir"/dravel_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
