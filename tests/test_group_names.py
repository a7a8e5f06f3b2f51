"""A group's `name` labels its series on /metrics, so reordering the groups
does not change what a series means; a group without one keeps its position
as the label, and two groups of one name are refused by --check."""
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, DravelTestCase, poll
from test_http import free_port
from test_metrics import answers, get, rule_labels, samples

GROUP = """\
  - enabled: true
{name}    src_dirs: [{src}]
    rules:
      1: {{masks: ['*'], mode: copy, dst_dir: out-{src}, ifexists: skip}}
"""


def config(port, groups):
    return (f"rescaninterval: 1\nloglevel: info\nlog_max_backups: 5\nmetrics_listen: 127.0.0.1:{port}\n"
            "scangroups:\n" + "".join(groups))


class GroupNamesTest(DravelTestCase):
    def test_named_groups_keep_their_series_when_reordered(self):
        port = free_port()
        named = GROUP.format(name="    name: invoices\n", src="a")
        plain = GROUP.format(name="", src="b")
        self.write("a/1.txt", "1")
        self.write("b/1.txt", "1")
        self.config(config(port, [named, plain]))
        r = self.start()
        poll(lambda: answers(port, "/metrics"), what="the metrics server")

        def counted(want):
            got = samples(get(port, "/metrics")[2])
            return all(got.get(("dravel_files_total", labels)) == n for labels, n in want.items())
        poll(lambda: counted({rule_labels("invoices", 1, "copy"): 1, rule_labels(1, 1, "copy"): 1}),
             what="the named group's and the other's series")
        # The named group moves to the end: its series stays its own.
        self.config(config(port, [plain, named]))
        r.wait_for(r'msg="Перезагружаем конфигурационный файл"')
        self.write("a/2.txt", "2")
        poll(lambda: counted({rule_labels("invoices", 1, "copy"): 2}), what="the named group counted on")
        # The unnamed group, now first, is labelled by its new position.
        self.write("b/2.txt", "2")
        poll(lambda: counted({rule_labels(0, 1, "copy"): 1}), what="the unnamed group under its new position")
        self.assertEqual(r.stop(), 0)

    def test_two_groups_of_one_name_are_an_error(self):
        self.config(config(1, [GROUP.format(name="    name: x\n", src="a"), GROUP.format(name="    name: x\n", src="b")]))
        r = subprocess.run(EMULATOR + [DRAVEL_BIN, "--check"], cwd=self.work, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("fm.yaml:12: error: scangroups[1].name \"x\" is also scangroups[0]'s: their counters on "
                      "/metrics would add up\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
