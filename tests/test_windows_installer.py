"""The Windows installer under Wine: its tables, a silent install into a
Wine prefix of the test's own, the service started, reloaded and stopped
through the Service Control Manager, a file delivered from the configured
inbox, and an uninstall that keeps the configuration."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import poll

MSI = os.path.join(harness.BUILD_DIR, "package", "dravel.msi")
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\dravel"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application\dravel"
# Restart after 5 s twice, then nothing; the count starts again after a day.
FAILURE_ACTIONS = "8051010000000000000000000300000014000000010000008813000001000000881300000000000000000000"
# msidbComponentAttributesPermanent | msidbComponentAttributesNeverOverwrite
KEPT = 0x10 | 0x80


def msi_table(name):
    """The rows of one of the installer's tables, as lists of columns."""
    out = subprocess.run(["msiinfo", "export", MSI, name], check=True, capture_output=True,
                         text=True).stdout
    # Column names, types, then the table's name line come first.
    return [line.split("\t") for line in out.splitlines()[3:]]


@unittest.skipUnless(harness.WINDOWS, "the Windows build's installer")
class InstallerTablesTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(MSI), f"{MSI} not built (wixl and msibuild are needed)")

    def test_tables(self):
        tables = subprocess.run(["msiinfo", "tables", MSI], check=True, capture_output=True,
                                text=True).stdout.split()
        for t in ["File", "Component", "ServiceInstall", "ServiceControl", "Registry", "Upgrade",
                  "InstallExecuteSequence"]:
            self.assertIn(t, tables)
        files = {row[0]: row for row in msi_table("File")}
        self.assertEqual(set(files), {"dravel.exe", "fm.yaml", "stat.tmpl"})
        # The program is the stripped one: its debug information stays out.
        stripped = os.path.getsize(os.path.join(harness.BUILD_DIR, "package", "dravel.exe"))
        self.assertEqual(int(files["dravel.exe"][3]), stripped)
        self.assertLess(stripped, os.path.getsize(harness.DRAVEL_BIN) / 4)
        components = {row[0]: row for row in msi_table("Component")}
        for kept in ["Configuration", "Template"]:
            self.assertEqual(int(components[kept][3]) & KEPT, KEPT, kept)
        self.assertEqual(int(components["Program"][3]) & KEPT, 0)
        service = msi_table("ServiceInstall")[0]
        self.assertEqual(service[1], "dravel")
        self.assertEqual(service[8], r"NT SERVICE\dravel")
        self.assertEqual(service[9], "", "a virtual account has no password")
        # A newer version takes an older one's place.
        upgrade_code = {row[0]: row[1] for row in msi_table("Property")}["UpgradeCode"]
        self.assertIn(upgrade_code, [row[0] for row in msi_table("Upgrade")])
        self.assertIn("RemoveExistingProducts", [row[0] for row in msi_table("InstallExecuteSequence")])


