"""The operator's console on the status server, driven through the real
binary, a real HTTP client and a real browser."""
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request

from cdp_browser import CHROMIUM, Browser
from harness import BUILD_DIR, DravelTestCase, free_port, poll, skip_on_windows
ARTIFACTS = os.path.join(BUILD_DIR, "test-artifacts")

# Names that must come back escaped wherever they are shown: markup, both
# quotes, an ampersand, and a byte that is not UTF-8.
MARKUP_NAME = "a<b>\"it's\"&c.txt"
RAW_NAME = b"raw\xff\xfename.txt"


def config_text(port, dst):
    return f"""\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
retry_max_interval: 1
loglevel: info
log_filename: logs/dravel.log
enable_http: true
listen: 127.0.0.1:{port}
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1:
        masks: ['*.txt']
        mode: copy
        dst_dir: {dst}
      2:
        masks: ['*.txt']
        mode: move
        dst_dir: archive
"""


class ConsoleCase(DravelTestCase):
    """A service whose first rule cannot deliver (its destination's parent
    is a regular file), so every file stays owed."""

    def start_console(self, dst="blocked/out"):
        self.port = free_port()
        self.write("blocked", "a regular file where a directory should be")
        os.makedirs(self.path("in"), exist_ok=True)
        self.write("in/" + MARKUP_NAME, "markup")
        self.write("in/plain.txt", "plain")
        with open(os.path.join(self.path("in").encode(), RAW_NAME), "wb") as f:
            f.write(b"raw")
        self.use_bundled_template()
        self.config(config_text(self.port, dst))
        r = self.start()
        r.wait_for(r"Запуск веб-сервера")
        return r

    def use_bundled_template(self):
        shutil.copy(os.path.join(os.path.dirname(__file__), "..", "examples", "stat.tmpl"),
                    self.path("stat.tmpl"))

    def get(self, path, method="GET", body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body)
            resp = c.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            c.close()

    def api(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=30) as resp:
            self.assertEqual(resp.headers["Content-Type"], "application/json")
            return json.loads(resp.read().decode("utf-8"))

    def wait_owed(self, count):
        def owed():
            try:
                doc = self.api("/api/v1/owed")
            except OSError:
                return None
            return doc if doc["total"] >= count else None
        return poll(owed, what=f"{count} files owed")


