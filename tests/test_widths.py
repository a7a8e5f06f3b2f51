"""Widths that differ between the builds. Integer settings and rule numbers
have the word width of the build: 32 bits in the i386 build, 64 bits on
x86-64; the real binary accepts values up to its limit and rejects a file
holding a value past it with the decoder's type error. File sizes are 64-bit
on every build: a file past 4 GiB is copied whole and counted exactly."""
import json
import os
import re
import unittest

from harness import DravelTestCase, binary_bits

BITS = binary_bits()

BASE = "loglevel: info\nlog_filename: logs/dravel.log\n"

# (settings after BASE, the value as the error shows it, the widths that
# accept it). The value stands on the last line of its settings.
ROWS = [
    ("rescaninterval: 2147483647", "!!int `2147483647`", (32, 64)),
    ("rescaninterval: 2147483648", "!!int `2147483648`", (64,)),
    ("rescaninterval: 0x7fffffff", "!!int `0x7fffffff`", (32, 64)),
    ("max_copy_threads: -2147483648", "!!int `-214748...`", (32, 64)),
    ("max_copy_threads: -2147483649", "!!int `-214748...`", (64,)),
    ("log_max_size: 3000000000", "!!int `3000000000`", (64,)),
    ("log_max_backups: 0x80000000", "!!int `0x80000000`", (64,)),
    ("log_max_age: 2147483647.9", "!!float `2147483...`", (32, 64)),
    ("log_max_age: 2147483648.5", "!!float `2147483...`", (64,)),
    ("max_scan_threads: 9223372036854775807", "!!int `9223372...`", (64,)),
    ("max_scan_threads: 9223372036854775808", "!!int `9223372...`", ()),
    ("scangroups:\n  - enabled: false\n    rules:\n      2147483648: {mode: copy}", "!!int `2147483648`", (64,)),
    ("scangroups:\n  - enabled: false\n    rules:\n      -2147483648: {mode: copy}", "!!int `-214748...`", (32, 64)),
    ("scangroups:\n  - enabled: false\n    rules:\n      9223372036854775808: {mode: copy}", "!!int `9223372...`", ()),
]
HEADER = "Не удалось загрузить fm.yaml: yaml: unmarshal errors:\n  "


def entry(line, shown):
    return f"line {line}: cannot unmarshal {shown} into int"


def fatal_message(stderr):
    """The fatal record's message with its quoting undone."""
    m = re.search(r'level=fatal msg="((?:[^"\\]|\\.)*)"', stderr)
    if not m:
        return None
    return m.group(1).replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\")


class IntegerWidthTest(DravelTestCase):
    def test_each_value_against_the_width_of_this_build(self):
        for i, (text, shown, widths) in enumerate(ROWS):
            with self.subTest(text=text, bits=BITS):
                self.work = os.path.join(self.tmp, f"work{i}")
                os.makedirs(self.work)
                self.config(BASE + text + "\n")
                r = self.start()
                if BITS in widths:
                    self.assertEqual(r.stop(), 0, r.stderr())
                    self.assertIsNone(fatal_message(r.stderr()), r.stderr())
                else:
                    self.assertEqual(r.wait_exit(), 1, r.stderr())
                    line = BASE.count("\n") + text.count("\n") + 1
                    self.assertEqual(fatal_message(r.stderr()), HEADER + entry(line, shown))
                    self.assertFalse(os.path.exists(self.path("logs")), "nothing starts")

    def test_all_values_past_the_width_in_one_file(self):
        # Every value out of range is named, in line order (a key given twice
        # is decoded twice), and the file is rejected whole.
        text, expected = BASE, []
        for row_text, shown, widths in ROWS:
            text += row_text + "\n"
            if BITS not in widths:
                expected.append(entry(text.count("\n"), shown))
        self.config(text)
        r = self.start()
        self.assertEqual(r.wait_exit(), 1, r.stderr())
        self.assertEqual(fatal_message(r.stderr()), HEADER + "\n  ".join(expected))
        self.assertFalse(os.path.exists(self.path("logs")), "nothing starts")


LARGE_CONFIG = """\
max_scan_threads: 1
max_copy_threads: 1
rescaninterval: 1
loglevel: debug
log_filename: logs/dravel.log
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      1: {masks: ['*'], mode: copy, dst_dir: out}
"""


class LargeFileTest(DravelTestCase):
    def test_file_past_4_gib_is_copied_and_counted(self):
        # Sparse, with marks where a 32-bit signed or unsigned size or
        # offset would wrap: 2 GiB, 4 GiB and the last bytes.
        size = (1 << 32) + 4097
        marks = {0: b"head", (1 << 31) - 2: b"2GiB", (1 << 32) - 2: b"4GiB", size - 4: b"tail"}
        src = self.path("in", "big.bin")
        os.makedirs(os.path.dirname(src))
        with open(src, "wb") as f:
            for offset, data in marks.items():
                f.seek(offset)
                f.write(data)
        self.assertEqual(os.path.getsize(src), size)
        self.config(LARGE_CONFIG)
        r = self.start()
        r.wait_for(r"Файл скопирован", timeout=600)
        r.wait_settled([src], timeout=600)
        self.assertEqual(r.stop(), 0)
        dst = self.path("out", "big.bin")
        self.assertEqual(os.path.getsize(dst), size)
        with open(dst, "rb") as f:
            for offset, data in marks.items():
                f.seek(offset)
                self.assertEqual(f.read(len(data)), data, f"at {offset}")
        with open(self.path("stat.json")) as f:
            days = json.load(f)["Dates"]
        counters = [d[self.native("in")] for d in days.values()]
        self.assertEqual([(c["Count"], c["TotalSize"]) for c in counters], [(1, size)])
        self.assertIn(f"size={size}", r.stderr())


if __name__ == "__main__":
    unittest.main()
