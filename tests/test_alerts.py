"""Alerts: a rule that keeps failing, a group whose expected file did not
come, fired once to real receivers (a webhook and a mailbox over STARTTLS
with a login) and resolved when the condition clears; a receiver that is
down gets the alert late and once, and files keep flowing meanwhile;
/healthz answers 503 while a critical alert fires."""
import datetime
import email
import email.policy
import http.client
import http.server
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
import unittest

from harness import DEADLINE, DRAVEL_BIN, EMULATOR, DravelTestCase, free_port, poll

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword
except ImportError:
    # The Debian package installs for the system's interpreter; the tests may
    # run under another one of the same major version.
    sys.path.append("/usr/lib/python3/dist-packages")
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

TOKEN = "tok-9f2c41d7"
PASSWORD = "pw-3b8e0a55"

# A group whose only rule runs a command that fails while the flag file
# exists, and a group that copies every file it finds.
CONFIG = """\
max_scan_threads: 2
max_copy_threads: 2
rescaninterval: 1
retry_max_interval: 1
loglevel: info
log_max_backups: 5
instance_name: box1
metrics_listen: 127.0.0.1:{metrics}
alerts:
  repeat_minutes: 60
  rule_failed:
    after_failures: 2
    severity: {severity}
  receivers:
{receivers}
scangroups:
  - enabled: true
    src_dirs: [in]
    create_src: true
    rules:
      1:
        masks: ['*']
        mode: exec
        exec: "test ! -e {flag}"
  - enabled: true
    src_dirs: [flow]
    create_src: true
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: flowed
        ifexists: replace
"""

WEBHOOK = """\
    - name: hook
      webhook: http://127.0.0.1:{port}/hooks/secret-path
      token_file: {token_file}
"""


