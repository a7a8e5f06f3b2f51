"""/metrics and /healthz, on the page's server and on their own address."""
import http.client
import os
import shutil
import sys
import time
import unittest

from harness import WINDOWS, DravelTestCase, SOURCE_DIR, poll
from test_http import free_port

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # The Debian package installs for the system's interpreter; the tests may
    # run under another one of the same major version.
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

TEMPLATE = os.path.join(SOURCE_DIR, "examples", "stat.tmpl")


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path)
        resp = c.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read().decode("utf-8")
    finally:
        c.close()


def answers(port, path):
    try:
        return get(port, path)
    except OSError:
        return None


def samples(text):
    """{(sample name, frozenset of labels): value}, through the Prometheus parser."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def metric(port, name):
    """The value of the sample `name` without labels on /metrics; None while
    nothing answers there or the sample is missing."""
    got = answers(port, "/metrics")
    return samples(got[2]).get((name, frozenset())) if got else None


def families(text):
    return {f.name: f.type for f in text_string_to_metric_families(text)}


def rule_labels(group, rule, mode):
    return frozenset({"group": str(group), "rule": str(rule), "mode": mode}.items())


class MetricsTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()

    def configure(self, extra, rules=None):
        rules = rules or """\
      1:
        masks: ['*.txt']
        mode: copy
        dst_dir: out
      2:
        masks: ['*.bad']
        mode: exec
        dst_dir: out
        exec: "exit 3"
"""
        self.config(f"""\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
{extra}
scangroups:
  - enabled: false
    src_dirs: [unused]
  - enabled: true
    src_dirs: [in]
    rules:
{rules}""")

    def test_counters_match_the_files_handled(self):
        sizes = [0, 1, 10, 1000, 65536]
        for i, n in enumerate(sizes):
            self.write(f"in/f{i}.txt", b"x" * n)
        self.write("in/broken.bad", "b")
        shutil.copy(TEMPLATE, self.path("stat.tmpl"))
        self.configure(f"enable_http: true\nlisten: 127.0.0.1:{self.port}")
        r = self.start()
        r.wait_settled([self.path("in", f"f{i}.txt") for i in range(len(sizes))])
        # One error record per failed run (each names "exit 3" twice).
        r.wait_for(r'msg="Ошибка выполнения команды', count=2)

        status, ctype, text = get(self.port, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        got = samples(text)
        copy = rule_labels(1, 1, "copy")
        execr = rule_labels(1, 2, "exec")
        self.assertEqual(got[("dravel_files_total", copy)], len(sizes))
        self.assertEqual(got[("dravel_bytes_total", copy)], sum(sizes))
        self.assertEqual(got.get(("dravel_failures_total", copy), 0), 0)
        self.assertGreaterEqual(got[("dravel_failures_total", execr)], 2)
        self.assertEqual(got.get(("dravel_files_total", execr), 0), 0)
        none = frozenset()
        self.assertGreaterEqual(got[("dravel_passes_total", none)], 2)
        self.assertGreaterEqual(got[("dravel_files_listed_total", none)], 2 * (len(sizes) + 1))
        self.assertGreaterEqual(got[("dravel_errors_reported_total", none)], 2)
        # Every file's content was read once to fingerprint it.
        self.assertGreaterEqual(got[("dravel_fingerprint_bytes_read_total", none)], sum(sizes))
        self.assertGreater(got[("process_resident_memory_bytes", none)], 1 << 20)
        if WINDOWS:
            # Wine's GetProcessHandleCount answers 0; the gauge is there.
            self.assertGreaterEqual(got[("process_open_fds", none)], 0)
        else:
            self.assertGreater(got[("process_open_fds", none)], 3)
        self.assertLess(abs(got[("process_start_time_seconds", none)] - time.time()), 600)
        self.assertLess(abs(got[("dravel_last_pass_timestamp_seconds", none)] - time.time()), 60)
        self.assertGreaterEqual(got[("dravel_pass_duration_seconds", none)], 0)
        for gauge in ("dravel_queue_depth", "dravel_busy_workers", "dravel_files_in_flight"):
            self.assertGreaterEqual(got[(gauge, none)], 0, gauge)
        types = families(text)
        self.assertEqual(types["dravel_files"], "counter")
        self.assertEqual(types["dravel_queue_depth"], "gauge")

        self.assertEqual(get(self.port, "/healthz")[:1], (200,))
        # Every other path still answers the page.
        for path in ("/", "/metrics/", "/healthz/x", "/anything"):
            status, ctype, body = get(self.port, path)
            self.assertEqual(status, 200, path)
            self.assertIn("<!DOCTYPE html>", body, path)
        self.assertEqual(r.stop(), 0)

    def test_metrics_listen_serves_only_metrics_with_the_page_off(self):
        self.write("in/a.txt", "a")
        self.configure(f"enable_http: false\nmetrics_listen: 127.0.0.1:{self.port}")
        r = self.start()
        r.wait_for(r"Запуск сервера метрик на 127\.0\.0\.1:%d" % self.port)
        poll(lambda: answers(self.port, "/healthz"), what="the metrics server")
        r.wait_settled([self.path("in", "a.txt")])
        status, _, text = get(self.port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(samples(text)[("dravel_files_total", rule_labels(1, 1, "copy"))], 1)
        self.assertEqual(get(self.port, "/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))
        for path in ("/", "/stat", "/metricsx"):
            self.assertEqual(get(self.port, path)[0], 404, path)
        self.assertEqual(r.stop(), 0)

    def test_healthz_follows_the_scan_driver_and_the_statistics_save(self):
        stall = os.path.join(self.tmp, "stall")
        self.configure(f"metrics_listen: 127.0.0.1:{self.port}")
        r = self.start(env={"DRAVEL_TEST_STALL_FILE": stall})
        poll(lambda: (answers(self.port, "/healthz") or (0,))[0] == 200, what="healthy")

        with open(stall, "w"):
            pass
        # Three one-second intervals plus the last pass's length.
        status, _, reason = poll(lambda: (answers(self.port, "/healthz") or (0,))[0] == 503
                                 and get(self.port, "/healthz"), what="503 while stalled")
        self.assertIn("no pass ended", reason)
        os.remove(stall)
        poll(lambda: (answers(self.port, "/healthz") or (0,))[0] == 200, what="healthy again")

        # A statistics save that fails makes the service unhealthy until one
        # succeeds again.
        os.makedirs(self.path("stat.json", "blocker"))
        self.write("in/one.txt", "1")
        status, _, reason = poll(lambda: (answers(self.port, "/healthz") or (0,))[0] == 503
                                 and get(self.port, "/healthz"), what="503 after a failed save")
        self.assertIn("statistics", reason)
        shutil.rmtree(self.path("stat.json"))
        self.write("in/two.txt", "2")
        poll(lambda: (answers(self.port, "/healthz") or (0,))[0] == 200, what="healthy after a save")
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
