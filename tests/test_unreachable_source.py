"""A source directory the service cannot create: the error keeps its text and
carries the system's reason, and /healthz says which directory fails until
it can be created."""
import os
import unittest

from harness import DravelTestCase, poll, skip_on_windows
from test_http import free_port
from test_metrics import answers

CONFIG = """\
rescaninterval: 1
loglevel: info
state_file: ""
metrics_listen: 127.0.0.1:{port}
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [{dirs}]
    rules:
      1:
        masks: ["*"]
        mode: copy
        dst_dir: out
        ifexists: skip
"""


class UnreachableSourceTest(DravelTestCase):
    @skip_on_windows("the reasons are the POSIX ones")
    def test_reason_logged_and_health_reports_the_directory(self):
        port = free_port()
        # A file where a parent directory should be: the directory's status
        # fails, whoever runs the test. Under /proc no directory can be made,
        # not even by root.
        self.write("blocker", "not a directory")
        blocked = self.path("blocker", "in")
        unmakeable = f"/proc/dravel-test-{os.getpid()}/in"
        self.config(CONFIG.format(port=port, dirs=f"{blocked}, {unmakeable}"))
        r = self.start()
        # The text stays as it is; the reason follows as a field of its own.
        r.wait_for(r'level=error msg="Не удалось создать каталог %s" error="mkdir %s: No such file or directory"'
                   % (unmakeable, os.path.dirname(unmakeable)))

        def unhealthy():
            got = answers(port, "/healthz")
            return got if got is not None and got[0] == 503 else None
        _, _, body = poll(unhealthy, what="/healthz naming the directories")
        self.assertEqual(body, f"source directory {unmakeable} cannot be listed or created: "
                               f"mkdir {os.path.dirname(unmakeable)}: No such file or directory (and 1 more)\n")
        # A configuration without the one that cannot be made: healthy once
        # the other can be listed.
        os.remove(self.path("blocker"))
        self.config(CONFIG.format(port=port, dirs=blocked))
        poll(lambda: (answers(port, "/healthz") or (0,))[0] == 200, what="healthy once every directory is reached")
        self.assertTrue(os.path.isdir(blocked))
        self.assertEqual(answers(port, "/healthz")[2], "ok\n")
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
