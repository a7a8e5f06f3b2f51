"""One client holding slow connections must not lock others out of the page,
with the service at the common open-file limit of 1,024."""
import http.client
import os
import re
import resource
import shutil
import statistics
import sys
import subprocess
import time
import unittest
from unittest import mock

from harness import DravelTestCase, SOURCE_DIR, poll, skip_on_windows
from slow_clients import SlowClients, timed_get
from test_http import free_port

ATTACKERS = 1100
SERVICE_FILES = 1024
# Many addresses, each within the per-address cap and each in a network of
# its own, so neither cap bounds them: together they hold more connections
# than a server at 1,024 files may keep.
ADDRESSES = [f"127.0.{n}.1" for n in range(10, 50)]
PER_ADDRESS = 32


def closed_early(port):
    """dravel_http_connections_closed_total by reason, from /metrics."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.2", 0))
    try:
        c.request("GET", "/metrics")
        text = c.getresponse().read().decode()
    finally:
        c.close()
    return {m[0]: float(m[1]) for m in
            re.findall(r'^dravel_http_connections_closed_total\{reason="(\w+)"\} (\S+)$', text, re.M)}


class PageLockoutTest(DravelTestCase):
    def start_limited(self, port):
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "stat.tmpl"), self.path("stat.tmpl"))
        self.config(f"""\
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
enable_http: true
listen: 127.0.0.1:{port}
""")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # The service inherits the limit it starts with (and sizes its server
        # by it); the test itself needs more than the attack's sockets.
        resource.setrlimit(resource.RLIMIT_NOFILE, (SERVICE_FILES, hard))
        try:
            r = self.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        resource.prlimit(r.proc.pid, resource.RLIMIT_NOFILE, (SERVICE_FILES, SERVICE_FILES))
        return r

    def start_with_limits(self, port, soft, hard):
        """Starts the service with these open-file limits from its first
        instruction."""
        self.config(f"""\
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
enable_http: true
listen: 127.0.0.1:{port}
""")
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "stat.tmpl"), self.path("stat.tmpl"))
        real = subprocess.Popen

        def limited(*args, **kwargs):
            earlier = kwargs.get("preexec_fn")

            def prepare():
                if earlier:
                    earlier()
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

            kwargs["preexec_fn"] = prepare
            return real(*args, **kwargs)

        with mock.patch.object(subprocess, "Popen", limited):
            return self.start()

    def raise_own_limit(self, need):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < need:
            self.skipTest(f"open-file limit {hard} is below what the attack needs")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_slow_connections_from_many_addresses_leave_the_page_to_another(self):
        self.raise_own_limit(len(ADDRESSES) * PER_ADDRESS + 200)
        port = free_port()
        # A hard limit of 1,024 too: the service cannot raise its way out.
        r = self.start_with_limits(port, SERVICE_FILES, SERVICE_FILES)
        poll(lambda: timed_get(port, "127.0.0.2")[0] == 200, what="the page")

        attacks = []
        for source in ADDRESSES:
            attack = SlowClients(port, PER_ADDRESS, source=source).start()
            self.addCleanup(attack.stop)
            attacks.append(attack)
        self.assertGreaterEqual(sum(a.opened for a in attacks), len(ADDRESSES) * PER_ADDRESS)
        # Past the first header deadline, so the attackers also come back for
        # the connections they lost.
        times = []
        end = time.monotonic() + 25
        while time.monotonic() < end:
            status, took = timed_get(port, "127.0.0.2", timeout=5)
            self.assertEqual(status, 200, "the page did not answer 127.0.0.2 within 5 s")
            times.append(took)
            time.sleep(0.25)
        held = sum(a.held() for a in attacks)
        opened = sum(a.opened for a in attacks)
        for a in attacks:
            a.stop()
        # The attack still pinned hundreds of connections: neither cap turned
        # it away, the page got through beside it, by closing the slowest.
        self.assertGreater(held, 200)
        closed = closed_early(port)
        self.assertGreater(closed["evicted"], 0)
        self.assertEqual(closed["network_cap"], 0)
        print(f"\npage beside {len(ADDRESSES)} slow addresses: {len(times)} requests, "
              f"median {statistics.median(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms; "
              f"attacker connections opened {opened}, held at end {held}", file=sys.stderr)
        self.assertEqual(r.stop(), 0)

    @skip_on_windows("Windows has no open-file limit to raise; what the test would see is Wine's own")
    def test_the_soft_open_file_limit_is_raised_to_the_hard_one_at_start(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard == resource.RLIM_INFINITY or hard <= SERVICE_FILES:
            self.skipTest(f"hard open-file limit {hard} leaves nothing to raise")
        port = free_port()
        r = self.start_with_limits(port, SERVICE_FILES, hard)
        poll(lambda: timed_get(port, "127.0.0.2")[0] == 200, what="the page")
        self.assertEqual(resource.prlimit(r.proc.pid, resource.RLIMIT_NOFILE), (hard, hard))
        self.assertEqual(r.stop(), 0)

    def test_slow_connections_from_one_address_leave_the_page_to_others(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < ATTACKERS + 200:
            self.skipTest(f"open-file limit {hard} is below what the attack needs")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        port = free_port()
        r = self.start_limited(port)
        poll(lambda: timed_get(port, "127.0.0.2")[0] == 200, what="the page")

        attack = SlowClients(port, ATTACKERS, source="127.0.0.1").start()
        self.addCleanup(attack.stop)
        self.assertGreaterEqual(attack.opened, ATTACKERS)
        # Long enough for the header deadline to cut the held connections
        # and for the attacker to come back for them.
        times = []
        end = time.monotonic() + 25
        while time.monotonic() < end:
            status, took = timed_get(port, "127.0.0.2", timeout=10)
            self.assertEqual(status, 200, f"the page did not answer 127.0.0.2 within 10 s")
            times.append(took)
            time.sleep(0.25)
        held = attack.held()
        attack.stop()
        # The attack was real and held what one address may hold.
        self.assertGreater(attack.opened, ATTACKERS)
        self.assertLessEqual(held, 64)
        print(f"\npage under attack: {len(times)} requests, median {statistics.median(times) * 1000:.1f} ms, "
              f"max {max(times) * 1000:.1f} ms; attacker connections opened {attack.opened}, held at end {held}",
              file=sys.stderr)
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
