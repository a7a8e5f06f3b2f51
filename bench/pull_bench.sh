#!/usr/bin/env bash
# Pull throughput: dravel fetching files from a remote SFTP directory and
# delivering them with a copy rule, against OpenSSH's sftp getting the same
# files in one batch session and against rclone's SFTP backend
# (rclone copy --transfers 4), all from the same private sshd on 127.0.0.1
# in one run:
#
#   many small files: N files of 4 KiB (default 1000);
#   one large file (default 1024 MiB).
#
#   bench/pull_bench.sh [size-MiB] [rounds] [small-files]   (defaults: 1024 3 1000)
#
# Rounds interleave the contenders (sftp, rclone, dravel, sftp, ...) so a
# change in the machine's load hits all alike; the median of the rounds is
# reported, with the load average before and after and the core count.
# dravel is timed from its first "Получаем файл" record (the first fetch
# starts; the two listings a remote file must stay unchanged across come
# before it and are left out) to its last "Файл скопирован" record, so the
# fetch into staging, its sync and the delivery to the destination all
# count. sftp and rclone are timed as their whole commands, so their
# connection and login count while dravel's (made at its first listing,
# the partner sessions just before the first fetch) do not: the run also
# times an sftp session with an empty batch (connect, login, quit) and
# quotes the ratios once more with that set-up added to dravel's time
# (its partner sessions open side by side, so one set-up stands for them). dravel uses 4
# sessions (max_connections: 4) as rclone uses 4 transfers; sftp uses one.
# No contender checks a digest: OpenSSH offers none, and rclone's is turned
# off (--sftp-disable-hashcheck) as it would run md5sum on the server.
#
# Needs root (the server runs with a throw-away user), sshpass, rclone and a
# built dravel (DRAVEL_BIN, default build-rel/dravel, a Release build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
rounds=${2:-3}
small_count=${3:-1000}
dravel=${DRAVEL_BIN:-$here/build-rel/dravel}
fixture=$here/tests/sshd_fixture.py

