"""Pieces of the pickup-latency benchmarks: when each name first shows in a
growing journal, and the percentiles of the latencies measured."""
import os
import re
import threading
import time


class Tail(threading.Thread):
    """Notes when each name first appears in a growing journal file. A word
    of a line counts by its last path component, with either separator (a
    Windows path's backslashes come doubled inside a quoted value)."""

    def __init__(self, path, prefix="lat"):
        super().__init__(daemon=True)
        self.path = path
        self.prefix = prefix
        self.seen = {}
        self.stop = False

    def run(self):
        while not os.path.exists(self.path) and not self.stop:
            time.sleep(0.001)
        with open(self.path, "rb") as f:
            buf = b""
            while not self.stop:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.0005)
                    continue
                now = time.monotonic()
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    text = line.decode("utf-8", "replace").replace('"', " ").replace("=", " ")
                    for word in text.split():
                        name = re.split(r"[/\\]+", word)[-1]
                        if name.startswith(self.prefix) and name not in self.seen:
                            self.seen[name] = now


def percentile(values, p):
    s = sorted(values)
    k = (len(s) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)
