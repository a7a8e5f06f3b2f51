"""Commands of exec rules under a time limit, and at the service's stop."""
import os
import time
import unittest

from harness import DravelTestCase, poll, skip_on_windows

HEAD = """\
max_scan_threads: 1
max_copy_threads: {workers}
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
"""

# Records its pid, then becomes `sleep 30`; with "ignore" it ignores SIGTERM,
# and so does the sleep it becomes.
SLOW_SCRIPT = """\
#!/bin/sh
[ "$1" = ignore ] && trap '' TERM
echo $$ >> "$2"
exec sleep 30
"""


# Records its start, sleeps as long as the file $3 says (in a child of the
# shell, so that only the group reaches it), then records its end.
RUN_SCRIPT = """\
#!/bin/sh
echo "start $1" >> "$2"
sleep "$(cat "$3")"
echo "done $1" >> "$2"
"""


def marked_processes(marker):
    """Pids of the processes whose environment holds `marker`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or not alive(int(name)):
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(name))
        except OSError:
            continue
    return found


def alive(pid):
    """Running, not a zombie left for a parent that does not reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        # Gone, also between the open and the read.
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class ExecTimeoutTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.write("slow.sh", SLOW_SCRIPT, mode=0o755)
        self.pids = self.path("pids")

    def recorded_pids(self, n):
        def read():
            try:
                with open(self.pids) as f:
                    pids = [int(x) for x in f.read().split()]
            except FileNotFoundError:
                return None
            return pids if len(pids) >= n else None

        return poll(read, what=f"{n} command(s) started")

    def start_three_sleeping_jobs(self, marker, env):
        """Three *.job files whose commands (run.sh) note their start in
        runs and sleep for the seconds in sleepfor (30); returns the names
        and the run once every command and its sleep has started."""
        names = ["a.job", "b.job", "c.job"]
        for n in names:
            self.write(f"in/{n}", n)
        self.write("run.sh", RUN_SCRIPT, mode=0o755)
        self.write("sleepfor", "30")
        runs = self.path("runs")
        self.config(HEAD.format(workers=3) + f"""\
      1:
        masks: ['*.job']
        mode: exec
        dst_dir: out
        exec: "{self.path('run.sh')} {{FILE_NAME_FULL}} {runs} {self.path('sleepfor')}"
""")
        r = self.start(env=env)
        poll(lambda: os.path.exists(runs) and self.read("runs").count("start") == 3,
             what="three commands started")
        poll(lambda: len(marked_processes(marker)) >= 1 + 2 * 3, what="the commands' sleeps started")
        return names, r

    def test_limit_ends_the_command_and_frees_the_worker(self):
        self.write("in/slow.job", "x")
        self.write("in/fast.txt", "y")
        # One worker: while it waits for the slow command nothing else moves.
        self.config(HEAD.format(workers=1) + f"""\
      1:
        masks: ['*.job']
        mode: exec
        dst_dir: out
        exec: "{self.path('slow.sh')} plain {self.pids} {{FILE_NAME_FULL}}"
        exec_timeout: 1
      2:
        masks: ['*.txt']
        mode: copy
        dst_dir: out
""")
        started = time.monotonic()
        r = self.start()
        r.wait_for(r"timeout after 1 s")
        # The worker is free again long before the command's 30 s are over.
        poll(lambda: os.path.exists(self.path("out", "fast.txt")), timeout=20,
             what="the other file copied")
        self.assertLess(time.monotonic() - started, 25)
        # Not marked handled: a later pass tries it again.
        r.wait_for(r"timeout after 1 s", count=2)
        first = self.recorded_pids(2)[0]
        self.assertFalse(alive(first), "the timed-out command is still running")
        self.assertEqual(r.stop(), 0)
        err = r.stderr()
        self.assertIn("Ошибка выполнения команды " + self.path("in", "slow.job"), err)
        self.assertNotIn("Файл обработан командой", err)
        for pid in self.recorded_pids(2):
            self.assertFalse(alive(pid), f"command {pid} outlived the service")

    def test_stop_ends_running_commands(self):
        self.write("in/a.term", "x")
        self.write("in/b.ignore", "y")
        self.config(HEAD.format(workers=2) + f"""\
      1:
        masks: ['*.term']
        mode: exec
        dst_dir: out
        exec: "{self.path('slow.sh')} plain {self.pids}"
      2:
        masks: ['*.ignore']
        mode: exec
        dst_dir: out
        exec: "{self.path('slow.sh')} ignore {self.pids}"
""")
        r = self.start()
        pids = self.recorded_pids(2)
        r.wait_ready()
        started = time.monotonic()
        self.assertEqual(r.stop(), 0)
        # SIGTERM ends one at once; the other holds out until SIGKILL, 5 s on.
        self.assertLess(time.monotonic() - started, 20)
        for pid in pids:
            self.assertFalse(alive(pid), f"command {pid} outlived the service")

    @skip_on_windows("finds the commands through /proc; Windows ends them with their job object")
    def test_commands_die_with_a_killed_service(self):
        # Every command inherits the service's environment: the marker finds
        # the shells and the sleeps they started.
        marker = f"DRAVEL_E2E_MARK={os.getpid()}-{id(self)}-{time.monotonic_ns()}"
        env = {"DRAVEL_E2E_MARK": marker.split("=", 1)[1]}
        names, r = self.start_three_sleeping_jobs(marker, env)
        r.kill()
        poll(lambda: not marked_processes(marker), timeout=6,
             what="no command left after the service was killed")
        self.write("sleepfor", "1")
        r = self.start(env=env)
        poll(lambda: self.read("runs").count("done") == 3, what="each command run again")
        r.wait_for(r"Сканируем каталог", count=3)
        self.assertEqual(r.stop(), 0)
        lines = self.read("runs").splitlines()
        for n in names:
            # The killed run, then one run to its end; a run left over from
            # the killed service would have started or ended a third time.
            self.assertEqual(lines.count(f"start {n}"), 2, lines)
            self.assertEqual(lines.count(f"done {n}"), 1, lines)
        self.assertEqual(marked_processes(marker), [])

    @skip_on_windows("finds the commands through /proc; Windows ends them with their job object")
    def test_a_restart_ends_commands_left_running_before_running_them_again(self):
        # The test binary lets commands outlive the killed service, as they
        # would where its own safeguards cannot act (the watchdog killed too):
        # the restart finds their process groups in the ledger.
        marker = f"{os.getpid()}-{id(self)}-{time.monotonic_ns()}"
        env = {"DRAVEL_E2E_MARK": marker, "DRAVEL_TEST_ORPHAN_COMMANDS": "1"}
        names, r = self.start_three_sleeping_jobs(marker, env)
        for n in names:
            poll(lambda n=n: "process group" in self.dravel("explain", f"in/{n}").stdout,
                 what=f"the process group of {n}'s command in the ledger")
        r.kill()
        time.sleep(1)
        orphans = marked_processes(marker)
        self.assertGreaterEqual(len(orphans), 2 * 3, "the commands outlived the killed service")
        self.write("sleepfor", "1")
        r = self.start(env=env)
        poll(lambda: self.read("runs").count("done") == 3, what="each command run again")
        r.wait_for(r"ещё выполняется и завершается", count=3)
        self.assertEqual(r.stop(), 0)
        for pid in orphans:
            self.assertFalse(alive(pid), f"command {pid} of the killed service still runs")
        lines = self.read("runs").splitlines()
        for n in names:
            self.assertEqual(lines.count(f"start {n}"), 2, lines)
            self.assertEqual(lines.count(f"done {n}"), 1, lines)
        self.assertEqual(marked_processes(marker), [])


if __name__ == "__main__":
    unittest.main()
