"""Configuration files too big to decode: an alias-expansion bomb, a file past
the size cap and one that needs more memory than there is are refused at
--check, at the start and at a reload, where the running configuration stays."""
import os
import re
import subprocess
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, WINDOWS, DravelTestCase, poll

try:
    import resource
except ImportError:  # Windows
    resource = None

COPY_RULE = """\
rescaninterval: 1
max_scan_threads: 1
max_copy_threads: 1
loglevel: info
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    rules:
      1:
        masks: ["*"]
        mode: copy
        dst_dir: out
        ifexists: replace
"""

# A 1 MiB anchored string referenced 10,000 times: about 1.1 MB of YAML that
# stands for 10 GB of masks.
BOMB = "excludemasks: [&s " + "x" * (1 << 20) + ", *s" * 10000 + "]\n" + COPY_RULE
BOMB_ERROR = "yaml: line 1: document contains excessive aliasing"

# A valid file of 16 MiB and one byte: a comment line after the settings.
OVERSIZE = COPY_RULE + "#" * ((16 << 20) + 1 - len(COPY_RULE) - 1) + "\n"
OVERSIZE_LINE = COPY_RULE.count("\n") + 1
OVERSIZE_ERROR = (f"yaml: line {OVERSIZE_LINE}: the file is longer than 16 MiB, "
                  "the most a configuration file may hold")

# Within the size cap, but some four million nodes: more than a process
# limited to MEMORY_STARVED bytes can hold.
MANY_NODES = "excludemasks:\n" + "- a\n" * (((15 << 20) - 14) // 4)
MEMORY_STARVED = 384 << 20

# Whatever happens, no run of this module may take the machine's memory: a
# decoder that expands the bomb fails its allocation instead.
GUARD = 3 << 30


def limit_memory(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    return apply


class ConfigLimitsTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        if resource is not None and not EMULATOR:
            old = resource.getrlimit(resource.RLIMIT_AS)
            if old[0] == resource.RLIM_INFINITY or old[0] > GUARD:
                resource.setrlimit(resource.RLIMIT_AS, (GUARD, old[1]))
                self.addCleanup(resource.setrlimit, resource.RLIMIT_AS, old)

    def run_dravel(self, *args, memory=None):
        preexec = limit_memory(memory) if memory is not None else None
        return subprocess.run(EMULATOR + [DRAVEL_BIN, *args], cwd=self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=DEADLINE, preexec_fn=preexec)

    def test_check_reports_each_cap_with_its_line(self):
        cases = [("alias bomb", BOMB, BOMB_ERROR), ("oversized file", OVERSIZE, OVERSIZE_ERROR)]
        for name, text, error in cases:
            with self.subTest(name):
                self.config(text)
                r = self.run_dravel("--check")
                self.assertEqual((r.returncode, r.stdout),
                                 (1, f"fm.yaml:{error[len('yaml: line '):].replace(': ', ': error: ', 1)}\n"
                                     "fm.yaml: 1 error, 0 warnings\n"), r.stderr)

    def test_start_is_refused_with_the_line(self):
        cases = [("alias bomb", BOMB, BOMB_ERROR), ("oversized file", OVERSIZE, OVERSIZE_ERROR)]
        for name, text, error in cases:
            with self.subTest(name):
                self.config(text)
                self.write("in/a.txt", "a")
                r = self.start()
                self.assertEqual(r.wait_exit(), 1)
                fatal = [l for l in r.stderr().splitlines() if "Не удалось загрузить" in l]
                self.assertEqual(len(fatal), 1, r.stderr())
                self.assertIn("Не удалось загрузить fm.yaml: " + error, fatal[0])
                self.assertFalse(os.path.exists(self.path("out")), "nothing starts")

    def test_reload_keeps_the_running_configuration(self):
        self.config(COPY_RULE)
        self.write("in/a.txt", "a")
        r = self.start()
        poll(lambda: self.read("out", "a.txt") == "a", what="first copy")
        for n, (text, error) in enumerate([(BOMB, BOMB_ERROR), (OVERSIZE, OVERSIZE_ERROR)]):
            self.config(text)
            r.wait_for(r'level=error msg="readconfig: ' + re.escape(error) + r'\\n"')
            self.assertIsNone(r.proc.poll(), "the service runs on")
            # Delivered by the running rule, whose excludemasks are still empty.
            name = f"b{n}.txt"
            self.write("in/" + name, name)
            poll(lambda: self.read("out", name) == name, what="a copy by the running configuration")
        self.assertEqual(r.stderr().count("readconfig:"), 2, "each refused file is reported once")
        self.assertNotIn("Перезагружаем конфигурационный файл", r.stderr())
        self.assertEqual(r.stop(), 0)

    @unittest.skipIf(resource is None or EMULATOR or WINDOWS, "needs a native address-space limit")
    def test_memory_running_out_is_an_error_not_an_abort(self):
        self.config(MANY_NODES)
        r = self.run_dravel("--check", memory=MEMORY_STARVED)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stdout, r"^fm\.yaml(:\d+)?: error: (yaml: )?out of memory.*\nfm\.yaml: 1 error, 0 warnings\n$")
        r = self.run_dravel(memory=MEMORY_STARVED)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"Не удалось загрузить fm\.yaml: (yaml: line \d+: )?out of memory")


if __name__ == "__main__":
    unittest.main()