class Webhook:
    """An HTTP server that records every POST: its path, headers and JSON body."""

    def __init__(self, port):
        self.posts = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.posts.append((self.path, dict(self.headers), json.loads(body)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def alerts(self):
        """Every alert of every POST, in order."""
        with self.lock:
            return [a for _, _, doc in self.posts for a in doc["alerts"]]

    def of(self, prefix, status):
        return [a for a in self.alerts() if a["id"].startswith(prefix) and a["status"] == status]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def sending_available():
    """False for a build without libcurl, whose --help says so."""
    help_text = subprocess.run(EMULATOR + [DRAVEL_BIN, "--help"], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=DEADLINE).stdout
    return "not available in this build" not in " ".join(help_text.split())


@unittest.skipUnless(sending_available(), "this build sends no alerts (built without libcurl)")
class AlertsTestCase(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.metrics = free_port()
        self.flag = self.write("failing", "yes")
        self.token_file = self.write("secrets/token", TOKEN + "\n")

    def webhook(self, port):
        hook = Webhook(port)
        self.addCleanup(hook.close)
        return hook

    def configure(self, receivers, severity="warning", extra=""):
        self.config(CONFIG.format(metrics=self.metrics, severity=severity, receivers=receivers,
                                  flag=self.flag) + extra)

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.metrics, timeout=30)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        except OSError:
            return 0, ""
        finally:
            c.close()

    def metric(self, sample):
        m = re.search(rf"(?m)^{re.escape(sample)} (\S+)$", self.get("/metrics")[1])
        return float(m.group(1)) if m else None

    def check(self):
        return subprocess.run(EMULATOR + [DRAVEL_BIN, "--check"], cwd=self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=DEADLINE)


class WebhookTest(AlertsTestCase):
    def test_a_failing_rule_fires_once_resolves_and_holds_healthz_while_critical(self):
        port = free_port()
        hook = self.webhook(port)
        self.configure(WEBHOOK.format(port=port, token_file=self.token_file), severity="critical")
        check = self.check()
        self.assertRegex(check.stdout, r"(?m)^fm.yaml:\d+: warning: webhook is http://: alerts \(and the "
                                       r"token\) travel unencrypted$")
        self.assertTrue(check.stdout.endswith("fm.yaml: 0 errors, 1 warning\n"), check.stdout)
        self.write("in/report.csv", "a,b\n")
        r = self.start()
        fired = poll(lambda: hook.of("rule:0:1", "firing"), timeout=60, what="the alert at the webhook")
        a = fired[0]
        self.assertEqual(a["severity"], "critical")
        self.assertRegex(a["summary"], r"^rule 1 \(exec\) of group 0 \(in\) has failed \d+ times in a row since ")
        self.assertIn("last error: ", a["detail"])
        self.assertFalse(a["repeat"])
        path, headers, doc = hook.posts[0]
        self.assertEqual(path, "/hooks/secret-path")
        self.assertEqual(headers["Authorization"], f"Bearer {TOKEN}")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(doc["source"], "dravel")
        self.assertEqual(doc["instance"], "box1")
        status, body = poll(lambda: (lambda s: s if s[0] == 503 else None)(self.get("/healthz")),
                            what="/healthz 503")
        self.assertIn("alert: rule 1 (exec) of group 0 (in) has failed", body)
        self.assertEqual(self.metric('dravel_alerts_firing{severity="critical"}'), 1)
        poll(lambda: self.metric('dravel_alert_deliveries_total{receiver="hook",result="ok"}') >= 1,
             what="the delivery counted")

        os.remove(self.flag)
        poll(lambda: hook.of("rule:0:1", "resolved"), timeout=60, what="the resolved message")
        poll(lambda: self.get("/healthz")[0] == 200, what="/healthz 200 again")
        self.assertEqual(self.metric('dravel_alerts_firing{severity="critical"}'), 0)
        self.assertEqual(len(hook.of("rule:0:1", "firing")), 1, hook.alerts())
        self.assertEqual(len(hook.of("rule:0:1", "resolved")), 1, hook.alerts())
        log = r.stderr()
        self.assertRegex(log, r"level=error msg=\"alert \[rule:0:1\] critical: rule 1 \(exec\)")
        self.assertIn("alert resolved [rule:0:1]", log)
        # Neither the token nor the webhook's path reaches the log.
        self.assertNotIn(TOKEN, log)
        self.assertNotIn("secret-path", log)
        self.assertEqual(r.stop(), 0)

    def test_a_receiver_that_is_down_gets_the_alert_once_late_while_files_keep_flowing(self):
        port = free_port()
        self.configure(WEBHOOK.format(port=port, token_file=self.token_file))
        self.write("in/report.csv", "a,b\n")
        r = self.start()
        r.wait_for(r"alert receiver hook: .*; 1 message kept, next try in \d+ s", timeout=60)
        # The receiver is down: files of the other group are delivered all the same.
        for i in range(5):
            self.write(f"flow/f{i}.txt", str(i))
        poll(lambda: all(os.path.exists(self.path("flowed", f"f{i}.txt")) for i in range(5)),
             what="files delivered while the receiver is down")
        self.assertEqual(self.metric('dravel_alert_deliveries_total{receiver="hook",result="ok"}'), 0)
        self.assertGreaterEqual(self.metric('dravel_alert_deliveries_total{receiver="hook",result="failed"}'), 1)
        hook = self.webhook(port)
        poll(lambda: hook.of("rule:0:1", "firing"), timeout=120, what="the late alert")
        # Delivered, no further attempt is owed: the next ones would only
        # resolve it.
        poll(lambda: self.metric('dravel_alert_deliveries_total{receiver="hook",result="ok"}') == 1,
             what="one delivery")
        self.assertEqual(len(hook.of("rule:0:1", "firing")), 1, hook.alerts())
        self.assertEqual(r.stop(), 0)

    def test_a_receiver_added_by_a_reload_gets_the_alert(self):
        port = free_port()
        hook = self.webhook(port)
        # No receiver at first: the alert goes to the log only.
        self.configure("    []\n")
        self.write("in/report.csv", "a,b\n")
        r = self.start()
        r.wait_for(r"level=warning msg=\"alert \[rule:0:1\]: rule 1 \(exec\)", timeout=60)
        self.configure(WEBHOOK.format(port=port, token_file=self.token_file))
        r.wait_for("Перезагружаем конфигурационный файл")
        # The alert fired already; the new receiver hears of it when it resolves.
        os.remove(self.flag)
        resolved = poll(lambda: hook.of("rule:0:1", "resolved"), timeout=60, what="the resolved message")
        self.assertEqual(resolved[0]["severity"], "warning")
        self.assertEqual(r.stop(), 0)


class MailTest(AlertsTestCase):
    def smtp_server(self):
        """An SMTP server on 127.0.0.1 that requires STARTTLS and a login,
        with a self-signed certificate; returns its port, the certificate
        and the list the messages land in."""
        cert, key = self.path("smtp.crt"), self.path("smtp.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        received = []

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                received.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content,
                                 session.authenticated, session.ssl is not None))
                return "250 OK"

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"dravel"
                  and auth_data.password == PASSWORD.encode())
            return AuthResult(success=ok)

        port = free_port()
        controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=ctx,
                                require_starttls=True, auth_required=True, auth_require_tls=True,
                                authenticator=authenticator)
        controller.start()
        self.addCleanup(controller.stop)
        return port, cert, received

    def test_the_alert_arrives_by_mail_over_starttls_with_a_login(self):
        port, cert, received = self.smtp_server()
        password_file = self.write("secrets/smtp", PASSWORD + "\n")
        self.configure(f"""\
    - name: mail
      smtp: smtp://127.0.0.1:{port}
      from: dravel@example.org
      to: [ops@example.org, oncall@example.org]
      login: dravel
      password_file: {password_file}
      ca_file: {cert}
""")
        check = self.check()
        self.assertEqual(check.stdout, "fm.yaml: 0 errors, 0 warnings\n", check.stdout + check.stderr)
        self.write("in/report.csv", "a,b\n")
        r = self.start()
        poll(lambda: received, timeout=60, what="the mail")
        mail_from, rcpt, content, authenticated, tls = received[0]
        self.assertEqual(mail_from, "dravel@example.org")
        self.assertEqual(rcpt, ["ops@example.org", "oncall@example.org"])
        self.assertTrue(authenticated)
        self.assertTrue(tls)
        msg = email.message_from_bytes(content, policy=email.policy.default)
        self.assertRegex(msg["Subject"],
                         r"^\[dravel box1\] FIRING \(warning\): rule 1 \(exec\) of group 0 \(in\) has failed "
                         r"\d+ times in a row since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(msg["From"], "dravel@example.org")
        self.assertEqual(msg["To"], "ops@example.org, oncall@example.org")
        body = msg.get_content()
        self.assertRegex(body, r"(?m)^FIRING \(warning\): rule 1 \(exec\) of group 0 \(in\) has failed")
        self.assertRegex(body, r"(?m)^  last error: ")
        self.assertRegex(body, r"(?m)^  id rule:0:1\r?$")

        os.remove(self.flag)
        poll(lambda: len(received) >= 2, timeout=60, what="the resolved mail")
        msg = email.message_from_bytes(received[1][2], policy=email.policy.default)
        self.assertRegex(msg["Subject"], r"^\[dravel box1\] RESOLVED: rule 1 \(exec\) of group 0")
        self.assertNotIn(PASSWORD, r.stderr())
        self.assertEqual(r.stop(), 0)

    def test_a_mail_server_without_starttls_is_refused(self):
        received = []

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope.content)
                return "250 OK"

        port = free_port()
        controller = Controller(Handler(), hostname="127.0.0.1", port=port)
        controller.start()
        self.addCleanup(controller.stop)
        self.configure(f"""\
    - name: mail
      smtp: smtp://127.0.0.1:{port}
      from: dravel@example.org
      to: ops@example.org
""")
        self.write("in/report.csv", "a,b\n")
        r = self.start()
        r.wait_for(rf"alert receiver mail: smtp://127.0.0.1:{port}: .*; 1 message kept, next try in", timeout=60)
        self.assertGreaterEqual(self.metric('dravel_alert_deliveries_total{receiver="mail",result="failed"}'), 1)
        self.assertIn("STARTTLS", r.stderr())
        self.assertEqual(received, [], "nothing is sent in clear")
        self.assertEqual(r.stop(), 0)