@unittest.skipUnless(harness.WINDOWS, "the Windows build's installer, tried under Wine")
class WindowsInstallerTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(MSI), f"{MSI} not built (wixl and msibuild are needed)")
        self.tmp = tempfile.mkdtemp(prefix="dravel-msi-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.tmp, "wineprefix"),
                        WINEDEBUG="-all")
        self.wine = harness.EMULATOR
        self.wineserver = os.path.join(os.path.dirname(self.wine[0]), "wineserver")
        subprocess.run(self.wine + ["wineboot", "--init"], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        # The session that made the prefix answers no service query, and
        # may linger: it is ended, and the next one, started on the
        # finished prefix, does answer.
        subprocess.run([self.wineserver, "-k"], env=self.env, check=False, timeout=120)
        subprocess.run([self.wineserver, "-w"], env=self.env, check=False, timeout=120)
        # Wine ends its services once no program of the prefix runs, and
        # starts the automatic ones again with the next: a command prompt
        # waiting on its input keeps one session for the whole test.
        keeper_log = open(os.path.join(self.tmp, "keeper.log"), "wb")
        self.addCleanup(keeper_log.close)
        self.keeper = subprocess.Popen(self.wine + ["cmd.exe"], env=self.env,
                                       stdin=subprocess.PIPE, stdout=keeper_log,
                                       stderr=subprocess.STDOUT)
        self.addCleanup(self._end_prefix)
        self.drive_c = os.path.join(self.env["WINEPREFIX"], "drive_c")
        self.data = os.path.join(self.drive_c, "ProgramData", "dravel")

    def _end_prefix(self):
        self.keeper.stdin.close()
        try:
            self.keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.keeper.kill()
            self.keeper.wait()
        # This prefix's server and services, which the test started.
        subprocess.run([self.wineserver, "-k"], env=self.env, check=False)

    def run_wine(self, *args, check=True):
        # Output into files, not pipes: a service or server a command starts
        # inherits them and would hold a pipe open after the command ends.
        with tempfile.TemporaryFile(dir=self.tmp) as out:
            r = subprocess.run(self.wine + list(args), env=self.env, stdout=out,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
            out.seek(0)
            r.stdout = out.read().decode("utf-8", errors="replace")
        if check:
            self.assertEqual(r.returncode, 0, f"{args}: {r.stdout}")
        return r

    def service_state(self):
        out = self.run_wine("sc", "query", "dravel", check=False).stdout
        m = re.search(r"STATE\s+:\s+\d+\s+(\w+)", out)
        return m.group(1) if m else out

    def registry(self, key):
        return self.run_wine("reg", "query", key).stdout

    def test_install_service_deliver_uninstall(self):
        self.run_wine("msiexec", "/i", harness.native_path(MSI), "/qn")
        program = os.path.join(self.drive_c, "Program Files", "dravel", "dravel.exe")
        self.assertTrue(os.path.exists(program))
        self.assertTrue(os.path.exists(os.path.join(self.data, "stat.tmpl")))

        key = self.registry(SERVICE_KEY)
        self.assertRegex(key, r'ImagePath\s+REG_\w+\s+"?C:\\Program Files\\dravel\\dravel\.exe"? service run '
                              r'--workdir "C:\\ProgramData\\dravel" --config fm\.yaml')
        self.assertRegex(key, r"ObjectName\s+REG_SZ\s+NT SERVICE\\dravel")
        self.assertRegex(key, r"Start\s+REG_DWORD\s+0x2\b")  # automatic
        self.assertRegex(key, r"FailureActions\s+REG_BINARY\s+" + FAILURE_ACTIONS)
        self.assertRegex(key, r"FailureActionsOnNonCrashFailures\s+REG_DWORD\s+0x1\b")
        self.assertRegex(self.registry(EVENT_SOURCE_KEY),
                         r"EventMessageFile\s+REG_\w+\s+C:\\Program Files\\dravel\\dravel\.exe")

        # Wine's manager may still be busy with the install's changes (its
        # start-up lock): asked again until it answers.
        poll(lambda: self.service_state() == "STOPPED", what="the service known, stopped")
        poll(lambda: self.run_wine("sc", "start", "dravel", check=False).returncode == 0
             or self.service_state() in ("START_PENDING", "RUNNING"), what="sc start dravel")
        poll(lambda: self.service_state() == "RUNNING", what="the service running")

        inbox = os.path.join(self.data, "inbox")
        poll(lambda: os.path.isdir(inbox), what="the inbox created")
        with open(os.path.join(inbox, "hello.txt"), "w") as f:
            f.write("from the inbox\n")
        delivered = os.path.join(self.data, "outbox", "hello.txt")

        def arrived():
            if not os.path.exists(delivered):
                return False
            with open(delivered) as f:
                return f.read() == "from the inbox\n"
        poll(arrived, what="hello.txt delivered to the outbox")

        # A reload asked from another process reaches the service.
        self.run_wine(program, "--workdir", r"C:\ProgramData\dravel", "reload")
        main_log = os.path.join(self.data, "dravel.log")

        def logged(pattern):
            with open(main_log, encoding="utf-8", errors="replace") as f:
                return re.search(pattern, f.read())
        poll(lambda: logged(r'msg="SIGHUP: reloading fm\.yaml"'), what="the reload")

        self.run_wine("sc", "stop", "dravel", check=False)
        poll(lambda: self.service_state() == "STOPPED", what="the service stopped")
        self.assertTrue(logged(r'level=error msg="CTRL-C: '), "the orderly stop")

        self.run_wine("msiexec", "/x", harness.native_path(MSI), "/qn")
        self.assertFalse(os.path.exists(program))
        self.assertNotEqual(self.run_wine("reg", "query", SERVICE_KEY, check=False).returncode, 0)
        self.assertNotIn("SERVICE_NAME: dravel", self.run_wine("sc", "query", "dravel", check=False).stdout)
        # The configuration is the operator's: it stays, as it was.
        with open(os.path.join(self.data, "fm.yaml")) as f:
            with open(os.path.join(harness.SOURCE_DIR, "packaging", "windows", "fm.yaml")) as g:
                self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main()
