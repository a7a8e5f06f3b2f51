#!/usr/bin/env bash
# Installs the Debian packages the build and the demo need; with
# --with-browser also everything the tests need (the servers they start, the
# browser the console is tried in, the tools that check the package).
# Packages already present are skipped, so a warm machine does no network work.
# The 32-bit build's own packages are listed and installed by build-i386.sh.
set -euo pipefail

# What `cmake` configures and builds with (GoogleTest too: the unit tests are
# part of every build) and the manual pages.
pkgs=(
  build-essential cmake ninja-build pkg-config python3
  libyaml-dev libssl-dev libssh2-1-dev libutf8proc-dev nlohmann-json3-dev
  libfmt-dev libmicrohttpd-dev libctemplate-dev libsqlite3-dev libcli11-dev
  libpq-dev libsystemd-dev googletest libgtest-dev libgmock-dev scdoc
  libcurl4-openssl-dev gettext
)
# The test command's extras: the servers the tests start (PostgreSQL,
# OpenSSH), the sanitizer and fuzzing compiler, the benchmark library, the
# package's tools, the browser the console is tried in, the receivers alerts
# are sent to, and the tools that check the installer and the alert rules.
if [[ "${1:-}" == "--with-browser" ]]; then
  pkgs+=(
    sqlite3 postgresql postgresql-client util-linux libbenchmark-dev
    openssh-server openssh-client sshpass curl rsync inotify-tools python3-prometheus-client procps tzdata
    clang libclang-rt-14-dev
    systemd man-db dpkg-dev adduser logrotate
    chromium python3-aiosmtpd msitools wixl prometheus lintian debhelper
  )
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages ${missing[*]}; run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
