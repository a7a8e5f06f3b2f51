"""The status web page, driven through the real binary and real clients."""
import datetime
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR, DravelTestCase, SOURCE_DIR, free_port, poll, skip_on_windows

BUNDLED_TEMPLATE = os.path.join(SOURCE_DIR, "examples", "stat.tmpl")
CHROMIUM = "/usr/bin/chromium"


def config_text(port, extra="", enable="true"):
    return f"""\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: info
log_filename: logs/dravel.log
enable_http: {enable}
listen: 127.0.0.1:{port}
{extra}"""


# A scan group whose source is a regular file: every pass reports an error
# whose text holds the file's name, markup characters and all.
BAD_SOURCE = 'bad<&"x'
ERROR_GROUP = f"""\
scangroups:
  - enabled: true
    src_dirs: ['{BAD_SOURCE}']
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: out
"""


class HttpTest(DravelTestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()

    def start_server(self, extra="", template=BUNDLED_TEMPLATE):
        if template:
            shutil.copy(template, self.path("stat.tmpl"))
        self.config(config_text(self.port, extra))
        r = self.start()
        r.wait_for(r"Запуск веб-сервера на 127\.0\.0\.1:%d" % self.port)
        poll(self._answers, what="the page")
        return r

    def _answers(self):
        try:
            return self.request("GET", "/")[0] == 200
        except OSError:
            return False

    def request(self, method, path, body=None, headers=None, source=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                       source_address=(source, 0) if source else None)
        try:
            c.request(method, path, body=body, headers=headers or {})
            resp = c.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8")
        finally:
            c.close()

    def test_every_path_and_method_gets_the_page(self):
        self.start_server()
        cases = [("GET", "/", None), ("GET", "/favicon.ico", None), ("GET", "/made/up/page?x=1&y=%3C", None),
                 ("POST", "/", "a=1"), ("POST", "/upload?x", "x" * 10000), ("HEAD", "/", None),
                 ("PUT", "/any", "z"), ("DELETE", "/", None)]
        for method, path, body in cases:
            with self.subTest(method=method, path=path):
                status, headers, text = self.request(method, path, body)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8")
                if method != "HEAD":
                    self.assertTrue(text.startswith("<!DOCTYPE html>"), text[:100])
                    self.assertIn("Build 49 by Zorvek", text)
                    self.assertIn("2019-09-27", text)

    def test_connection_is_kept_alive(self):
        self.start_server()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request("GET", "/")
            first = c.getresponse()
            first.read()
            self.assertFalse(first.will_close)
            sock = c.sock
            c.request("GET", "/favicon.ico")
            second = c.getresponse()
            second.read()
            self.assertEqual(second.status, 200)
            self.assertIs(c.sock, sock, "the second request used the same connection")
        finally:
            c.close()

    def test_unclean_paths_are_redirected(self):
        self.start_server()
        cases = [("//", "/"), ("/a//b?x=1", "/a/b?x=1"), ("/a/./b/../c/", "/a/c/"), ("/..", "/")]
        for path, location in cases:
            with self.subTest(path=path):
                status, headers, _ = self.request("GET", path)
                self.assertEqual(status, 301)
                self.assertEqual(headers.get("Location"), location)

    @skip_on_windows("a Windows file name holds neither < nor \"")
    def test_error_messages_are_shown_escaped(self):
        self.write(BAD_SOURCE, "a regular file, not a directory")
        self.start_server(ERROR_GROUP)

        def error_shown():
            text = self.request("GET", "/")[2]
            return text if "Не удалось прочитать список файлов" in text else None

        text = poll(error_shown, what="the error on the page")
        self.assertIn("bad&lt;&amp;&quot;x", text)
        self.assertNotIn(BAD_SOURCE, text)
        self.assertNotIn("Ошибок нет", text)

    def test_disabled_server_neither_listens_nor_reads_the_template(self):
        # A template that would stop the start if it were read.
        self.write("stat.tmpl", "{{#Broken}")
        self.config(config_text(self.port, enable="false"))
        r = self.start()
        r.wait_for(r"Версия: Build 49 by Zorvek")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        self.assertEqual(r.stop(), 0)
        self.assertNotIn("Запуск веб-сервера", r.stderr())

    def test_template_problems_are_fatal(self):
        cases = [("missing", None, r"stat\.tmpl: No such file or directory"),
                 ("invalid", "{{#DirStatInfoList}}never closed", r"template: stat\.tmpl: .*sections"),
                 ("directory", "DIR", r"stat\.tmpl: Is a directory")]
        for name, content, pattern in cases:
            with self.subTest(name):
                p = self.path("stat.tmpl")
                if os.path.isdir(p):
                    os.rmdir(p)
                elif os.path.exists(p):
                    os.remove(p)
                if content == "DIR":
                    os.mkdir(p)
                elif content is not None:
                    self.write("stat.tmpl", content)
                self.config(config_text(self.port))
                r = self.start()
                self.assertEqual(r.wait_exit(), 1)
                err = r.stderr()
                self.assertIn("Запуск веб-сервера на 127.0.0.1:%d" % self.port, err)
                fatal = [l for l in err.splitlines() if "level=fatal" in l]
                self.assertEqual(len(fatal), 1, err)
                self.assertRegex(fatal[0], pattern)

    def test_address_problems_are_fatal(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        try:
            cases = [("taken", f"127.0.0.1:{taken}", "Address already in use"),
                     ("malformed", "127.0.0.1", "missing port in address"),
                     ("bad port", "127.0.0.1:99999", "invalid port")]
            for name, listen, pattern in cases:
                with self.subTest(name):
                    shutil.copy(BUNDLED_TEMPLATE, self.path("stat.tmpl"))
                    self.config(config_text(self.port).replace(f"127.0.0.1:{self.port}", listen))
                    r = self.start()
                    self.assertEqual(r.wait_exit(), 1)
                    fatal = [l for l in r.stderr().splitlines() if "level=fatal" in l]
                    self.assertEqual(len(fatal), 1, r.stderr())
                    self.assertIn(pattern, fatal[0])
        finally:
            holder.close()

    def test_idle_and_half_sent_connections_do_not_starve_the_page(self):
        self.start_server()
        held = []
        try:
            # One address holds (or tries to hold) hundreds of connections;
            # a client on another address is still served.
            for i in range(300):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                try:
                    if i % 3 == 1:
                        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
                    elif i % 3 == 2:
                        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npartial")
                except (ConnectionResetError, BrokenPipeError):
                    pass  # beyond the address's share: closed at once
                held.append(s)
            status, _, text = self.request("GET", "/", source="127.0.0.2")
            self.assertEqual(status, 200)
            self.assertIn("Build 49 by Zorvek", text)
        finally:
            for s in held:
                s.close()

    def test_garbage_gets_an_error_or_a_closed_connection(self):
        r = self.start_server()
        garbage = [b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)),  # a TLS hello
                   b"NOT HTTP AT ALL\r\n\r\n",
                   b"GET / HTTP/1.1\r\nHost: x\r\nBad Header Without Colon\r\n\r\n",
                   b"GET / HTTP/1.1\r\n" + b"X-A: " + b"a" * 200000 + b"\r\n\r\n",
                   b"GET /" + b"p" * 100000 + b" HTTP/1.1\r\n\r\n",
                   os.urandom(4096)]
        for g in garbage:
            with self.subTest(g=g[:20]):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                try:
                    try:
                        s.sendall(g)
                        try:
                            s.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass  # the server may have answered and closed already
                        reply = s.recv(64)
                    except (ConnectionResetError, BrokenPipeError):
                        reply = b""
                finally:
                    s.close()
                if reply:
                    self.assertTrue(reply.startswith(b"HTTP/1.1 4") or reply.startswith(b"HTTP/1.1 5")
                                    or reply.startswith(b"HTTP/1.0 4"), reply)
        self.assertIsNone(r.proc.poll(), "still running")
        self.assertEqual(self.request("GET", "/")[0], 200)


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed")
class BrowserTest(DravelTestCase):
    """The bundled page in a real browser: a screenshot for people and the DOM
    for the test."""

    def run_chromium(self, *args):
        profile = tempfile.mkdtemp(prefix="dravel-chromium-")
        try:
            return subprocess.run(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, *args],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180, check=False)
        finally:
            shutil.rmtree(profile, ignore_errors=True)

    def test_bundled_page_in_a_browser(self):
        port = free_port()
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        stats = {"Dates": {today: {
            "/srv/upload": {"Count": 1250, "LastProcessingDate": today + "T09:15:02.5+00:00", "TotalSize": 5368709120},
            "/data/in": {"Count": 2, "LastProcessingDate": today + "T08:00:00Z", "TotalSize": 3072},
            "/data/In": {"Count": 7, "LastProcessingDate": today + "T07:30:00.123456789Z", "TotalSize": 123456789},
        }}, "ConfigName": "stat.json"}
        self.write("stat.json", json.dumps(stats))
        self.write(BAD_SOURCE, "not a directory")
        shutil.copy(BUNDLED_TEMPLATE, self.path("stat.tmpl"))
        self.config(config_text(port, ERROR_GROUP))
        r = self.start(env={"TZ": "UTC"})
        r.wait_for(r"Запуск веб-сервера на")
        url = f"http://127.0.0.1:{port}/"

        def errors_shown():
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request("GET", "/")
                text = c.getresponse().read().decode()
                c.close()
                return text.count('class="err"') >= 3
            except OSError:
                return False

        poll(errors_shown, what="three errors on the page")

        artifacts = os.path.join(BUILD_DIR, "artifacts")
        os.makedirs(artifacts, exist_ok=True)
        for name, size in (("status_page.png", "1280,900"), ("status_page_phone.png", "390,844")):
            shot = os.path.join(artifacts, name)
            if os.path.exists(shot):
                os.remove(shot)
            res = self.run_chromium("--window-size=" + size, "--screenshot=" + shot, url)
            self.assertTrue(os.path.exists(shot) and os.path.getsize(shot) > 1000,
                            res.stderr.decode(errors="replace")[-2000:])

        res = self.run_chromium("--dump-dom", url)
        dom = res.stdout.decode("utf-8")
        if datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d") != today:
            # Past midnight the page shows the new day, which has no counts.
            self.skipTest("the day changed while the test ran")
        rows = re.findall(r'<td class="dir">([^<]*)</td>', dom)
        self.assertEqual(rows, ["/data/In", "/data/in", "/srv/upload"], dom[:3000])
        self.assertIn("5GB", dom)
        self.assertIn("117MB", dom)
        self.assertIn("1250", dom)
        self.assertIn("bad&lt;&amp;\"x", dom)  # shown as text, not markup


if __name__ == "__main__":
    unittest.main()
