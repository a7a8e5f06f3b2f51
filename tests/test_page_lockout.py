"""One client holding slow connections must not lock others out of the page,
with the service at the common open-file limit of 1,024."""
import os
import resource
import shutil
import statistics
import sys
import time
import unittest

from harness import DravelTestCase, SOURCE_DIR, poll
from slow_clients import SlowClients, timed_get
from test_http import free_port

ATTACKERS = 1100
SERVICE_FILES = 1024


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
