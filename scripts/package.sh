#!/usr/bin/env bash
# Builds the Debian package of dravel in its own build directory (default
# build-pkg) and prints the path of the .deb on its last line. Only the binary
# and the manual pages are built; dependencies come from the binary's
# libraries (dpkg-shlibdeps).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-pkg}
cmake -S . -B "$dir" -G Ninja -DDRAVEL_WERROR=ON -DDRAVEL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target dravel dravel_man
rm -f "$dir"/dravel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/dravel_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
