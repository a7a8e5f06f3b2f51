#!/usr/bin/env python3
"""CPU time (user+system) of a running service per idle pass.

Usage: pass_cpu.py PID [WINDOW_SECONDS=20] [GAP_SECONDS=0.4]

Between passes the service sleeps for rescaninterval, so its CPU counter
stands still; the sampler cuts the timeline at those quiet gaps and measures
each burst. Prints the median pass's CPU, wall time and bytes read, and the
process's RSS at the start and end of the window.
"""
import os, sys, time
pid = sys.argv[1]
window_s = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
gap_s = float(sys.argv[3]) if len(sys.argv) > 3 else 0.4
tick = os.sysconf("SC_CLK_TCK")
def sample():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])   # utime + stime
    rchar = 0
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                rchar = int(line.split()[1])
    return time.monotonic(), ticks, rchar

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

rss_start = rss_mb()
samples, end = [], time.monotonic() + window_s
while time.monotonic() < end:
    samples.append(sample())
    time.sleep(0.01)
# Bursts: runs of samples whose CPU counter grew, joined across gaps shorter
# than gap_s (the counter moves in whole ticks, so a busy pass can look
# still for a moment).
bursts, cur = [], None
for prev, s in zip(samples, samples[1:]):
    if s[1] > prev[1]:
        if cur and prev[0] - cur[1][0] < gap_s:
            cur[1] = s
        else:
            if cur: bursts.append(cur)
            cur = [prev, s]
if cur: bursts.append(cur)
# Bursts cut by the window's edges are not whole passes.
full = [b for b in bursts if b[0] is not samples[0] and b[1] is not samples[-1]]
window = samples[-1][0] - samples[0][0]
window_cpu = (samples[-1][1] - samples[0][1]) / tick
print(f"  idle window {window:.1f} s: CPU {window_cpu:.2f} s ({100 * window_cpu / window:.1f}% of one core); "
      f"RSS {rss_start:.1f} -> {rss_mb():.1f} MB")
if not full:
    print("  no separate passes seen (no quiet gaps between them)")
    sys.exit()
cpus = sorted((b[1][1] - b[0][1]) / tick for b in full)
walls = sorted(b[1][0] - b[0][0] for b in full)
reads = sorted((b[1][2] - b[0][2]) / 2**20 for b in full)
m = len(full) // 2
print(f"  passes seen: {len(full)}; median pass: CPU {cpus[m]:.3f} s (min {cpus[0]:.3f}, max {cpus[-1]:.3f}), "
      f"wall {walls[m]:.3f} s, read {reads[m]:.1f} MiB")
