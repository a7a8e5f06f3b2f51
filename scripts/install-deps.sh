#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Packages already present are skipped, so a warm machine does no network work.
# The 32-bit build's own packages are listed and installed by build-i386.sh.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config
  libyaml-dev libssl-dev libssh2-1-dev libutf8proc-dev nlohmann-json3-dev
  libfmt-dev libmicrohttpd-dev libctemplate-dev libsqlite3-dev sqlite3 libcli11-dev
  libpq-dev postgresql postgresql-client util-linux
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client sshpass curl rsync inotify-tools python3 python3-prometheus-client procps tzdata
  clang libclang-rt-14-dev
  libsystemd-dev scdoc systemd man-db dpkg-dev adduser util-linux
  libcurl4-openssl-dev gettext
)
# The test command's extras: the browser the console is tried in, the
# receivers alerts are sent to, the tools that check the installer, the
# alert rules and the package.
if [[ "${1:-}" == "--with-browser" ]]; then
  pkgs+=(chromium python3-aiosmtpd msitools wixl prometheus lintian debhelper)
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
