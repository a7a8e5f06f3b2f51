#!/usr/bin/env python3
"""How fast the status page answers a client on 127.0.0.2 while slow clients
try to hold every connection, with the service at an open-file limit of
1,024 (soft and hard, so it cannot raise its own): one address (127.0.0.1)
with 1,100 slow connections, and 40 addresses of 40 networks
(127.0.10.1 ... 127.0.49.1) with 32 each; next to the same requests with no
attack, in the same run.

Usage: bench/page_lockout_bench.py [rounds] [seconds_per_phase]
  defaults: 3 rounds of 30 s. Each round has a quiet phase and the two
  attack phases, interleaved; medians and maxima per phase are reported.
Environment: DRAVEL_BIN (default build/dravel); DRAVEL_RUNNER, a command
  the binary runs under (the Windows build: /usr/lib/wine/wine64, with
  WINEPREFIX set).
"""
import os
import resource
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from slow_clients import SlowClients, timed_get  # noqa: E402

DRAVEL_BIN = os.environ.get("DRAVEL_BIN", os.path.join(HERE, "..", "build", "dravel"))
RUNNER = shlex.split(os.environ.get("DRAVEL_RUNNER", ""))
ATTACKERS = 1100
MANY = [f"127.0.{n}.1" for n in range(10, 50)]
PER_ADDRESS = 32


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample(port, seconds):
    times, failures = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status, took = timed_get(port, "127.0.0.2", timeout=30)
        if status == 200:
            times.append(took)
        else:
            failures += 1
        time.sleep(0.1)
    return times, failures


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    phase = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < ATTACKERS + 200:
        sys.exit(f"open-file limit {hard} is too low for the attack")
    work = tempfile.mkdtemp(prefix="dravel-lockout-")
    port = free_port()
    shutil.copy(os.path.join(HERE, "..", "examples", "stat.tmpl"), work)
    with open(os.path.join(work, "fm.yaml"), "w") as f:
        f.write(f"rescaninterval: 1\nloglevel: error\nenable_http: true\nlisten: 127.0.0.1:{port}\n")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    proc = subprocess.Popen(RUNNER + [DRAVEL_BIN], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
    try:
        deadline = time.monotonic() + 30
        while timed_get(port, "127.0.0.2")[0] != 200:
            if time.monotonic() > deadline:
                sys.exit("the page never answered")
            time.sleep(0.1)
        print(f"load average at start: {os.getloadavg()}")
        times = {"quiet": [], "attack": [], "many": []}
        fails = dict.fromkeys(times, 0)
        attacks = {
            "attack": lambda: [SlowClients(port, ATTACKERS, source="127.0.0.1").start()],
            "many": lambda: [SlowClients(port, PER_ADDRESS, source=a).start() for a in MANY],
        }
        for rnd in range(rounds):
            t, f = sample(port, phase)
            times["quiet"] += t
            fails["quiet"] += f
            line = f"round {rnd + 1}: quiet median {statistics.median(t) * 1000:.2f} ms"
            for name, begin in attacks.items():
                clients = begin()
                t, f = sample(port, phase)
                held = sum(c.held() for c in clients)
                for c in clients:
                    c.stop()
                times[name] += t
                fails[name] += f
                line += (f"; {name} median {statistics.median(t) * 1000:.2f} ms max {max(t) * 1000:.1f} ms, "
                         f"opened {sum(c.opened for c in clients)}, held {held}" if t else
                         f"; {name}: no answer")
            print(line)
        print(f"load average at end: {os.getloadavg()}")
        for name, t in times.items():
            if not t:
                print(f"{name:6}: no answers, {fails[name]} failures")
                continue
            print(f"{name:6}: {len(t)} answers, {fails[name]} failures, median {statistics.median(t) * 1000:.2f} ms, "
                  f"p95 {sorted(t)[int(len(t) * 0.95)] * 1000:.2f} ms, max {max(t) * 1000:.1f} ms")
        for name in attacks:
            if times[name] and times["quiet"]:
                print(f"{name}/quiet median ratio: "
                      f"{statistics.median(times[name]) / statistics.median(times['quiet']):.2f}")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