if ! reason=$(python3 "$fixture" check); then echo "skipped: $reason"; exit 0; fi
command -v sshpass >/dev/null || { echo "skipped: sshpass is not installed"; exit 0; }
command -v rclone >/dev/null || { echo "skipped: rclone is not installed"; exit 0; }
[ -x "$dravel" ] || { echo "no dravel binary at $dravel (set DRAVEL_BIN)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/dravel-pull-bench.XXXXXX)
cleanup() { python3 "$fixture" stop --dir "$tmp/sshd" || true; rm -rf "$tmp"; }
trap cleanup EXIT
python3 "$fixture" start --dir "$tmp/sshd" --owner-pid $$ >/dev/null
declare -A srv
while IFS='=' read -r k v; do srv[$k]=$v; done < "$tmp/sshd/server.env"
remote=${srv[HOME]}
chmod 0755 "$tmp"
owner=$(stat -c %u:%g "$remote")

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# The data, on the server: the small files in one directory, the large file in another.
mkdir -p "$remote/small" "$remote/large"
for i in $(seq -w 1 "$small_count"); do head -c 4096 /dev/urandom > "$remote/small/s$i.dat"; done
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$remote/large/large.bin"
chown -R "$owner" "$remote/small" "$remote/large"
# Settled long ago, as files waiting for a pull are, and on disk.
find "$remote/small" "$remote/large" -type f -exec touch -d '-1 hour' {} +
sync

printf '%s\n' "${srv[PASSWORD]}" > "$tmp/password"
chmod 600 "$tmp/password"

# Every contender starts with nothing left for the disk to write: dravel
# syncs what it fetches, and must not pay for what the others left dirty.
now() { date +%s.%N; }
settle() { sync; }

# OpenSSH sftp: one session running a batch, as a cron job would.
run_sftp() {  # batch-file
  SSHPASS=${srv[PASSWORD]} sshpass -e sftp -q -o BatchMode=no -o StrictHostKeyChecking=yes \
    -o UserKnownHostsFile="${srv[KNOWN_HOSTS]}" -P "${srv[PORT]}" -b "$1" "${srv[USER]}@127.0.0.1" >/dev/null
}

# rclone's SFTP backend, configured on the command line only.
obscured=$(rclone obscure "${srv[PASSWORD]}")
run_rclone() {  # remote-dir local-dir
  RCLONE_CONFIG=/dev/null rclone copy --transfers 4 --checkers 8 \
    --sftp-host 127.0.0.1 --sftp-port "${srv[PORT]}" --sftp-user "${srv[USER]}" \
    --sftp-pass "$obscured" --sftp-known-hosts-file "${srv[KNOWN_HOSTS]}" \
    --sftp-disable-hashcheck ":sftp:$1" "$2"
}

# dravel: a fresh working directory and ledger each round; prints the
# seconds from the first fetch's start to the last delivery.
run_dravel() {  # work-dir remote-dir expected
  local work=$1
  mkdir -p "$work"
  cat > "$work/fm.yaml" <<YAML
max_scan_threads: 1
max_copy_threads: 4
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: ['sftp://${srv[USER]}@127.0.0.1:${srv[PORT]}$2']
    source_sftp:
      known_hosts: '${srv[KNOWN_HOSTS]}'
      password_file: '$tmp/password'
      max_connections: 4
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: out
        ifexists: replace
YAML
  (cd "$work" && python3 - "$dravel" "$3" <<'PY'
import signal, subprocess, sys, threading, time
binary, expected = sys.argv[1], int(sys.argv[2])
p = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
first, last, fetched, count, done = [], [], [], [0], threading.Event()
def read_err():
    for line in p.stderr:
        if not first and "Получаем файл".encode() in line:
            first.append(time.monotonic())
        if b"level=error" in line:
            sys.stderr.write(line.decode(errors="replace"))
        if "Файл получен".encode() in line:
            fetched.append(time.monotonic())
        if "Файл скопирован".encode() in line:
            count[0] += 1
            if count[0] == expected:
                last.append(time.monotonic())
                done.set()
threading.Thread(target=read_err, daemon=True).start()
ok = done.wait(1800)
p.send_signal(signal.SIGTERM)
p.wait()
if not ok:
    sys.exit("dravel did not finish its deliveries")
if "PULL_BENCH_PHASES" in __import__("os").environ:
    sys.stderr.write(f"  dravel: last fetch after {fetched[-1] - first[0]:.3f} s, last delivery after {last[0] - first[0]:.3f} s\n")
print(f"{last[0] - first[0]:.6f}")
PY
  )
}

check_small() {  # local-dir
  local n
  n=$(find "$1" -maxdepth 1 -name 's*.dat' -size 4096c | wc -l)
  [ "$n" -eq "$small_count" ] || { echo "only $n of $small_count small files arrived in $1" >&2; exit 1; }
}
check_large() {  # local-file
  cmp -s "$remote/large/large.bin" "$1" || { echo "$1 differs from the remote file" >&2; exit 1; }
}

sftp_small=() rclone_small=() dravel_small=() sftp_large=() rclone_large=() dravel_large=()
setup=()
: > "$tmp/batch-empty"
for r in $(seq "$rounds"); do
  # A session's set-up alone.
  settle; start=$(now); run_sftp "$tmp/batch-empty"; end=$(now)
  setup+=("$(echo "$end - $start" | bc -l)")

  # Small files.
  dst=$tmp/sftp-small-$r; mkdir -p "$dst"
  { echo "lcd $dst"; echo "cd $remote/small"; echo "get s*.dat"; } > "$tmp/batch-small"
  settle; start=$(now); run_sftp "$tmp/batch-small"; end=$(now)
  sftp_small+=("$(echo "$end - $start" | bc -l)")
  check_small "$dst"; rm -rf "$dst"

  dst=$tmp/rclone-small-$r
  settle; start=$(now); run_rclone "$remote/small" "$dst"; end=$(now)
  rclone_small+=("$(echo "$end - $start" | bc -l)")
  check_small "$dst"; rm -rf "$dst"

  work=$tmp/dravel-small-$r
  settle; dravel_small+=("$(run_dravel "$work" "$remote/small" "$small_count")")
  check_small "$work/out"; rm -rf "$work"

  # One large file.
  dst=$tmp/sftp-large-$r; mkdir -p "$dst"
  echo "get $remote/large/large.bin $dst/large.bin" > "$tmp/batch-large"
  settle; start=$(now); run_sftp "$tmp/batch-large"; end=$(now)
  sftp_large+=("$(echo "$end - $start" | bc -l)")
  check_large "$dst/large.bin"; rm -rf "$dst"

  dst=$tmp/rclone-large-$r
  settle; start=$(now); run_rclone "$remote/large" "$dst"; end=$(now)
  rclone_large+=("$(echo "$end - $start" | bc -l)")
  check_large "$dst/large.bin"; rm -rf "$dst"

  work=$tmp/dravel-large-$r
  settle; dravel_large+=("$(run_dravel "$work" "$remote/large" 1)")
  check_large "$work/out/large.bin"; rm -rf "$work"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ss=$(median "${sftp_small[@]}"); rs=$(median "${rclone_small[@]}"); ds=$(median "${dravel_small[@]}")
sl=$(median "${sftp_large[@]}"); rl=$(median "${rclone_large[@]}"); dl=$(median "${dravel_large[@]}")
su=$(median "${setup[@]}")
awk -v n="$small_count" -v mib="$size_mib" -v ss="$ss" -v rs="$rs" -v ds="$ds" -v sl="$sl" -v rl="$rl" -v dl="$dl" \
    -v su="$su" -v sus="${setup[*]}" \
    -v sss="${sftp_small[*]}" -v rss="${rclone_small[*]}" -v dss="${dravel_small[*]}" \
    -v sls="${sftp_large[*]}" -v rls="${rclone_large[*]}" -v dls="${dravel_large[*]}" 'BEGIN {
  printf "loopback, medians of interleaved rounds\n"
  printf "%d x 4 KiB files:\n", n
  printf "  OpenSSH sftp -b (one session): %8.1f files/s %7.1f MiB/s  (%.3f s; rounds: %s)\n", n / ss, n * 4 / 1024 / ss, ss, sss
  printf "  rclone copy --transfers 4:     %8.1f files/s %7.1f MiB/s  (%.3f s; rounds: %s)\n", n / rs, n * 4 / 1024 / rs, rs, rss
  printf "  dravel:                        %8.1f files/s %7.1f MiB/s  (%.3f s; rounds: %s)\n", n / ds, n * 4 / 1024 / ds, ds, dss
  printf "  ratio dravel/sftp: %.2f (goal >= 1.50); dravel/rclone: %.2f\n", ss / ds, rs / ds
  printf "  counting one session set-up for dravel: dravel/sftp %.2f, dravel/rclone %.2f\n", ss / (ds + su), rs / (ds + su)
  printf "one %d MiB file:\n", mib
  printf "  OpenSSH sftp -b (one session): %8.1f MiB/s  (%.3f s; rounds: %s)\n", mib / sl, sl, sls
  printf "  rclone copy --transfers 4:     %8.1f MiB/s  (%.3f s; rounds: %s)\n", mib / rl, rl, rls
  printf "  dravel:                        %8.1f MiB/s  (%.3f s; rounds: %s)\n", mib / dl, dl, dls
  printf "  ratio dravel/sftp: %.2f (goal >= 1.20); dravel/rclone: %.2f\n", sl / dl, rl / dl
  printf "  counting one session set-up for dravel: dravel/sftp %.2f, dravel/rclone %.2f\n", sl / (dl + su), rl / (dl + su)
  printf "session set-up (sftp -b of an empty batch): %.3f s (rounds: %s)\n", su, sus
}'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
