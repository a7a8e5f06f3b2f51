"""scripts/check-includes.sh over small trees of modules: a declared include
passes, an undeclared one and a cycle (through a header only) fail, naming
the file and line."""
import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("DRAVEL_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "check-includes.sh")

# base <- low <- mid <- top, and side beside them on base; top's DEPS come
# through a variable, as the ledger's libraries do in the real file.
CMAKE = """\
dravel_module(base)
dravel_module(low DEPS dravel_base)
dravel_module(side DEPS dravel_base Some::Library)
set(TOP_DEPS dravel_mid)
dravel_module(mid  # a comment, not DEPS: dravel_side
              DEPS dravel_low)
dravel_module(top DEPS ${TOP_DEPS})
"""

CLEAN = {
    "src/base/error.h": "#pragma once\n",
    "src/low/low.h": '#pragma once\n#include "base/error.h"\n',
    "src/mid/mid.h": '#pragma once\n#include <string>\n#include "low/low.h"\n',
    "src/mid/mid.cc": '#include "mid/mid.h"\n',
    # Reaches base only through mid's and low's DEPS.
    "src/top/top.cc": '#include "top/top.h"\n#include "base/error.h"\n#include "mid/mid.h"\n',
    "src/top/top.h": "#pragma once\n",
    # Test code goes into binaries that link every module.
    "src/low/low_test.cc": '#include "top/top.h"\n',
    "src/side/side.h": '#pragma once\n#include "base/error.h"\n',
}


def run(files, *args):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE)
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        p = subprocess.run([SCRIPT, "--root", root, *args], capture_output=True, text=True,
                           timeout=60)
        return p.returncode, p.stdout.splitlines()


class CheckIncludesTest(unittest.TestCase):
    def test_trees(self):
        cases = [
            ("declared, directly and through DEPS", {}, (), 0, []),
            ("undeclared sibling",
             {"src/mid/mid.cc": '#include "mid/mid.h"\n#include "side/side.h"\n'}, (), 1,
             ['src/mid/mid.cc:2: includes "side/side.h" but dravel_mid does not depend on '
              'dravel_side (its DEPS: dravel_low)']),
            ("cycle through a header only",
             {"src/low/low.h": '#pragma once\n#include "base/error.h"\n#include "mid/mid.h"\n'},
             (), 1,
             ['src/low/low.h:3: includes "mid/mid.h" but dravel_low does not depend on dravel_mid '
              '(its DEPS: dravel_base)',
              'src/low/low.h:3: includes "mid/mid.h": part of the include cycle {low, mid}',
              'src/mid/mid.h:3: includes "low/low.h": part of the include cycle {low, mid}']),
            ("the cycle's edge allowed",
             {"src/low/low.h": '#pragma once\n#include "mid/mid.h"\n'}, ("--allow", "low:mid"), 0,
             []),
            ("a module CMake does not build",
             {"src/extra/x.cc": '#include "base/error.h"\n'}, (), 1,
             ['src/extra/x.cc:1: includes "base/error.h" from src/extra, which no dravel_module() '
              'builds']),
        ]
        for name, change, args, want_rc, want_problems in cases:
            with self.subTest(name):
                rc, out = run({**CLEAN, **change}, *args)
                self.assertEqual(rc, want_rc, out)
                self.assertEqual(out[:-1], want_problems)

    def test_cycle_in_declared_deps(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src", "a"))
            os.makedirs(os.path.join(root, "src", "b"))
            with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
                f.write("dravel_module(a DEPS dravel_b)\ndravel_module(b DEPS dravel_a dravel_c)\n")
            p = subprocess.run([SCRIPT, "--root", root], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout.splitlines()[:-1], [
            "CMakeLists.txt:2: dravel_b depends on dravel_c, which no dravel_module() builds",
            "CMakeLists.txt:1: the DEPS of {a, b} form a cycle",
        ])


if __name__ == "__main__":
    unittest.main()
