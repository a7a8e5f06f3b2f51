"""Fleet mode: three instances share one source directory through a
PostgreSQL ledger. Every file is delivered once, by copy and by exec, the work
is spread; an instance killed mid-run leaves its claims to the others after
the lease; a database that stops for a while pauses the fleet, which then
resumes by itself; a database unreachable at the start stops the start."""
import collections
import hashlib
import os
import re
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

from harness import BUILD_DIR, EMULATOR, WINDOWS, free_port, poll
import pg_fixture

# Under an emulator every command's fork costs a hundred times more; a fifth
# of the files still gives each instance hundreds of claims to race for.
FILES = 600 if EMULATOR else 3000
NAMES = ("a", "b", "c")
DEADLINE = 600  # 3,000 files, three instances and a database on two shared cores

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
metrics_listen: 127.0.0.1:{port}
state_file: "{url}"
instance_name: {name}
claim_lease: 3
scangroups:
  - enabled: true
    src_dirs: [{src}]
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: {dst}
        ifexists: replace
      2:
        masks: ['*']
        mode: exec
        dst_dir: {dst}
        exec: "echo {{FILE_NAME_FULL}} {name} >> {cmdlog}"
"""

class FleetTest(pg_fixture.FleetCase):
    def setUp(self):
        super().setUp()
        self.cmdlog = os.path.join(self.tmp, "cmd.log")
        self.instances = {}

    def sql(self, query):
        """The rows of `query` in this test's database; no rows while the
        instances have not created their tables yet (a slow start, as under
        an emulator, is still polled for)."""
        try:
            return self.server.sql(query, db=self.db)
        except subprocess.CalledProcessError as e:
            if re.search(rb'relation "dravel_\w+" does not exist', e.stderr or b""):
                return []
            raise

    def count(self, query):
        rows = self.sql(query)
        return int(rows[0][0]) if rows else 0

    def make_files(self, n=FILES):
        for i in range(n):
            with open(os.path.join(self.src, f"f{i:05d}.txt"), "w") as f:
                f.write(f"content {i}\n")
        # Every file settled before the instances look (min_age is 0, but a
        # fingerprint is reused only a second after the last change).
        past = time.time() - 10
        for name in os.listdir(self.src):
            os.utime(os.path.join(self.src, name), (past, past))

    def start_instance(self, name, env=None, config=CONFIG):
        port = self.ports.setdefault(name, free_port())
        r = self.start_instance_with(name, config.format(port=port, url=self.url, name=name, src=self.src,
                                                         dst=self.dst, cmdlog=self.cmdlog), env)
        self.instances[name] = r
        return r

    def start_fleet(self, env=None):
        for name in NAMES:
            self.start_instance(name, env)
        for r in self.instances.values():
            r.wait_ready(120)

    def command_lines(self):
        try:
            with open(self.cmdlog) as f:
                return [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def copies(self):
        """Copy deliveries per source name, from every instance's journal."""
        counts = collections.Counter()
        for name in NAMES:
            p = os.path.join(self.tmp, name, "work", "logs", "files.log")
            try:
                # The journal may end in the middle of a line being written.
                with open(p, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        if 'msg="Файл скопирован"' in line:
                            m = re.search(r'src=\S*?(f\d{5}\.txt)', line)
                            counts[m.group(1)] += 1
            except FileNotFoundError:
                pass
        return counts

    def delivered_rows(self):
        return self.count("SELECT count(*) FROM dravel_rules WHERE delivered_at_ns <> 0 AND failures = 0")

    def live_claims(self):
        return self.count("SELECT count(*) FROM dravel_rules WHERE holder IS NOT NULL")

    def wait_all_recorded(self, n=FILES):
        """Every file's two deliveries recorded and no claim left: nothing
        more can be delivered."""
        try:
            poll(lambda: self.delivered_rows() == 2 * n and self.live_claims() == 0, DEADLINE, interval=1,
                 what=f"{2 * n} deliveries recorded")
        except AssertionError as e:
            # The rows still owed or held say which file stuck where.
            left = self.sql("SELECT path, rule_key, hash, delivered_at_ns, failures, holder, lease_until,"
                            " claimed_at FROM dravel_rules WHERE NOT (delivered_at_ns <> 0 AND failures = 0)"
                            " OR holder IS NOT NULL ORDER BY path, rule_key LIMIT 20")
            raise AssertionError(f"{e}; {self.delivered_rows()} recorded, {self.live_claims()} claim(s) left;"
                                 f" rows left: {left}") from None

    def check_delivered(self, n=FILES, allowed_duplicates=frozenset()):
        """Each file delivered by copy and by exec; returns the duplicates,
        which must all be among `allowed_duplicates`."""
        names = [f"f{i:05d}.txt" for i in range(n)]
        self.assertEqual(sorted(os.listdir(self.dst)), names)
        runs = collections.Counter(line[0] for line in self.command_lines())
        copies = self.copies()
        self.assertEqual(set(runs), set(names))
        self.assertEqual(set(copies), set(names))
        dups = {f for f in names if runs[f] > 1 or copies[f] > 1}
        self.assertLessEqual(dups, set(allowed_duplicates),
                             f"handled twice without a claim left by a killed instance: {sorted(dups)}")
        return dups

    def metrics(self, name):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ports[name]}/metrics", timeout=10) as r:
            return r.read().decode()

    def assert_no_password(self):
        for name in NAMES:
            base = os.path.join(self.tmp, name)
            for root, _, files in os.walk(base):
                for f in files:
                    if f == "fm.yaml":
                        continue
                    with open(os.path.join(root, f), "rb") as fh:
                        self.assertNotIn(pg_fixture.PASSWORD.encode(), fh.read(), os.path.join(root, f))

    def test_three_instances_deliver_every_file_once_and_share_the_work(self):
        # The password from a password file this time, not from the URI.
        passfile = os.path.join(self.tmp, "pgpass")
        with open(passfile, "w") as f:
            f.write(f"127.0.0.1:{self.server.port}:{self.db}:dravel:{pg_fixture.PASSWORD}\n")
        os.chmod(passfile, 0o600)
        self.url = self.server.database_url(self.db, password=False)
        self.make_files()
        self.start_fleet(env={"PGPASSFILE": passfile})
        self.wait_all_recorded()
        self.check_delivered()
        per_instance = collections.Counter(line[1] for line in self.command_lines())
        for name in NAMES:
            self.assertGreater(per_instance[name], 0, f"instance {name} did no work: {per_instance}")
        print(f"\nexec runs per instance: {dict(per_instance)}", file=sys.stderr)

        # Each instance shows the fleet: three members, their deliveries today
        # and no claim left. An instance refreshes its view of the fleet on
        # its own beat, so each is polled until its view has caught up.
        def fleet_seen(instance):
            text = self.metrics(instance)
            m = re.search(r"^dravel_fleet_instances (\S+)$", text, re.M)
            delivered = sum(float(v) for v in re.findall(r'^dravel_fleet_deliveries_today\{instance="\w"\} (\S+)$',
                                                         text, re.M))
            claims = re.findall(r'^dravel_fleet_claims_held\{instance="(\w)"\} (\S+)$', text, re.M)
            return (m and float(m.group(1)) == 3 and delivered == 2 * FILES
                    and sorted(claims) == [(name, "0") for name in NAMES] and text)
        for instance in NAMES:
            text = poll(lambda: fleet_seen(instance), 60, interval=0.5, what=f"the fleet on {instance}'s /metrics")
            self.assertRegex(text, r"dravel_ledger_db_round_trips_total \d+")
        for r in self.instances.values():
            self.assertEqual(r.stop(), 0)

    def test_a_killed_instance_leaves_its_claims_to_the_others(self):
        self.make_files()
        self.start_fleet()
        poll(lambda: len(self.command_lines()) >= FILES // 5, DEADLINE, interval=0.2, what="a fifth delivered")
        victim = self.instances["b"]
        victim.proc.send_signal(signal.SIGKILL)
        victim.proc.wait()
        # What it was handling: its claims, as the database holds them now.
        claimed = {row[0].rsplit("/", 1)[-1] for row in self.sql("SELECT path FROM dravel_rules WHERE holder = 'b'")}
        self.wait_all_recorded()
        dups = self.check_delivered(allowed_duplicates=claimed)
        print(f"\nkilled with {len(claimed)} file(s) claimed; delivered twice: {len(dups)}", file=sys.stderr)
        for name in ("a", "c"):
            self.assertEqual(self.instances[name].stop(), 0)
        self.assert_no_password()

    def test_the_ledger_claim_cases_against_this_server(self):
        # The unit tests of the shared ledger that need a real server (the
        # fleet cases and the store contract over PostgreSQL), run
        # against this test's own database.
        unit = os.path.join(BUILD_DIR, "unit_tests.exe" if WINDOWS else "unit_tests")
        r = subprocess.run(EMULATOR + [unit, "--gtest_filter=PostgresLedgerFleetTest.*:LedgerContractTest/2.*"],
                           env=dict(os.environ, DRAVEL_TEST_PG=self.url), capture_output=True, text=True,
                           timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout[-4000:] + r.stderr[-2000:])
        self.assertNotIn("[  SKIPPED ]", r.stdout)
        self.assertRegex(r.stdout, r"\[  PASSED  \] [1-9]")

    def test_a_rule_claimed_by_a_dead_instance_is_taken_over_though_another_rule_delivered(self):
        # The state a killed instance leaves: one rule of the file delivered,
        # the other claimed (lease an hour long) with no outcome. The
        # survivor passes the claim by while it lasts and takes it over once
        # it ran out; an instance that restarts under the dead one's name
        # takes its own old claim over at once.
        cases = [
            # holder of the claim, the claimed rule, the survivor
            ("ghost", 2, "a"),
            ("ghost", 1, "a"),
            ("a", 2, "a"),
        ]
        debug = CONFIG.replace("loglevel: info", "loglevel: debug")
        for holder, claimed_rule, survivor in cases:
            with self.subTest(holder=holder, rule=claimed_rule):
                try:
                    self._take_over(holder, claimed_rule, survivor, debug)
                finally:
                    # A failed case leaves nothing running for the next one.
                    for r in self.runs:
                        r.kill()

    def _take_over(self, holder, claimed_rule, survivor, config):
        self.sql("DROP TABLE IF EXISTS dravel_files, dravel_rules, dravel_instances,"
                 " dravel_deliveries, dravel_schema")
        for d in (self.src, self.dst):
            for f in os.listdir(d) if os.path.isdir(d) else ():
                os.remove(os.path.join(d, f))
        if os.path.exists(self.cmdlog):
            os.remove(self.cmdlog)
        # A first start creates the schema.
        r = self.start_instance(survivor, config=config)
        r.wait_ready(120)
        self.assertEqual(r.stop(), 0)

        name = f"owed-{holder}-{claimed_rule}.txt"
        path = os.path.join(self.src, name)
        content = f"{holder} {claimed_rule}\n".encode()
        with open(path, "wb") as f:
            f.write(content)
        past = time.time() - 10
        os.utime(path, (past, past))
        digest = hashlib.md5(content).hexdigest()
        done_rule = 3 - claimed_rule
        self.sql(
            "INSERT INTO dravel_files(path, hash, handled, dev, ino, size, mtime_ns, ctime_ns,"
            f" taken_at_ns, grp) VALUES ('{path}', '{digest}', true, 0, 0, 0, 0, 0, 0, 0);"
            "INSERT INTO dravel_rules(path, rule_key, hash, delivered_at_ns, target, delivered_by)"
            f" VALUES ('{path}', {done_rule}, '{digest}', 1, 'elsewhere', '{holder}');"
            "INSERT INTO dravel_rules(path, rule_key, hash, holder, lease_until, claimed_at)"
            f" VALUES ('{path}', {claimed_rule}, '{digest}', '{holder}',"
            " now() + interval '1 hour', now() - interval '1 minute')")
        r = self.start_instance(survivor, config=config)
        r.wait_ready(120)
        if holder != survivor:
            # Passed by quietly, naming the holder, while the lease lasts.
            r.wait_for(r'msg="Пропускаем файл - обрабатывает другой экземпляр" holder=' + holder
                       + r' src=\S*' + re.escape(name), timeout=120, count=2)
            self.assertEqual(self.command_lines(), [])
            self.assertFalse(os.path.exists(os.path.join(self.dst, name)))
            self.sql(f"UPDATE dravel_rules SET lease_until = now() - interval '1 second'"
                     f" WHERE holder = '{holder}'")

        def taken_over():
            rows = self.sql("SELECT delivered_by, holder IS NULL FROM dravel_rules"
                            f" WHERE path = '{path}' AND rule_key = {claimed_rule}"
                            " AND delivered_at_ns > 1 AND failures = 0")
            return rows == [[survivor, "t"]]
        poll(taken_over, 120, interval=0.2, what=f"rule {claimed_rule} taken over")
        # Two later passes find both rules done.
        done = r'msg="Пропускаем файл - уже перенесен \S*' + re.escape(name)
        r.wait_for(done, timeout=120, count=len(re.findall(done, r.stderr())) + 4)
        runs = [line for line in self.command_lines() if line[0].endswith(name)]
        copied = os.path.exists(os.path.join(self.dst, name))
        # Only the claimed rule ran, once; the delivered one not again.
        self.assertEqual(len(runs), 1 if claimed_rule == 2 else 0, runs)
        self.assertEqual(copied, claimed_rule == 1)
        self.assertEqual(r.stop(), 0)

    def test_an_outcome_never_overwrites_the_claim_of_the_instance_that_took_over(self):
        # The instance's lease ran out while its command ran and another
        # instance took the claim over: what the first one finishes is not
        # written over the live claim. Once that claim runs out as well, the
        # file is handled again (at-least-once) and recorded.
        gate = os.path.join(self.tmp, "gate")
        config = CONFIG.split("      1:\n")[0] + (
            "      1:\n"
            "        masks: ['*']\n"
            "        mode: exec\n"
            "        dst_dir: {dst}\n"
            f"        exec: \"while [ ! -e {gate} ]; do sleep 0.1; done; echo {{{{FILE_NAME_FULL}}}} {{name}} >> {{cmdlog}}\"\n")
        with open(os.path.join(self.src, "slow.txt"), "w") as f:
            f.write("slow\n")
        past = time.time() - 10
        os.utime(os.path.join(self.src, "slow.txt"), (past, past))
        r = self.start_instance("a", config=config)
        r.wait_ready(120)
        poll(lambda: self.sql("SELECT holder FROM dravel_rules") == [["a"]], 120, interval=0.2,
             what="the claim of instance a")
        self.sql("UPDATE dravel_rules SET holder = 'ghost', lease_until = now() + interval '1 hour'")
        with open(gate, "w"):
            pass
        r.wait_for(r"rule 1 of \S*slow\.txt: the outcome is not recorded", timeout=120)
        self.assertEqual(self.sql("SELECT holder, delivered_at_ns, failures FROM dravel_rules"),
                         [["ghost", "0", "0"]])
        self.assertEqual(len(self.command_lines()), 1)
        self.sql("UPDATE dravel_rules SET lease_until = now() - interval '1 second'")
        poll(lambda: self.sql("SELECT holder IS NULL, delivered_at_ns <> 0, delivered_by FROM dravel_rules")
             == [["t", "t", "a"]], 120, interval=0.2, what="the file handled again and recorded")
        self.assertEqual([line[1] for line in self.command_lines()], ["a", "a"])
        self.assertEqual(r.stop(), 0)

    def test_a_rule_left_unclaimed_by_an_outage_stays_owed_though_another_rule_delivered(self):
        # Rule 1 runs while the database goes away; rule 2 then cannot be
        # claimed. The record of rule 1's delivery must not make rule 2 look
        # done: once the database is back, rule 2 is handled.
        gate = os.path.join(self.tmp, "gate")
        config = CONFIG.replace("loglevel: info", "loglevel: debug").split("      1:\n")[0] + (
            "      1:\n"
            "        masks: ['*']\n"
            "        mode: exec\n"
            "        dst_dir: {dst}\n"
            f"        exec: \"while [ ! -e {gate} ]; do sleep 0.1; done; echo {{{{FILE_NAME_FULL}}}} 1 >> {{cmdlog}}\"\n"
            "      2:\n"
            "        masks: ['*']\n"
            "        mode: exec\n"
            "        dst_dir: {dst}\n"
            "        exec: \"echo {{FILE_NAME_FULL}} 2 >> {cmdlog}\"\n")
        with open(os.path.join(self.src, "cut.txt"), "w") as f:
            f.write("cut\n")
        past = time.time() - 10
        os.utime(os.path.join(self.src, "cut.txt"), (past, past))
        r = self.start_instance("a", config=config)
        r.wait_ready(120)
        poll(lambda: self.sql("SELECT rule_key, holder FROM dravel_rules") == [["1", "a"]], 120,
             interval=0.2, what="rule 1 claimed")
        self.server.halt()
        try:
            with open(gate, "w"):
                pass
            r.wait_for(r'msg="Пропускаем файл - журнал доставок недоступен \S*cut\.txt"', timeout=120)
        finally:
            self.server.resume()
        poll(lambda: sorted(line[1] for line in self.command_lines()) == ["1", "2"], 120, interval=0.2,
             what="rule 2 handled after the outage")
        poll(lambda: self.sql("SELECT rule_key, delivered_at_ns <> 0, holder IS NULL FROM dravel_rules"
                              " ORDER BY rule_key") == [["1", "t", "t"], ["2", "t", "t"]],
             120, interval=0.2, what="both rules recorded")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(sorted(line[1] for line in self.command_lines()), ["1", "2"])

    def test_a_database_stopped_for_ten_seconds_loses_and_repeats_nothing(self):
        self.make_files()
        self.start_fleet()
        poll(lambda: len(self.command_lines()) >= FILES // 5, DEADLINE, interval=0.2, what="a fifth delivered")
        self.server.halt()
        try:
            at_halt = len(self.command_lines())
            time.sleep(10)  # the outage itself, not a wait for a result
            # Work in flight finishes; nothing new starts without a claim.
            during = len(self.command_lines())
            self.assertLessEqual(during - at_halt, 3 * 2 * 2, "deliveries went on without the database")
        finally:
            self.server.resume()
        self.wait_all_recorded()
        self.check_delivered()
        for name, r in self.instances.items():
            self.assertIn("the database is unreachable", r.stderr(), name)
            self.assertIn("the database is reachable again", r.stderr(), name)
            self.assertEqual(r.stop(), 0)

    def test_an_unreachable_database_stops_the_start(self):
        port = free_port()
        url = f"postgresql://dravel:{pg_fixture.PASSWORD}@127.0.0.1:{port}/nowhere?connect_timeout=2"
        self.config(CONFIG.format(port=free_port(), url=url, name="a", src=self.src, dst=self.dst,
                                  cmdlog=self.cmdlog))
        r = self.start()
        self.assertNotEqual(r.wait_exit(60), 0)
        err = r.stderr()
        self.assertIn(f"postgresql://dravel@127.0.0.1:{port}/nowhere", err)
        self.assertNotIn(pg_fixture.PASSWORD, err)


if __name__ == "__main__":
    unittest.main()
