"""Daily statistics with the real binary: counts in stat.json, old days kept,
and a file that stays readable whatever moment the process is killed at."""
import datetime
import json
import os
import signal
import time
import unittest

from harness import DravelTestCase, logged_value, poll

CONFIG = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in, in2]
    rules:
      1:
        masks: ['*']
        mode: copy
        dst_dir: out
"""


def canonical(obj):
    """The statistics file's own compact form (for data without < > & or
    U+2028/9, which it escapes)."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False, sort_keys=False)


def stat_file(dates):
    return canonical({"Dates": dates, "ConfigName": "stat.json"})


def sorted_dates(dates):
    return {day: (None if dirs is None else dict(sorted(dirs.items()))) for day, dirs in sorted(dates.items())}


class StatTest(DravelTestCase):
    def read_stat(self):
        with open(self.path("stat.json"), "rb") as f:
            return f.read()

    def per_dir(self, data):
        """Counters summed over all days that are not the seeded ones."""
        out = {}
        for day, dirs in (data["Dates"] or {}).items():
            if day.startswith("2001-"):
                continue
            for d, v in (dirs or {}).items():
                acc = out.setdefault(d, {"Count": 0, "TotalSize": 0})
                acc["Count"] += v["Count"]
                acc["TotalSize"] += v["TotalSize"]
        return out

    def test_handled_files_are_counted_at_the_stop(self):
        self.write("in/a.bin", b"a" * 1536)
        self.write("in/b.bin", b"b" * 1536)
        self.write("in2/c.bin", b"c" * 10)
        self.config(CONFIG)
        r = self.start()
        r.wait_settled([self.path("in/a.bin"), self.path("in/b.bin"), self.path("in2/c.bin")])
        self.assertEqual(r.stop(), 0)

        raw = self.read_stat()
        self.assertFalse(raw.endswith(b"\n"))
        data = json.loads(raw)
        self.assertEqual(data["ConfigName"], "stat.json")
        self.assertEqual(self.per_dir(data), {
            self.native("in"): {"Count": 2, "TotalSize": 3072},
            self.native("in2"): {"Count": 1, "TotalSize": 10},
        })
        err = r.stderr()
        for name, size in (("in/a.bin", 1536), ("in2/c.bin", 10)):
            self.assertIn('level=info msg="Статистика" path=%s size=%d\n' % (logged_value(self.path(name)), size), err)
        self.assertIn('msg="Создание папки" dir=', err)
        # A first start without the file says so once, outside the history.
        self.assertEqual(err.count("open stat.json: No such file or directory"), 1)

    def test_saved_at_a_tick_while_running(self):
        self.write("in/a.bin", b"x" * 5)
        self.config(CONFIG)
        r = self.start()
        r.wait_for(r'msg="Статистика"')
        poll(lambda: os.path.exists(self.path("stat.json")), what="stat.json at the first tick")
        self.assertEqual(self.per_dir(json.loads(self.read_stat())), {self.native("in"): {"Count": 1, "TotalSize": 5}})
        self.assertEqual(r.stop(), 0)

    def test_existing_days_survive_byte_for_byte(self):
        old_days = (
            '"2001-01-01":{"/old/&dir":{"Count":7,"LastProcessingDate":"2001-01-01T10:00:00.5+05:00","TotalSize":9},'
            '"C:\\\\in":null},"2001-01-02":null'
        )
        old_days = old_days.replace("&", "\\u0026")
        self.write("stat.json", '{"Dates":{' + old_days + '},"ConfigName":"elsewhere.json"}')
        self.write("in/a.bin", b"a" * 100)
        self.config(CONFIG)
        r = self.start()
        r.wait_settled([self.path("in/a.bin")])
        self.assertEqual(r.stop(), 0)
        raw = self.read_stat().decode("utf-8")
        self.assertTrue(raw.startswith('{"Dates":{' + old_days + ',"'), raw)
        self.assertTrue(raw.endswith('},"ConfigName":"stat.json"}'), raw)
        self.assertEqual(self.per_dir(json.loads(raw)), {self.native("in"): {"Count": 1, "TotalSize": 100}})

    def test_unreadable_file_starts_empty_and_is_replaced(self):
        self.write("stat.json", '{"Dates":{"2001-01-01":{"/old":{"Count":"7"}}}}')
        self.config(CONFIG)
        r = self.start()
        r.wait_for(r"Версия")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(self.read_stat(), b'{"Dates":{},"ConfigName":"stat.json"}')
        err = r.stderr()
        self.assertRegex(err, r"level=error msg=.*stat\.json.*Count")

    def test_a_kill_before_the_save_loses_no_count(self):
        # Moves: their files leave no record in the ledger, only history.
        self.config(CONFIG.replace("mode: copy", "mode: move"))
        first = [f"in/a{i:03}.bin" for i in range(50)]
        for name in first:
            self.write(name, b"a" * 10)
        r = self.start()
        poll(lambda: len(os.listdir(self.path("out"))) == 50 if os.path.isdir(self.path("out")) else False,
             what="the first files moved")
        self.assertEqual(r.stop(), 0)
        saved = self.per_dir(json.loads(self.read_stat()))
        self.assertEqual(saved, {self.native("in"): {"Count": 50, "TotalSize": 500}})

        # Killed well before the next save, ten seconds after the start.
        r = self.start()
        r.wait_for(r"Сканируем каталог")
        for i in range(300):
            self.write(f"in/b{i:03}.bin", b"b" * 20)
        poll(lambda: len(os.listdir(self.path("out"))) == 350, what="every file moved")
        r.wait_for(r"Статистика", count=300)
        # Killed once the ledger holds every delivery: what it had not yet
        # written is at-least-once work, not a count to recover.
        poll(lambda: self.dravel("history", "--json", "in/b*").stdout.count('"delivered"') == 300,
             what="every delivery in the history", interval=0.2)
        r.kill()
        self.assertEqual(self.per_dir(json.loads(self.read_stat())), saved)

        # The restart counts the killed run's deliveries once, the first
        # run's (saved) not again.
        r = self.start()
        r.wait_for(r"Статистика восстановлена по истории доставок")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(self.per_dir(json.loads(self.read_stat())),
                         {self.native("in"): {"Count": 350, "TotalSize": 500 + 300 * 20}})
        # And a later orderly start has nothing to recover.
        r = self.start()
        r.wait_for(r"Сканируем каталог")
        self.assertEqual(r.stop(), 0)
        self.assertNotIn("восстановлена", r.stderr())
        self.assertEqual(self.per_dir(json.loads(self.read_stat()))[self.native("in")]["Count"], 350)

    def test_kill_during_saves_never_leaves_a_broken_file(self):
        # Many days make every save take a while, so kills land inside saves.
        dates = {}
        for d in range(1500):
            day = (datetime.date(2001, 1, 1) + datetime.timedelta(days=d)).isoformat()
            dates[day] = {"/data/dir%03d/sub" % i: {"Count": d + i, "LastProcessingDate": "2019-09-27T14:05:09.1234567+03:00",
                                                    "TotalSize": (d + 1) * (i + 1) * 1024} for i in range(40)}
        seed = stat_file(sorted_dates(dates))
        self.write("stat.json", seed)
        self.config(CONFIG)

        # One orderly run first: the seed is our own form, so it comes back
        # unchanged, and the run shows how long a stop with its save takes.
        r = self.start()
        r.wait_for(r"Версия")
        t0 = time.monotonic()
        self.assertEqual(r.stop(), 0)
        stop_time = time.monotonic() - t0
        self.assertEqual(self.read_stat().decode("utf-8"), seed)

        rounds = 8
        for k in range(rounds):
            with self.subTest(round=k):
                r = self.start()
                r.wait_for(r"Версия")
                r.proc.send_signal(signal.SIGTERM)
                time.sleep(stop_time * k / rounds)
                r.kill()
                with open(self.path("stat.json"), encoding="utf-8") as f:
                    text = f.read()
                self.assertEqual(text, seed)  # whole and parseable, old or new content


if __name__ == "__main__":
    unittest.main()
