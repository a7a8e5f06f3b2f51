#!/usr/bin/env bash
# Upload throughput of dravel's SFTP rule against OpenSSH's sftp client, both
# sending the same files to the same private sshd on 127.0.0.1 in one run:
#
#   many small files: N files of 4 KiB (default 1000); sftp puts them all in
#     one batch session, dravel uploads them over its pooled sessions;
#   one large file (default 256 MiB).
#
#   bench/sftp_bench.sh [size-MiB] [rounds] [small-files]   (defaults: 256 3 1000)
#
# Rounds interleave the contenders (sftp, dravel, sftp, dravel, ...) so a
# change in the machine's load hits both alike; the median of the rounds is
# reported, with the load average before and after. dravel is timed from its
# first "Проверяем файл" record (a worker takes up the first file) to its
# last "bytes copied" line of the round, so its start-up and first scan stay
# out of the figure while fingerprinting, connecting, logging in and
# uploading count; a fresh dravel runs every round, so it opens its sessions
# anew as sftp does. sftp is timed as the whole command. Needs root (the
# server runs with a throw-away user), sshpass and a built dravel
# (DRAVEL_BIN, default build/dravel). DRAVEL_BASE_BIN, when set, names an
# earlier build that runs in the same rounds, for a before and after on one
# machine state.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-256}
rounds=${2:-3}
small_count=${3:-1000}
dravel=${DRAVEL_BIN:-$here/build/dravel}
base=${DRAVEL_BASE_BIN:-}
fixture=$here/tests/sshd_fixture.py