class ExpectTest(AlertsTestCase):
    def set_clock(self, clock_file, moment):
        """Moves the service's alert clock to `moment` (UTC)."""
        offset = moment.timestamp() - time.time()
        with open(clock_file + ".new", "w") as f:
            f.write(f"{offset:.3f}\n")
        os.replace(clock_file + ".new", clock_file)

    def test_a_window_closing_short_fires_once_and_resolves_when_the_file_comes(self):
        port = free_port()
        hook = self.webhook(port)
        os.remove(self.flag)  # the command group stays quiet here
        self.configure(WEBHOOK.format(port=port, token_file=self.token_file), extra="""\
  - enabled: true
    src_dirs: [partner]
    create_src: true
    expect:
      - files: 1
        masks: ['*.csv']
        from: "06:00"
        until: "09:00"
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: received
        ifexists: replace
""")
        clock = self.path("alert-clock")
        day = datetime.datetime.now(datetime.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
        self.set_clock(clock, day.replace(hour=5, minute=59))
        r = self.start(env={"DRAVEL_TEST_ALERT_CLOCK_FILE": clock, "TZ": "UTC"})
        r.wait_ready()
        self.set_clock(clock, day.replace(hour=7))
        # A file the masks do not name arrives within the window: it does not count.
        self.write("partner/notes.txt", "n")
        poll(lambda: os.path.exists(self.path("received", "notes.txt")), what="notes.txt delivered")
        self.set_clock(clock, day.replace(hour=9, second=30))
        fired = poll(lambda: hook.of("expect:2:0", "firing"), timeout=60, what="the expect alert")
        self.assertEqual(fired[0]["summary"],
                         f"group 2 (partner) expected at least 1 file matching *.csv between "
                         f"{day:%Y-%m-%d} 06:00:00 and {day:%Y-%m-%d} 09:00:00; 0 arrived")
        self.write("partner/late.csv", "x")
        poll(lambda: hook.of("expect:2:0", "resolved"), timeout=60, what="resolved by the late file")
        self.assertEqual(len(hook.of("expect:2:0", "firing")), 1, hook.alerts())
        self.assertEqual(len(hook.of("expect:2:0", "resolved")), 1, hook.alerts())
        self.assertEqual(r.stop(), 0)


class QuarantineAndBackoffTest(AlertsTestCase):
    def test_a_destination_backed_off_and_a_file_in_quarantine_fire_and_resolve(self):
        port = free_port()
        hook = self.webhook(port)
        os.remove(self.flag)  # the command group stays quiet here
        # The destination's parent is a regular file: the directory cannot be made.
        self.write("blocked", "not a directory")
        self.configure(WEBHOOK.format(port=port, token_file=self.token_file), extra="""\
  - enabled: true
    src_dirs: [orders]
    create_src: true
    quarantine_dir: quarantine
    quarantine_after: 2
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: blocked/out
        ifexists: replace
""")
        self.write("orders/o1.xml", "<o/>")
        r = self.start()
        backoff = poll(lambda: hook.of("backoff:directory ", "firing"), timeout=60, what="the backoff alert")
        self.assertEqual(backoff[0]["id"], f"backoff:directory {self.native('blocked', 'out')}")
        self.assertRegex(backoff[0]["summary"], r"is backed off after \d+ failures?; next try at ")
        fired = poll(lambda: hook.of("quarantine", "firing"), timeout=60, what="the quarantine alert")
        self.assertEqual(fired[0]["summary"], "1 file lies in quarantine")
        kept = fired[0]["detail"]
        self.assertTrue(kept.endswith(os.path.join("o1.xml")) and os.path.exists(kept), kept)
        # The operator deals with the file: the alert resolves.
        os.remove(kept)
        poll(lambda: hook.of("quarantine", "resolved"), timeout=60, what="the quarantine resolved")
        self.assertEqual(len(hook.of("quarantine", "firing")), 1, hook.alerts())
        self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
