#!/usr/bin/env bash
# Cross-builds dravel for 64-bit Windows into build-windows/ (or the directory
# given as the first argument) with Debian's mingw-w64 toolchain.
#
# Debian packages none of the libraries dravel links for mingw, so they are
# built here from Debian's own source packages (apt-get source, patches
# applied), at the very versions the Linux build uses (those of the installed
# x86-64 development packages), into <dir>/win-deps/prefix. Each library
# keeps a stamp of its version there: a second run rebuilds nothing and needs
# no network. The header-only libraries (fmt, nlohmann-json, CLI11) come from
# Debian's headers. Run as root, the script installs the toolchain, wine64
# and the build tools it lacks.
set -euo pipefail
cd "$(dirname "$0")/.."
src_dir=$PWD
dir=${1:-build-windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
deps=$dir/win-deps
prefix=$deps/prefix
target=x86_64-w64-mingw32
toolchain=$src_dir/cmake/x86_64-w64-mingw32.cmake
jobs=$(nproc)

# Host tools: the posix-thread mingw compilers, wine64 for the tests,
# dpkg-dev for apt-get source, the autotools for the libraries built with
# them, tcl for SQLite's amalgamation, wixl and msitools for the installer.
host=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64
  dpkg-dev autoconf automake libtool tcl
  wixl msitools
)

# Source packages built for mingw, each with the development package whose
# installed version pins it.
sources=(libyaml:libyaml-dev utf8proc:libutf8proc-dev libssh2:libssh2-1-dev
  libmicrohttpd:libmicrohttpd-dev ctemplate:libctemplate-dev sqlite3:libsqlite3-dev
  googletest:googletest postgresql-15:libpq-dev)

