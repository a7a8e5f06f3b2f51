"""Event-driven pickup: files are delivered as they arrive, long before the
next pass, in directories that appear after the start or come with a reload;
a directory without change events is still served by the passes."""
import mmap
import os
import re
import shutil
import signal
import time
import unittest

from harness import DravelTestCase, poll
from test_http import free_port
from test_metrics import get, samples

# Passes are ten minutes apart: whatever arrives within these tests'
# deadlines (30 s) was picked up by its events.
HEAD = """\
max_scan_threads: 1
max_copy_threads: 2
rescaninterval: {interval}
loglevel: debug
log_filename: logs/dravel.log
scangroups:
"""


def group(src, mode="move", dst="out", extra=""):
    return f"""\
  - enabled: true
    src_dirs: [{src}]
{extra}    rules:
      1:
        masks: ['*']
        mode: {mode}
        dst_dir: {dst}
"""


class WatchTest(DravelTestCase):
    def start_idle(self, text, env=None):
        """Starts the service and waits until its first pass is over."""
        self.config(text)
        r = self.start(env=env)
        r.wait_ready()
        r.wait_for(r"Сканируем каталог")
        # The first pass's scan ends once its directory has been listed.
        time.sleep(0.2)
        return r

    def drop(self, rel, content):
        """Writes a file beside the source and renames it in, as producers do."""
        staging = os.path.join(self.tmp, "staging")
        os.makedirs(staging, exist_ok=True)
        tmp = os.path.join(staging, os.path.basename(rel))
        with open(tmp, "w") as f:
            f.write(content)
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        os.rename(tmp, self.path(rel))

    def test_arrivals_are_delivered_between_passes(self):
        """Renamed in, written in place, and linked in: each is delivered
        within the deadline, though the next pass is ten minutes away."""
        os.makedirs(self.path("in"))
        r = self.start_idle(HEAD.format(interval=600) + group("in", "copy"))
        self.drop("in/renamed.txt", "renamed")
        r.wait_for(r'msg="Файл скопирован" dst=\S*renamed\.txt')
        with open(self.path("in", "written.txt"), "w") as f:
            f.write("written in place")
        r.wait_for(r'msg="Файл скопирован" dst=\S*written\.txt')
        # A hard link raises no close: the creation alone brings it in.
        other = os.path.join(self.tmp, "linked-source")
        with open(other, "w") as f:
            f.write("linked")
        os.link(other, self.path("in", "linked.txt"))
        r.wait_for(r'msg="Файл скопирован" dst=\S*linked\.txt')
        self.assertEqual(r.stop(), 0)
        for name, content in [("renamed.txt", "renamed"), ("written.txt", "written in place"),
                              ("linked.txt", "linked")]:
            self.assertEqual(self.read("out", name), content)
        # Nothing but the first pass listed the directory.
        self.assertEqual(r.stderr().count("Сканируем каталог"), 1)

    def test_directories_that_appear_later_are_watched(self):
        """A source missing at the start, a source removed and made again:
        both are watched once they exist, with the files they came with."""
        r = self.start_idle(HEAD.format(interval=600) + group("in/day/batch") + group("again"))
        self.drop("in/day/batch/first.txt", "1")
        r.wait_for(r'msg="Файл перемещён" dst=\S*first\.txt')
        # A whole directory moved in with its files.
        filled = os.path.join(self.tmp, "filled")
        os.makedirs(filled)
        with open(os.path.join(filled, "inside.txt"), "w") as f:
            f.write("inside")
        os.rename(filled, self.path("again"))
        r.wait_for(r'msg="Файл перемещён" dst=\S*inside\.txt')
        os.rmdir(self.path("again"))
        os.makedirs(self.path("again"))
        self.drop("again/later.txt", "later")
        r.wait_for(r'msg="Файл перемещён" dst=\S*later\.txt')
        self.assertEqual(r.stop(), 0)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["first.txt", "inside.txt", "later.txt"])

    def test_a_reload_watches_the_new_groups(self):
        r = self.start_idle(HEAD.format(interval=600) + group("a", dst="outa",
                                                               extra="    create_src: true\n"))
        self.write("b/waiting.txt", "was there before the reload")
        self.config(HEAD.format(interval=600) + group("a", dst="outa") + group("b", dst="outb"))
        r.proc.send_signal(signal.SIGHUP)
        r.wait_for(r"Перезагружаем конфигурационный файл")
        r.wait_for(r'msg="Файл перемещён" dst=\S*outb/waiting\.txt')
        self.drop("b/new.txt", "new")
        r.wait_for(r'msg="Файл перемещён" dst=\S*outb/new\.txt')
        self.drop("a/still.txt", "still")
        r.wait_for(r'msg="Файл перемещён" dst=\S*outa/still\.txt')
        self.assertEqual(r.stop(), 0)

    def test_a_file_not_settled_is_taken_once_it_has(self):
        """With min_age the file is looked at again when it will have
        settled, not at the next pass."""
        r = self.start_idle(HEAD.format(interval=600) + group("in", extra="    min_age: 2\n"))
        self.drop("in/young.txt", "young")
        r.wait_for(r"Пропускаем файл - ещё изменяется \S*young\.txt")
        r.wait_for(r'msg="Файл перемещён" dst=\S*young\.txt')
        self.assertEqual(r.stop(), 0)
        self.assertEqual(self.read("out", "young.txt"), "young")

    def test_passes_trust_the_watch_between_full_ones(self):
        """With full_pass_every above 1, passes between the full ones take
        unchanged files from the ledger without looking at them; a change
        that raises no event (a write through a mapping) is still delivered
        by the next full pass."""
        for every in (1, 3):
            with self.subTest(full_pass_every=every):
                for d in ("in", "out"):
                    shutil.rmtree(self.path(d), ignore_errors=True)
                for name in os.listdir(self.tmp):
                    if name.startswith("dravel.db"):
                        os.remove(self.path(name))
                os.makedirs(self.path("in"))
                self.write("in/mapped.txt", "one")
                port = free_port()
                head = HEAD.format(interval=1).replace("loglevel: debug", "loglevel: info")
                head = head.replace("scangroups:", f"full_pass_every: {every}\n"
                                    f"metrics_listen: 127.0.0.1:{port}\nscangroups:")
                self.config(head + group("in", "copy").replace(
                    "dst_dir: out", "dst_dir: out\n        ifexists: replace"))
                r = self.start()
                r.wait_ready()

                def counter(name):
                    status, _, text = get(port, "/metrics")
                    self.assertEqual(status, 200)
                    return samples(text)[(name, frozenset())]

                poll(lambda: os.path.exists(self.path("out", "mapped.txt")), what="delivery")
                if every == 1:
                    passes = counter("dravel_passes_total")
                    poll(lambda: counter("dravel_passes_total") >= passes + 4, what="passes")
                    self.assertEqual(counter("dravel_files_trusted_total"), 0)
                else:
                    poll(lambda: counter("dravel_files_trusted_total") > 0, what="a trusted pass")
                # A write through a mapping raises no event; the file's
                # close does, but only once the mapping is gone too, so the
                # mapping stays until the change was delivered.
                with open(self.path("in", "mapped.txt"), "r+b") as f:
                    m = mmap.mmap(f.fileno(), 0)
                m[:] = b"two"
                m.flush()
                try:
                    poll(lambda: self.read("out", "mapped.txt") == "two",
                         what="the change delivered")
                finally:
                    m.close()
                self.assertEqual(r.stop(), 0)

    def test_a_directory_without_events_is_polled(self):
        """Where events cannot be had, one info record says so and the
        passes deliver as before."""
        src = self.path("in")
        os.makedirs(src)
        r = self.start_idle(HEAD.format(interval=1) + group("in", "copy"),
                            env={"DRAVEL_TEST_UNWATCHED_DIR": src})
        self.drop("in/polled.txt", "polled")
        r.wait_for(r'msg="Файл скопирован" dst=\S*polled\.txt')
        passes = r.stderr().count("Сканируем каталог")
        r.wait_for(r"Сканируем каталог", count=passes + 2)
        self.assertEqual(r.stop(), 0)
        records = re.findall(r'level=info msg="Каталог просматривается только при проходах" '
                             r'dir=(\S+) reason=', r.stderr())
        self.assertEqual(records, [src])
        self.assertNotIn("Сканируем файлы по событиям", r.stderr())


if __name__ == "__main__":
    unittest.main()
