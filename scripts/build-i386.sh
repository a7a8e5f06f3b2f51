#!/usr/bin/env bash
# Builds dravel for 32-bit x86 Linux into build-i386/ (or the directory given
# as the first argument) with Debian's i686 cross compiler and the :i386
# multiarch development packages, installing whatever of them is missing.
# Packages already present are skipped, so a warm machine does no network
# work. The binaries run natively on an x86-64 kernel: `ctest` in the build
# directory runs the unit and end-to-end tests against them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-i386}

# Development packages of every library dravel links, in their i386 build.
# Keep this list in step with the libraries CMakeLists.txt looks for.
i386_dev=(
  libyaml-dev libssl-dev libssh2-1-dev libutf8proc-dev libfmt-dev
  libmicrohttpd-dev libsqlite3-dev libsystemd-dev libgtest-dev libgmock-dev
)
# Development packages that cannot be installed beside their x86-64
# counterpart (not "Multi-Arch: same"; installing them would remove the
# x86-64 one). Their i386 .deb is unpacked into the build tree instead and
# found through pkg-config there; the runtime library they link (in
# i386_runtime) is installed as usual.
i386_unpacked_dev=(libctemplate-dev libpq-dev)
i386_runtime=(libctemplate3 libpq5)
# Host tools: the cross compiler; the architecture-free headers and the test
# tools come from scripts/install-deps.sh.
host=(g++-i686-linux-gnu)

scripts/install-deps.sh --with-browser

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

wanted=("${host[@]}")
for p in "${i386_dev[@]}" "${i386_runtime[@]}"; do wanted+=("$p:i386"); done
missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "build-i386: missing packages ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # --no-remove: never trade an installed x86-64 package for an i386 one.
  apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
fi

# A kernel without its 32-bit mode (ia32_emulation off, as on some virtual
# machines) cannot run the binaries: the tests then run them under
# qemu-i386 (cmake/run-i386.sh; the toolchain file notices the same). The
# qemu-user of Debian 12 (7.2) gives a thread another thread's TLS once a
# signal handler returns, which breaks every stop by signal; the
# bookworm-backports build keeps it, so that one is installed where the
# probe below finds the fault.
mkdir -p "$dir"
qemu_keeps_tls() {
  local probe=$dir/qemu-tls-probe
  if [[ ! -x "$probe" ]]; then
    cat > "$probe.c" <<'PROBE'
#include <pthread.h>
#include <signal.h>
static __thread int who;
static void onSignal(int sig) { (void)sig; }
static void* other(void* arg) { who = 2; return arg; }
int main(void) {
  pthread_t t;
  who = 1;
  signal(SIGUSR1, onSignal);
  pthread_create(&t, 0, other, 0);
  pthread_join(t, 0);
  raise(SIGUSR1);
  return who == 1 ? 0 : 1;
}
PROBE
    i686-linux-gnu-gcc -pthread -o "$probe" "$probe.c"
  fi
  command -v qemu-i386 >/dev/null && qemu-i386 "$probe"
}
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1 && ! qemu_keeps_tls; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "build-i386: this kernel runs no 32-bit code; install qemu-user from bookworm-backports as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  backports=/etc/apt/sources.list.d/dravel-bookworm-backports.sources
  trap 'rm -f "$backports"' EXIT
  printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' > "$backports"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends --no-remove -t bookworm-backports qemu-user
  rm -f "$backports"
  trap - EXIT
  if ! qemu_keeps_tls; then
    echo "build-i386: qemu-i386 still loses thread-local storage across signal handlers" >&2
    exit 1
  fi
fi

# Unpack the non-multiarch development packages, pinned to the version apt
# knows for i386 (which matches the installed runtime library); a version
# already unpacked is kept, so this needs the network only once.
devroot=$PWD/$dir/i386-dev
mkdir -p "$devroot"
for p in "${i386_unpacked_dev[@]}"; do
  version=$(apt-cache policy "$p:i386" | awk '/Candidate:/ {print $2}')
  if [[ -z "$version" || "$version" == "(none)" ]]; then
    echo "build-i386: apt knows no i386 version of $p" >&2
    exit 1
  fi
  stamp=$devroot/$p.version
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" ]]; then
    continue
  fi
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "$p:i386=$version")
  dpkg-deb -x "$tmp"/*.deb "$devroot"
  rm -rf "$tmp"
  # The .so links point at the runtime library beside them, which lives in
  # the system's i386 directory; the .pc files name /usr as their prefix.
  for link in "$devroot"/usr/lib/i386-linux-gnu/*.so; do
    [[ -L "$link" ]] || continue
    target=$(readlink "$link")
    [[ "$target" == /* ]] || ln -sfn "/usr/lib/i386-linux-gnu/$target" "$link"
  done
  sed -i "s|^prefix=/usr\$|prefix=$devroot/usr|" "$devroot"/usr/lib/i386-linux-gnu/pkgconfig/*.pc
  echo "$version" > "$stamp"
done

cmake -S . -B "$dir" -G Ninja -DDRAVEL_WERROR=ON -DDRAVEL_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake \
  -DDRAVEL_I386_PKG_CONFIG_PATH="$devroot/usr/lib/i386-linux-gnu/pkgconfig" >/dev/null
cmake --build "$dir" -j "$(nproc)"