scripts/install-deps.sh --with-browser

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${host[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "build-windows: missing packages ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The source version of the installed development package: the Linux build's.
source_version() {
  dpkg-query -W -f='${source:Version}\n' "$1" 2>/dev/null | head -n1
}

mkdir -p "$deps/src" "$deps/stamps" "$prefix/include" "$prefix/lib/pkgconfig"
# A library's build recipe changes now and then without its version: the
# stamp carries the recipe's revision too, so a changed recipe rebuilds it.
declare -A recipe=([ctemplate]=2)
stamp() { # name version
  echo "$2${recipe[$1]:+ recipe ${recipe[$1]}}"
}
fresh() { # name version: true when the library is built at that version
  [[ -f "$deps/stamps/$1" && "$(cat "$deps/stamps/$1")" == "$(stamp "$1" "$2")" ]]
}

# apt-get source NAME at VERSION into DIR. Where the mirror lacks that
# version's files (a security update's source, a Debian diff), the newest
# other revision of the same upstream release is taken, and failing that
# the upstream tarball alone (checked against the .dsc by apt); either is
# said on standard error.
fetch_source() { # name version dir
  local name=$1 version=$2 tmp=$3 upstream other orig
  (cd "$tmp" && apt-get source -qq -o APT::Sandbox::User=root "$name=$version") && return 0
  upstream=${version%-*}
  other=$(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' |
    grep -F -- "$upstream-" | grep -vxF -- "$version" | sort -V -r | head -n1 || true)
  rm -rf "${tmp:?}"/*
  if [[ -n "$other" ]] &&
    (cd "$tmp" && apt-get source -qq -o APT::Sandbox::User=root "$name=$other"); then
    echo "build-windows: note: the source of $name $version is not to be had; built $other" >&2
    return 0
  fi
  rm -rf "${tmp:?}"/*
  (cd "$tmp" && apt-get source -qq --download-only -o APT::Sandbox::User=root "$name=$version") || true
  orig=$(find "$tmp" -maxdepth 1 -name "${name}_${upstream}.orig.tar.*" | head -n1)
  if [[ -z "$orig" ]]; then
    echo "build-windows: no source of $name $version to be had" >&2
    return 1
  fi
  echo "build-windows: note: Debian's changes to $name $version are not to be had; built its upstream release" >&2
  mkdir "$tmp/tree" && tar -xf "$orig" -C "$tmp/tree" --strip-components=1
}

# Fetch the sources not yet unpacked, all in one visit to the archive: a
# deb-src entry is added for the duration and removed again after.
fetch=()
for entry in "${sources[@]}"; do
  name=${entry%%:*}
  version=$(source_version "${entry#*:}")
  if [[ -z "$version" ]]; then
    echo "build-windows: ${entry#*:} is not installed; it pins the version of $name" >&2
    exit 1
  fi
  fresh "$name" "$version" && continue
  [[ -d "$deps/src/$name-$version" ]] && continue
  fetch+=("$name=$version")
done
if ((${#fetch[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "build-windows: fetching ${fetch[*]} needs a deb-src entry; run as root" >&2
    exit 1
  fi
  debsrc=/etc/apt/sources.list.d/dravel-windows-deb-src.sources
  cleanup() { rm -rf "$debsrc" "$deps"/src/fetch.*; apt-get update -qq || true; }
  trap cleanup EXIT
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
    'Suites: bookworm bookworm-updates' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' '' \
    'Types: deb-src' 'URIs: http://deb.debian.org/debian-security' \
    'Suites: bookworm-security' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' > "$debsrc"
  apt-get update -qq
  for wanted in "${fetch[@]}"; do
    name=${wanted%%=*}
    version=${wanted#*=}
    tmp=$(mktemp -d "$deps/src/fetch.XXXXXX")
    fetch_source "$name" "$version" "$tmp"
    tree=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | sort | tail -n1)
    rm -rf "$deps/src/$name-$version"
    mv "$tree" "$deps/src/$name-$version"
    rm -rf "$tmp"
  done
  cleanup
  trap - EXIT
fi

# A pkg-config file for a library of the prefix: the Windows libraries are
# static, so the system libraries they need are named right away.
write_pc() { # name version cflags libs
  cat > "$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
Name: $1
Description: $1 for $target, built by scripts/build-windows.sh
Version: $2
Cflags: -I\${prefix}/include $3
Libs: -L\${prefix}/lib $4
EOF
}

cmake_lib() { # source build [cmake options...]
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DDRAVEL_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
    cmake --build "$build" -j "$jobs" && cmake --install "$build"
}

autotools_env=(CC=$target-gcc-posix CXX=$target-g++-posix AR=$target-gcc-ar-posix
  RANLIB=$target-gcc-ranlib-posix)

build_libyaml() {
  cmake_lib "$1" "$2" -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml &&
    write_pc yaml-0.1 "$3" "-DYAML_DECLARE_STATIC" "-lyaml"
}

build_utf8proc() {
  cmake_lib "$1" "$2" -DUTF8PROC_ENABLE_TESTING=OFF &&
    write_pc libutf8proc "$3" "-DUTF8PROC_STATIC" "-lutf8proc"
}

build_libssh2() {
  # Windows' own CNG does the cryptography: no OpenSSL to build.
  cmake_lib "$1" "$2" -DCRYPTO_BACKEND=WinCNG -DENABLE_ZLIB_COMPRESSION=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF &&
    write_pc libssh2 "$3" "" "-lssh2 -lbcrypt -lcrypt32 -lws2_32"
}

build_libmicrohttpd() {
  (cd "$2" && "$1/configure" --host=$target --prefix="$prefix" --disable-shared \
    --enable-static --disable-https --without-gnutls --disable-curl --disable-doc \
    --disable-examples --disable-tools --disable-nls "${autotools_env[@]}" &&
    make -j "$jobs" -C src/microhttpd && make -C src/microhttpd install &&
    make -C src/include install) &&
    write_pc libmicrohttpd "$3" "" "-lmicrohttpd -lws2_32"
}

build_ctemplate() {
  # Built inside its own tree: its Windows headers include "../config.h".
  # Its Windows once-flag is a volatile constant defined in a header, one
  # definition per object that links; the non-volatile form it offers is a
  # constant of each object's own.
  cp -a "$1/." "$2/" &&
  { [[ -x "$2/configure" ]] || autoreconf -fi "$2"; } &&
  (cd "$2" && ./configure --host=$target --prefix="$prefix" --disable-shared \
    --enable-static "${autotools_env[@]}" CPPFLAGS=-DINTERLOCKED_EXCHANGE_NONVOLATILE &&
    make src/htmlparser/htmlparser_fsm.h src/htmlparser/jsparser_fsm.h &&
    make -j "$jobs" libctemplate.la &&
    make install-libLTLIBRARIES install-nodist_ctemplateincludeHEADERS) &&
    write_pc libctemplate "$3" "" "-lctemplate"
}

build_sqlite3() {
  # The amalgamation is generated on the build machine (tclsh, host tools),
  # then compiled alone for the target with the threading Debian uses.
  (cd "$2" && "$1/configure" && make sqlite3.c &&
    $target-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA \
      -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o &&
    $target-gcc-ar-posix rcs "$prefix/lib/libsqlite3.a" sqlite3.o &&
    cp sqlite3.h sqlite3ext.h "$prefix/include/") &&
    write_pc sqlite3 "$3" "" "-lsqlite3"
}

build_postgresql-15() {
  # Only the client library, with what it needs of src/common and src/port.
  # Debian has no OpenSSL for mingw: the library speaks to servers without
  # SSL. On Windows its make builds a DLL; dravel links statically, so the
  # archive is made from the DLL's objects. Their own small pthread stand-in
  # would clash with winpthreads, which the posix toolchain links: it is
  # renamed within the archive.
  local lib=$2/src/interfaces/libpq obj=$2/libpq-static sym
  (cd "$2" && "$1/configure" --host=$target --prefix="$prefix" --without-readline \
    --without-zlib --without-icu --without-openssl --without-gssapi --without-ldap \
    "${autotools_env[@]}" &&
    make -C src/include -j "$jobs" && make -C src/common -j "$jobs" &&
    make -C src/port -j "$jobs" && make -C src/interfaces/libpq -j "$jobs") || return 1
  mkdir -p "$obj" && cp "$lib"/*.o "$obj/" && rm -f "$obj/win32ver.o" || return 1
  for sym in self setspecific getspecific mutex_init mutex_lock mutex_unlock; do
    echo "pthread_$sym pq_pthread_$sym"
  done > "$obj/rename.txt"
  for o in "$obj"/*.o; do
    $target-objcopy --redefine-syms="$obj/rename.txt" "$o" || return 1
  done
  rm -f "$prefix/lib/libpq.a" &&
    $target-gcc-ar-posix rcs "$prefix/lib/libpq.a" "$obj"/*.o &&
    cp "$2/src/common/libpgcommon_shlib.a" "$2/src/port/libpgport_shlib.a" "$prefix/lib/" &&
    cp "$1/src/interfaces/libpq/libpq-fe.h" "$1/src/interfaces/libpq/libpq-events.h" \
      "$1/src/include/postgres_ext.h" "$2/src/include/pg_config_ext.h" "$prefix/include/" &&
    write_pc libpq "$3" "" "-lpq -lpgcommon_shlib -lpgport_shlib -lsecur32 -lws2_32 -lshell32"
}

build_googletest() {
  cmake_lib "$1" "$2" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

started=$SECONDS
mkdir -p "$deps/logs"
for entry in "${sources[@]}"; do
  name=${entry%%:*}
  version=$(source_version "${entry#*:}")
  fresh "$name" "$version" && continue
  echo "build-windows: building $name $version for $target"
  build=$deps/build/$name
  rm -rf "$build"
  mkdir -p "$build"
  log=$deps/logs/$name.log
  if ! "build_$name" "$deps/src/$name-$version" "$build" "$version" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "build-windows: building $name failed; the whole log is $log" >&2
    exit 1
  fi
  rm -rf "$build"
  stamp "$name" "$version" > "$deps/stamps/$name"
done
echo "build-windows: libraries ready in $((SECONDS - started)) s"

# A cache copied from another tree names that tree in its pkg-config files:
# they are pointed at this prefix, so CMake finds the headers where they are.
sed -i -E "s#^(prefix|libdir|includedir)=/.*/win-deps/prefix#\\1=$prefix#" \
  "$prefix"/lib/pkgconfig/*.pc

# The header-only libraries, from Debian's packages (scripts/install-deps.sh).
for h in fmt nlohmann CLI; do
  ln -sfn "/usr/include/$h" "$prefix/include/$h"
done

if [[ "${DRAVEL_WINDOWS_DEPS_ONLY:-}" == 1 ]]; then exit 0; fi
cmake -S . -B "$dir" -G Ninja -DDRAVEL_WERROR=ON -DDRAVEL_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DDRAVEL_WINDOWS_PREFIX="$prefix"
cmake --build "$dir" -j "$jobs"