@skip_on_windows("a Windows file name holds neither < nor \", nor bytes that are not UTF-16")
class ConsoleHttpTest(ConsoleCase):
    def test_owed_and_rules_show_what_fails_escaped(self):
        self.start_console()
        # Each file is owed by both rules: the copy fails, the move waits for it.
        doc = self.wait_owed(6)
        rows = doc["items"]
        self.assertEqual(doc["total"], 6)
        self.assertEqual(doc["offset"], 0)
        self.assertIsNone(doc["next"])
        names = sorted(os.path.basename(r["path"]) for r in rows if r["rule"] == 1)
        self.assertEqual(names, sorted([MARKUP_NAME, "plain.txt", "raw\\xFF\\xFEname.txt"]))
        for r in rows:
            # The first failure backs the destination off: the copies of the
            # other files wait for it without a failure of their own.
            states = ("failing", "deferred") if r["rule"] == 1 else ("waiting",)
            self.assertIn(r["state"], states, r)
            self.assertEqual(bool(r["error"]), r["state"] == "failing", r)
            self.assertGreaterEqual(r["failures"], 1)
            self.assertRegex(r["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertRegex(r["file_id"], r"^[0-9a-f]{16}$")
            self.assertEqual(r["next_retry"] is None, r["rule"] == 2, r)
        self.assertIn("failing", [r["state"] for r in rows])
        self.assertEqual(rows, sorted(rows, key=lambda r: r["since"]), "oldest first")

        status, headers, body = self.get("/owed")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        page = body.decode("utf-8")  # valid UTF-8 whatever the names hold
        self.assertIn("a&lt;b&gt;&quot;it&#39;s&quot;&amp;c.txt", page)
        self.assertNotIn(MARKUP_NAME, page)
        self.assertIn("raw\\xFF\\xFEname.txt", page)
        self.assertIn("?path=" + urllib.parse.quote(self.native("in", MARKUP_NAME), safe=""), page)

        rules = self.api("/api/v1/rules")["rules"]
        self.assertEqual([(r["group"], r["rule"], r["mode"]) for r in rules],
                         [(0, 1, "copy"), (0, 2, "move")])
        self.assertEqual((rules[0]["failing"], rules[0]["waiting"]), (3, 0))
        self.assertEqual((rules[1]["failing"], rules[1]["waiting"]), (0, 3))
        self.assertGreaterEqual(rules[0]["failures_since_start"], 1)
        self.assertEqual(rules[0]["handled_today"], 0)
        self.assertIsNotNone(rules[0]["oldest_owed"])
        self.assertTrue(rules[0]["destination"].endswith("blocked/out"), rules[0])
        status, _, body = self.get("/rules")
        self.assertEqual(status, 200)
        self.assertIn('<table id="rules"', body.decode("utf-8"))

    def test_owed_comes_in_pages_of_200(self):
        os.makedirs(self.path("in"), exist_ok=True)
        for i in range(97):
            self.write(f"in/many{i:03}.txt", str(i))
        self.start_console()
        # 100 files, each owed by both rules.
        first = self.wait_owed(200)
        self.assertEqual(first["total"], 200)
        self.assertEqual(len(first["items"]), 200)
        self.assertIsNone(first["next"])
        for i in range(97, 150):
            self.write(f"in/many{i:03}.txt", str(i))
        first = self.wait_owed(306)
        self.assertEqual(len(first["items"]), 200)
        self.assertEqual(first["next"], "/api/v1/owed?offset=200")
        second = self.api(first["next"])
        self.assertEqual(second["offset"], 200)
        self.assertEqual(len(second["items"]), second["total"] - 200)
        self.assertIsNone(second["next"])
        seen = [(r["path"], r["rule"]) for r in first["items"] + second["items"]]
        self.assertEqual(len(set(seen)), len(seen), "no row on two pages")
        page = self.get("/owed")[2].decode()
        self.assertEqual(page.count('<tr class="row-'), 200)
        self.assertIn('<a rel="next" href="/owed?offset=200">', page)
        page = self.get("/owed?offset=200")[2].decode()
        self.assertIn('<a rel="prev" href="/owed?offset=0">', page)
        self.assertNotIn('rel="next"', page)

    def test_history_of_delivered_and_quarantined_files_survives_a_restart(self):
        self.port = free_port()
        os.makedirs(self.path("in"), exist_ok=True)
        os.makedirs(self.path("odd"), exist_ok=True)
        self.write("in/plain.txt", "plain")
        self.write("odd/never.dat", "never")
        self.use_bundled_template()
        self.config(config_text(self.port, "out") + """\
  - enabled: true
    src_dirs: [odd]
    quarantine_dir: quarantine
    quarantine_after: 2
    rules:
      1:
        masks: ['*']
        mode: exec
        exec: "false"
""")
        r = self.start()
        r.wait_for(r"Запуск веб-сервера")
        plain = self.native("in", "plain.txt")
        never = self.native("odd", "never.dat")

        def kinds(q):
            try:
                doc = self.api("/api/v1/files?q=" + urllib.parse.quote(q))
            except OSError:
                return None  # not listening yet
            if len(doc["files"]) != 1:
                return None
            timeline = self.api("/api/v1/files/" + doc["files"][0]["file_id"])
            return [e["kind"] for e in timeline["events"]]

        def delivered_and_moved():
            k = kinds("plain.txt")
            return k if k and "moved-away" in k else None

        def quarantined():
            k = kinds("never.dat")
            return k if k and "quarantined" in k else None

        before = poll(delivered_and_moved, what="plain.txt delivered and moved away")
        self.assertEqual(before[0], "seen")
        self.assertLess(before.index("delivered"), before.index("moved-away"))
        q_before = poll(quarantined, what="never.dat quarantined")
        self.assertEqual(q_before.count("failed"), 2, q_before)
        self.assertLess(q_before.index("failed"), q_before.index("quarantined"))
        owed = self.api("/api/v1/owed")["items"]
        self.assertEqual([(r["state"], r["quarantined_from"]) for r in owed], [("quarantined", never)])
        files = self.api("/api/v1/files?q=*.dat")["files"]
        self.assertEqual([f["path"] for f in files], [never])
        self.assertEqual(r.stop(), 0)

        r = self.start()
        r.wait_for(r"Запуск веб-сервера", count=1)
        poll(self._answers, what="the console")
        self.assertEqual(kinds("plain.txt")[:len(before)], before)
        self.assertEqual(kinds("never.dat")[:len(q_before)], q_before)
        page = self.get("/files?q=" + urllib.parse.quote(plain))[2].decode()
        self.assertIn(">" + plain + "</a>", page)
        fid = self.api("/api/v1/files?q=plain.txt")["files"][0]["file_id"]
        page = self.get("/files/" + fid)[2].decode()
        self.assertEqual(kinds_in(page), kinds("plain.txt"))

    def _answers(self):
        try:
            return self.get("/owed")[0] == 200
        except OSError:
            return False

    def test_console_is_read_only(self):
        self.start_console()
        self.wait_owed(6)
        cases = [("GET", "/owed", 200, "text/html; charset=utf-8"),
                 ("HEAD", "/rules", 200, "text/html; charset=utf-8"),
                 ("GET", "/console.css", 200, "text/css; charset=utf-8"),
                 ("GET", "/api/v1/rules", 200, "application/json"),
                 ("POST", "/owed", 405, "text/plain; charset=utf-8"),
                 ("PUT", "/api/v1/owed", 405, "application/json"),
                 ("DELETE", "/files/0000000000000001", 405, "text/plain; charset=utf-8"),
                 ("GET", "/api/v2/owed", 404, "application/json"),
                 ("GET", "/api/v1/nothing", 404, "application/json"),
                 ("GET", "/files/not-an-id", 404, "text/plain; charset=utf-8")]
        for method, path, status, ctype in cases:
            with self.subTest(method=method, path=path):
                got, headers, _ = self.get(path, method, body="x=1" if method in ("POST", "PUT") else None)
                self.assertEqual(got, status)
                self.assertEqual(headers["Content-Type"], ctype)
                if status == 405:
                    self.assertEqual(headers["Allow"], "GET, HEAD")
        # Nothing asked changed what is owed, and the status page still
        # answers every other path.
        self.assertEqual(self.api("/api/v1/owed")["total"], 6)
        status, _, body = self.get("/made/up")
        self.assertEqual(status, 200)
        self.assertIn('href="/owed"', body.decode("utf-8"))
        metrics = self.get("/metrics")[2].decode()
        self.assertRegex(metrics, r'dravel_console_requests_total\{page="method_not_allowed",format="html"\} 2\b')
        self.assertRegex(metrics, r'dravel_console_requests_total\{page="owed",format="json"\} [1-9]')


def kinds_in(dom):
    return re.findall(r'<td data-label="Event"><span class="kind kind-[a-z-]+">([a-z-]+)</span></td>', dom)


@skip_on_windows("a Windows file name holds neither < nor \", nor bytes that are not UTF-16")
@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed")
class ConsoleBrowserTest(ConsoleCase):
    """The console in headless Chromium: every page loads without a console
    error or a failed load, reads at 400 px without scrolling sideways, a
    search through the form finds a file by glob, and a file's timeline
    lists its events in order. Screenshots go to build/test-artifacts/."""

    def setUp(self):
        super().setUp()
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def look(self, path, name):
        b = self.browser
        b.problems.clear()
        b.set_width(1280)
        b.load(f"http://127.0.0.1:{self.port}{path}")
        b.screenshot(os.path.join(ARTIFACTS, f"console_{name}.png"))
        b.set_width(400)
        b.load(f"http://127.0.0.1:{self.port}{path}")
        b.screenshot(os.path.join(ARTIFACTS, f"console_{name}_400px.png"))
        self.assertEqual(b.problems, [], f"{path} in the browser")
        overflow = b.evaluate("document.documentElement.scrollWidth - window.innerWidth")
        self.assertLessEqual(overflow, 0, f"{path} scrolls sideways at 400 px")
        b.set_width(1280)
        b.load(f"http://127.0.0.1:{self.port}{path}")
        return b.dom()

    def test_console_in_a_browser(self):
        self.start_console()
        self.wait_owed(6)
        dom = self.look("/owed", "owed")
        self.assertIn("a&lt;b&gt;\"it's\"&amp;c.txt", dom)  # text, not markup
        self.assertIn("raw\\xFF\\xFEname.txt", dom)
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#owed b').length"), 0)
        # Dark mode follows the browser's preference.
        b = self.browser
        background = "getComputedStyle(document.body).backgroundColor"
        light = b.evaluate(background)
        b.color_scheme("dark")
        b.load(f"http://127.0.0.1:{self.port}/owed")
        b.screenshot(os.path.join(ARTIFACTS, "console_owed_dark.png"))
        dark = b.evaluate(background)
        b.color_scheme("light")
        brightness = lambda css: sum(int(v) for v in re.findall(r"\d+", css)[:3])
        self.assertGreater(brightness(light), 600, light)
        self.assertLess(brightness(dark), 150, dark)
        dom = self.look("/rules", "rules")
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#rules tbody tr').length"), 2)

        # The destination comes back: each file is copied, then moved away.
        os.remove(self.path("blocked"))
        poll(lambda: len(os.listdir(self.path("archive"))) == 3 if os.path.isdir(self.path("archive")) else False,
             what="three files moved to the archive")
        poll(lambda: self.api("/api/v1/owed")["total"] == 0, what="nothing owed")
        rules = self.api("/api/v1/rules")["rules"]
        self.assertEqual([(r["handled_today"], r["failing"], r["waiting"]) for r in rules], [(3, 0, 0), (3, 0, 0)])

        # A search through the form, as an operator types it.
        self.look("/files", "files_empty_search")
        b = self.browser
        b.evaluate("document.querySelector('input[name=q]').value = 'raw*.txt';"
                   "document.querySelector('form.search').submit()", await_load=True)
        self.assertIn("q=raw*.txt", b.evaluate("location.search").replace("%2A", "*"))
        links = b.evaluate("[...document.querySelectorAll('#files td.path a')].map(a => [a.textContent, a.getAttribute('href')])")
        self.assertEqual([text for text, _ in links], [self.native("in") + "/raw\\xFF\\xFEname.txt"], links)
        b.screenshot(os.path.join(ARTIFACTS, "console_files_search.png"))

        # The file's timeline: its failures, then its delivery, then the move.
        href = links[0][1]
        dom = self.look(href, "file_timeline")
        self.assertIn("The ledger holds no record of this path now", dom)
        kinds = kinds_in(dom)
        self.assertIn("delivered", kinds, dom)
        self.assertIn("moved-away", kinds, dom)
        self.assertLess(kinds.index("delivered"), kinds.index("moved-away"), kinds)
        # Seen first; owed (failed, or waiting behind the backed-off
        # destination) before the first delivery.
        self.assertEqual(kinds[0], "seen", kinds)
        owed = [i for i, k in enumerate(kinds) if k in ("failed", "waiting-retry")]
        self.assertTrue(owed, kinds)
        self.assertLess(owed[0], kinds.index("delivered"), kinds)
        times = re.findall(r'<tr class="row-[a-z-]+">\s*<td class="time" data-label="Time">([^<]*)</td>', dom)
        self.assertEqual(len(times), len(kinds))
        self.assertEqual(times, sorted(times), "oldest first")
        # The same through the API, by the id in the link.
        doc = self.api("/api/v1" + href.split("?")[0])
        self.assertEqual([e["kind"] for e in doc["events"]], kinds)
        self.assertEqual(doc["path"], self.native("in") + "/raw\\xFF\\xFEname.txt")

if __name__ == "__main__":
    unittest.main()
