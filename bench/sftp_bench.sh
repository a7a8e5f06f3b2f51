#!/usr/bin/env bash
# Upload throughput of dravel's SFTP rule against OpenSSH's sftp client, both
# sending the same file to the same private sshd on 127.0.0.1 in one run.
#
#   bench/sftp_bench.sh [size-MiB] [rounds]     (defaults: 256 MiB, 3 rounds)
#
# dravel is timed from its "Работа с SFTP" record to its "bytes copied" line,
# so its scan and fingerprinting stay out of the figure while the connection,
# handshake and authentication count for both sides. sftp is timed as the
# whole command. The median of the rounds is reported. Needs root (the
# server runs with a throw-away user), sshpass and a built dravel
# (DRAVEL_BIN, default build/dravel).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-256}
rounds=${2:-3}
dravel=${DRAVEL_BIN:-$here/build/dravel}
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

mkdir -p "$tmp/work/in"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$tmp/data.bin"
for i in $(seq "$rounds"); do ln "$tmp/data.bin" "$tmp/work/in/f$i.bin"; done

# OpenSSH sftp: the whole command, as a user would run it.
sftp_secs=()
for i in $(seq "$rounds"); do
  start=$(date +%s.%N)
  echo "put $tmp/data.bin $remote/sftp.bin" |
    SSHPASS=${srv[PASSWORD]} sshpass -e sftp -q -o BatchMode=no -o StrictHostKeyChecking=yes \
      -o UserKnownHostsFile="${srv[KNOWN_HOSTS]}" -P "${srv[PORT]}" -b - "${srv[USER]}@127.0.0.1" >/dev/null
  end=$(date +%s.%N)
  sftp_secs+=("$(echo "$end - $start" | bc -l)")
  rm -f "$remote/sftp.bin"
done

# dravel: one run uploads the rounds' files one after another.
cat > "$tmp/work/fm.yaml" <<YAML
max_scan_threads: 1
max_copy_threads: 1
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
          password: '${srv[PASSWORD]}'
          folder: '$remote/'
          known_hosts: '${srv[KNOWN_HOSTS]}'
YAML
dravel_secs=$(cd "$tmp/work" && python3 - "$dravel" "$rounds" "$remote" <<'PY'
import os, signal, subprocess, sys, threading, time
binary, rounds, remote = sys.argv[1], int(sys.argv[2]), sys.argv[3]
p = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
starts, ends, done = [], [], threading.Event()
def read_err():
    for line in p.stderr:
        if "Работа с SFTP".encode() in line:
            starts.append(time.monotonic())
        if b"level=error" in line and "Ошибка".encode() in line:
            sys.stderr.write(line.decode(errors="replace"))
def read_out():
    for line in p.stdout:
        if line.endswith(b" bytes copied\n"):
            ends.append(time.monotonic())
            if line.startswith(b"0 "):
                sys.stderr.write("upload failed\n")
            if len(ends) == rounds:
                done.set()
threading.Thread(target=read_err, daemon=True).start()
threading.Thread(target=read_out, daemon=True).start()
ok = done.wait(600)
p.send_signal(signal.SIGTERM)
p.wait()
if not ok:
    sys.exit("dravel did not finish its uploads")
print(" ".join(f"{e - s:.6f}" for s, e in zip(starts, ends)))
PY
)
for i in $(seq "$rounds"); do
  cmp -s "$tmp/data.bin" "$remote/f$i.bin" || { echo "dravel upload $i differs from the source" >&2; exit 1; }
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
s=$(median "${sftp_secs[@]}")
# shellcheck disable=SC2086
d=$(median $dravel_secs)
awk -v mib="$size_mib" -v s="$s" -v d="$d" -v ss="${sftp_secs[*]}" -v ds="$dravel_secs" 'BEGIN {
  printf "file: %d MiB, loopback, median of the rounds\n", mib
  printf "OpenSSH sftp: %8.1f MiB/s  (%.3f s; rounds: %s)\n", mib / s, s, ss
  printf "dravel:       %8.1f MiB/s  (%.3f s; rounds: %s)\n", mib / d, d, ds
  printf "ratio dravel/sftp: %.2f (goal >= 0.90)\n", s / d
}'
