"""What operators scrape beside the counters: the build, the last load of
the configuration, the process's figures, and per rule the time of its last
delivery and a histogram of how long deliveries took. The whole page is read
back through the Prometheus client's parser."""
import math
import re
import subprocess
import time
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, WINDOWS, DravelTestCase, poll
from test_http import free_port
from test_metrics import answers, get, rule_labels, samples

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    import sys
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

NONE = frozenset()
LATENCY = "dravel_delivery_latency_seconds"


def config(port, extra_rule=""):
    return f"""\
rescaninterval: 1
loglevel: debug
log_max_backups: 5
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
scangroups:
  - enabled: true
    name: inbox
    src_dirs: [in]
    rules:
      1: {{masks: ['*.txt'], mode: copy, dst_dir: out}}
      2: {{masks: ['*.bad'], mode: exec, dst_dir: out, exec: "exit 3"}}
{extra_rule}"""


def histogram(text, labels):
    """(the le bounds in order, cumulative counts, sum, count) of the latency
    histogram for `labels`, as the parser reads them."""
    for family in text_string_to_metric_families(text):
        if family.name != LATENCY:
            continue
        assert family.type == "histogram", family.type
        buckets, total, count = [], None, None
        for s in family.samples:
            own = {k: v for k, v in s.labels.items() if k != "le"}
            if frozenset(own.items()) != labels:
                continue
            if s.name == LATENCY + "_bucket":
                buckets.append((float(s.labels["le"]), s.value))
            elif s.name == LATENCY + "_sum":
                total = s.value
            elif s.name == LATENCY + "_count":
                count = s.value
        return [b for b, _ in buckets], [n for _, n in buckets], total, count
    raise AssertionError(f"no {LATENCY} family")


class MetricsScrapedTest(DravelTestCase):
    def test_every_series_after_deliveries_and_a_refused_reload(self):
        port = free_port()
        version = subprocess.run(EMULATOR + [DRAVEL_BIN, "--version"], capture_output=True, text=True,
                                 timeout=DEADLINE, stdin=subprocess.DEVNULL).stdout
        m = re.match(r"dravel (\S+) \(commit (\S+), built ", version)
        self.assertIsNotNone(m, version)
        names = [f"f{i}.txt" for i in range(3)]
        for name in names:
            self.write(f"in/{name}", name * 100)
        self.write("in/broken.bad", "b")
        self.config(config(port))
        started = time.time()
        r = self.start()
        r.wait_settled([self.path("in", n) for n in names])
        r.wait_for(r'msg="Ошибка выполнения команды')
        copy = rule_labels("inbox", 1, "copy")
        execr = rule_labels("inbox", 2, "exec")
        poll(lambda: answers(port, "/metrics"), what="the metrics server")
        poll(lambda: (lambda s: s.get(("dravel_files_total", copy)) == 3 and s)(
            samples(get(port, "/metrics")[2])), what="three deliveries counted")
        text = get(port, "/metrics")[2]
        got = samples(text)
        now = time.time()

        build = {k: v for k, v in got.items() if k[0] == "dravel_build_info"}
        self.assertEqual(build, {("dravel_build_info",
                                  frozenset({"version": m.group(1), "commit": m.group(2)}.items())): 1})

        self.assertEqual(got[("dravel_config_last_reload_successful", NONE)], 1)
        loaded = got[("dravel_config_last_reload_success_timestamp_seconds", NONE)]
        self.assertLessEqual(started - 1, loaded)
        self.assertLessEqual(loaded, now)

        self.assertGreater(got[("process_cpu_seconds_total", NONE)], 0)
        self.assertGreaterEqual(got[("process_virtual_memory_bytes", NONE)],
                                got[("process_resident_memory_bytes", NONE)])
        if WINDOWS:
            self.assertNotIn(("process_max_fds", NONE), got)
        else:
            with open(f"/proc/{r.proc.pid}/limits") as f:
                soft = re.search(r"^Max open files\s+(\d+)", f.read(), re.M).group(1)
            self.assertEqual(got[("process_max_fds", NONE)], int(soft))
            self.assertGreater(got[("process_max_fds", NONE)], got[("process_open_fds", NONE)])

        last = got[("dravel_rule_last_success_timestamp_seconds", copy)]
        self.assertLessEqual(started - 1, last)
        self.assertLessEqual(last, now)
        self.assertNotIn(("dravel_rule_last_success_timestamp_seconds", execr), got,
                         "a rule that never delivered shows no time")

        bounds, counts, total, count = histogram(text, copy)
        self.assertEqual(bounds[0], 0.001)
        self.assertEqual(bounds[-2], 60)
        self.assertTrue(math.isinf(bounds[-1]))
        self.assertEqual(bounds, sorted(bounds))
        self.assertEqual(counts, sorted(counts), "the buckets are cumulative")
        self.assertEqual(counts[-1], 3)
        self.assertEqual(count, 3)
        self.assertGreater(total, 0)
        self.assertLess(total, 3 * (now - started + 1), "no delivery took longer than the run")
        # The failing rule has a series (its failures) whose histogram is empty.
        self.assertEqual(histogram(text, execr)[3], 0)

        # A reload refused: the old configuration runs on, the gauge says so.
        self.config("scangroups: [\n")
        r.wait_for(r'readconfig:')
        got = poll(lambda: (lambda s: s[("dravel_config_last_reload_successful", NONE)] == 0 and s)(
            samples(get(port, "/metrics")[2])), what="the refused reload on /metrics")
        self.assertEqual(got[("dravel_config_last_reload_success_timestamp_seconds", NONE)], loaded)
        self.write("in/after.txt", "after")
        r.wait_settled([self.path("in", "after.txt")])

        # A good one after it: 1 again, and a later time.
        self.config(config(port, "      3: {masks: ['*.txt'], mode: copy, dst_dir: out3}\n"))
        r.wait_for(r'msg="Перезагружаем конфигурационный файл"')
        got = poll(lambda: (lambda s: s[("dravel_config_last_reload_successful", NONE)] == 1 and s)(
            samples(get(port, "/metrics")[2])), what="the accepted reload on /metrics")
        self.assertGreater(got[("dravel_config_last_reload_success_timestamp_seconds", NONE)], loaded)
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