if ! reason=$(python3 "$fixture" check); then echo "skipped: $reason"; exit 0; fi
command -v sshpass >/dev/null || { echo "skipped: sshpass is not installed"; exit 0; }
[ -x "$dravel" ] || { echo "no dravel binary at $dravel (set DRAVEL_BIN)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/dravel-sftp-bench.XXXXXX)
cleanup() { python3 "$fixture" stop --dir "$tmp/sshd" || true; rm -rf "$tmp"; }
trap cleanup EXIT
python3 "$fixture" start --dir "$tmp/sshd" --owner-pid $$ >/dev/null
declare -A srv
while IFS='=' read -r k v; do srv[$k]=$v; done < "$tmp/sshd/server.env"
remote=${srv[HOME]}
chmod 0755 "$tmp"
owner=$(stat -c %u:%g "$remote")

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# The data: one large file, and the small files in a directory of their own.
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$tmp/large.bin"
mkdir -p "$tmp/small"
for i in $(seq -w 1 "$small_count"); do head -c 4096 /dev/urandom > "$tmp/small/s$i.dat"; done

remote_dir() { mkdir -p "$remote/$1"; chown "$owner" "$remote/$1"; echo "$remote/$1"; }

now() { date +%s.%N; }

# OpenSSH sftp: one session running a batch, as a user would.
run_sftp() {  # batch-file
  SSHPASS=${srv[PASSWORD]} sshpass -e sftp -q -o BatchMode=no -o StrictHostKeyChecking=yes \
    -o UserKnownHostsFile="${srv[KNOWN_HOSTS]}" -P "${srv[PORT]}" -b "$1" "${srv[USER]}@127.0.0.1" >/dev/null
}

# dravel: a fresh working directory whose in/ holds the files; prints the
# seconds from the first upload's start to the last count line.
run_dravel() {  # work-dir remote-folder expected-uploads [binary]
  local work=$1 binary=${4:-$dravel}
  cat > "$work/fm.yaml" <<YAML
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*']
        mode: SFTP
        dst_dir: out
        SFTP:
          ip_server: 127.0.0.1
          port: ${srv[PORT]}
          login: ${srv[USER]}
          password_file: '$tmp/password'
          folder: '$2/'
          known_hosts: '${srv[KNOWN_HOSTS]}'
YAML
  chmod 600 "$work/fm.yaml"
  (cd "$work" && python3 - "$binary" "$3" <<'PY'
import signal, subprocess, sys, threading, time
binary, expected = sys.argv[1], int(sys.argv[2])
p = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
first, last, count, done = [], [], [0], threading.Event()
def read_err():
    for line in p.stderr:
        if not first and "Проверяем файл".encode() in line:
            first.append(time.monotonic())
        if b"level=error" in line and "Ошибка".encode() in line:
            sys.stderr.write(line.decode(errors="replace"))
def read_out():
    for line in p.stdout:
        if line.endswith(b" bytes copied\n"):
            if line.startswith(b"0 "):
                sys.stderr.write("upload failed\n")
            count[0] += 1
            if count[0] == expected:
                last.append(time.monotonic())
                done.set()
threading.Thread(target=read_err, daemon=True).start()
threading.Thread(target=read_out, daemon=True).start()
ok = done.wait(900)
p.send_signal(signal.SIGTERM)
p.wait()
if not ok:
    sys.exit("dravel did not finish its uploads")
print(f"{last[0] - first[0]:.6f}")
PY
  )
}

printf '%s\n' "${srv[PASSWORD]}" > "$tmp/password"
chmod 600 "$tmp/password"

check_small() {  # remote-folder
  local n
  n=$(find "$1" -maxdepth 1 -name 's*.dat' -size 4096c | wc -l)
  [ "$n" -eq "$small_count" ] || { echo "only $n of $small_count small files arrived in $1" >&2; exit 1; }
}

sftp_small=() dravel_small=() sftp_large=() dravel_large=() base_small=() base_large=()
for r in $(seq "$rounds"); do
  # Small files.
  dst=$(remote_dir "sftp-small-$r")
  { echo "lcd $tmp/small"; echo "cd $dst"; echo "put s*.dat"; } > "$tmp/batch-small"
  start=$(now); run_sftp "$tmp/batch-small"; end=$(now)
  sftp_small+=("$(echo "$end - $start" | bc -l)")
  check_small "$dst"; rm -rf "$dst"

  dst=$(remote_dir "dravel-small-$r")
  work="$tmp/work-small-$r"; mkdir -p "$work/in"; cp "$tmp"/small/* "$work/in/"
  dravel_small+=("$(run_dravel "$work" "$dst" "$small_count")")
  check_small "$dst"; rm -rf "$dst" "$work"
  if [[ -n $base ]]; then
    dst=$(remote_dir "base-small-$r")
    work="$tmp/work-small-$r"; mkdir -p "$work/in"; cp "$tmp"/small/* "$work/in/"
    base_small+=("$(run_dravel "$work" "$dst" "$small_count" "$base")")
    check_small "$dst"; rm -rf "$dst" "$work"
  fi

  # One large file.
  dst=$(remote_dir "sftp-large-$r")
  echo "put $tmp/large.bin $dst/large.bin" > "$tmp/batch-large"
  start=$(now); run_sftp "$tmp/batch-large"; end=$(now)
  sftp_large+=("$(echo "$end - $start" | bc -l)")
  rm -rf "$dst"

  dst=$(remote_dir "dravel-large-$r")
  work="$tmp/work-large-$r"; mkdir -p "$work/in"; ln "$tmp/large.bin" "$work/in/large.bin"
  dravel_large+=("$(run_dravel "$work" "$dst" 1)")
  cmp -s "$tmp/large.bin" "$dst/large.bin" || { echo "dravel's large upload differs from the source" >&2; exit 1; }
  rm -rf "$dst" "$work"
  if [[ -n $base ]]; then
    dst=$(remote_dir "base-large-$r")
    work="$tmp/work-large-$r"; mkdir -p "$work/in"; ln "$tmp/large.bin" "$work/in/large.bin"
    base_large+=("$(run_dravel "$work" "$dst" 1 "$base")")
    rm -rf "$dst" "$work"
  fi
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ss=$(median "${sftp_small[@]}"); ds=$(median "${dravel_small[@]}")
sl=$(median "${sftp_large[@]}"); dl=$(median "${dravel_large[@]}")
awk -v n="$small_count" -v mib="$size_mib" -v ss="$ss" -v ds="$ds" -v sl="$sl" -v dl="$dl" \
    -v sss="${sftp_small[*]}" -v dss="${dravel_small[*]}" -v sls="${sftp_large[*]}" -v dls="${dravel_large[*]}" 'BEGIN {
  printf "loopback, medians of interleaved rounds\n"
  printf "%d x 4 KiB files:\n", n
  printf "  OpenSSH sftp (one batch session): %8.1f files/s  (%.3f s; rounds: %s)\n", n / ss, ss, sss
  printf "  dravel:                           %8.1f files/s  (%.3f s; rounds: %s)\n", n / ds, ds, dss
  printf "  ratio dravel/sftp: %.2f (goal >= 1.50)\n", ss / ds
  printf "one %d MiB file:\n", mib
  printf "  OpenSSH sftp: %8.1f MiB/s  (%.3f s; rounds: %s)\n", mib / sl, sl, sls
  printf "  dravel:       %8.1f MiB/s  (%.3f s; rounds: %s)\n", mib / dl, dl, dls
  printf "  ratio dravel/sftp: %.2f (goal >= 1.30)\n", sl / dl
}'
if [[ -n $base ]]; then
  bs=$(median "${base_small[@]}"); bl=$(median "${base_large[@]}")
  awk -v n="$small_count" -v mib="$size_mib" -v ss="$ss" -v ds="$ds" -v sl="$sl" -v dl="$dl" -v bs="$bs" -v bl="$bl" \
      -v bss="${base_small[*]}" -v bls="${base_large[*]}" 'BEGIN {
    printf "earlier build (DRAVEL_BASE_BIN), same rounds:\n"
    printf "  small: %8.1f files/s (rounds: %s), ratio to sftp %.2f; this build is %.2fx as fast\n", n / bs, bss, ss / bs, bs / ds
    printf "  large: %8.1f MiB/s (rounds: %s), ratio to sftp %.2f; this build is %.2fx as fast\n", mib / bl, bls, sl / bl, bl / dl
  }'
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
