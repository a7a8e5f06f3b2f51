#!/usr/bin/env python3
"""Compares the includes between the modules of src/ with the DEPS that
CMakeLists.txt declares for them, and fails on an include the DEPS do not
allow or on a cycle between modules.

A module is a directory under src/ built by `dravel_module(name DEPS ...)`.
A file of module A may include "B/..." only when dravel_B is reachable from
dravel_A through declared DEPS. Includes form a graph of modules, header-only
ones too (the build does not see those, so this check must); any strongly
connected set of two or more modules in it is a cycle.

Test code (*_test.cc, *_test.h, *test_util*, *test_support*, fuzz/) is left
out: it goes into the test binaries, which link every module, not into the
module's library.

Usage: check_includes.py [--root DIR] [--allow A:B,C:D]
  --root   the checkout to look at (default: the one this script lies in)
  --allow  include edges (module A includes module B) to pass over, while one
           is being removed; not for the test command
Exit status: 0 clean, 1 problems found (each named by file and line), 2 the
checkout cannot be read."""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
MODULE_CALL_RE = re.compile(r"\bdravel_module\s*\(([^)]*)\)")
SET_RE = re.compile(r"\bset\s*\(\s*(\w+)\b([^)]*)\)", re.IGNORECASE)
APPEND_RE = re.compile(r"\blist\s*\(\s*APPEND\s+(\w+)\b([^)]*)\)", re.IGNORECASE)
VAR_RE = re.compile(r"^\$\{(\w+)\}$")


def strip_cmake_comments(text):
    """Drops `# ...` to the end of each line, outside double quotes."""
    out = []
    for line in text.splitlines():
        quoted = False
        for i, ch in enumerate(line):
            if ch == '"' and (i == 0 or line[i - 1] != "\\"):
                quoted = not quoted
            elif ch == "#" and not quoted:
                line = line[:i]
                break
        out.append(line)
    return "\n".join(out)


def declared_modules(cmake_text):
    """Maps each module name to the module names its DEPS list, with
    ${VAR} expanded from the file's set()/list(APPEND) (all branches)."""
    text = strip_cmake_comments(cmake_text)
    variables = {}
    for pattern in (SET_RE, APPEND_RE):
        for m in pattern.finditer(text):
            variables.setdefault(m.group(1), []).extend(m.group(2).split())

    def expand(tokens, seen=()):
        for tok in tokens:
            tok = tok.strip('"')
            v = VAR_RE.match(tok)
            if v:
                if v.group(1) not in seen:
                    yield from expand(variables.get(v.group(1), []), seen + (v.group(1),))
            else:
                yield tok

    modules = {}
    for m in MODULE_CALL_RE.finditer(text):
        args = m.group(1).split()
        if not args:
            continue
        deps = set()
        if "DEPS" in args:
            for tok in expand(args[args.index("DEPS") + 1:]):
                if tok.startswith("dravel_"):
                    deps.add(tok[len("dravel_"):])
        line = text.count("\n", 0, m.start()) + 1
        modules.setdefault(args[0], (set(), line))[0].update(deps)
    return modules


def reachable(modules, start):
    seen, todo = set(), [start]
    while todo:
        for dep in modules.get(todo.pop(), (set(), 0))[0]:
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def strongly_connected(nodes, edges):
    """Tarjan's components of two or more nodes, each sorted."""
    index, low, stack, on, comps = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(sorted(comp))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return comps


def is_test_code(path, name):
    return (name.endswith(("_test.cc", "_test.h")) or "test_util" in name
            or "test_support" in name or "fuzz" in path.split(os.sep))


def cross_includes(src):
    """Yields (path relative to the checkout, line, from-module, to-module,
    included name) for each include of another module's file."""
    dirs = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    for mod in sorted(dirs):
        for d, subdirs, files in os.walk(os.path.join(src, mod)):
            subdirs.sort()
            for f in sorted(files):
                path = os.path.join(d, f)
                if not f.endswith(SOURCE_SUFFIXES) or is_test_code(os.path.relpath(path, src), f):
                    continue
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for n, text in enumerate(fh, 1):
                        m = INCLUDE_RE.match(text)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1).split("/")[0]
                        if target != mod and target in dirs:
                            rel = os.path.relpath(path, os.path.dirname(src))
                            yield rel, n, mod, target, m.group(1)


def check(root, allowed=frozenset()):
    """The problems found, one "file:line: text" each, in a stable order."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as fh:
        modules = declared_modules(fh.read())
    problems = []
    for name, (deps, line) in sorted(modules.items()):
        for dep in sorted(deps - set(modules)):
            problems.append("CMakeLists.txt:%d: dravel_%s depends on dravel_%s, which no "
                            "dravel_module() builds" % (line, name, dep))
    for comp in strongly_connected(modules, {m: d for m, (d, _) in modules.items()}):
        line = min(modules[m][1] for m in comp)
        problems.append("CMakeLists.txt:%d: the DEPS of {%s} form a cycle"
                        % (line, ", ".join(comp)))

    edges, sites = {}, {}
    for rel, n, mod, target, name in cross_includes(os.path.join(root, "src")):
        if (mod, target) in allowed:
            continue
        edges.setdefault(mod, set()).add(target)
        sites.setdefault((mod, target), []).append((rel, n, name))
        if mod not in modules:
            problems.append("%s:%d: includes \"%s\" from src/%s, which no dravel_module() "
                            "builds" % (rel, n, name, mod))
        elif target not in reachable(modules, mod):
            deps = ", ".join("dravel_" + d for d in sorted(modules[mod][0])) or "none"
            problems.append("%s:%d: includes \"%s\" but dravel_%s does not depend on dravel_%s "
                            "(its DEPS: %s)" % (rel, n, name, mod, target, deps))
    nodes = set(edges) | {t for ts in edges.values() for t in ts}
    for comp in strongly_connected(nodes, edges):
        members = set(comp)
        for (mod, target), where in sorted(sites.items()):
            if mod in members and target in members:
                for rel, n, name in where:
                    problems.append("%s:%d: includes \"%s\": part of the include cycle {%s}"
                                    % (rel, n, name, ", ".join(comp)))
    return problems


def parse_allowed(text):
    allowed = set()
    for pair in filter(None, (p.strip() for p in text.split(","))):
        a, sep, b = pair.partition(":")
        if not sep or not a or not b:
            raise argparse.ArgumentTypeError("expected A:B pairs, got %r" % pair)
        allowed.add((a, b))
    return frozenset(allowed)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    checkout = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--root", default=checkout)
    parser.add_argument("--allow", type=parse_allowed, default=frozenset())
    args = parser.parse_args(argv)
    if not os.path.isfile(os.path.join(args.root, "CMakeLists.txt")) or not os.path.isdir(
            os.path.join(args.root, "src")):
        print("check-includes: no CMakeLists.txt and src/ in %s" % args.root, file=sys.stderr)
        return 2
    problems = check(args.root, args.allow)
    for p in problems:
        print(p)
    if problems:
        print("check-includes: %d problem(s); a module may include only the modules its DEPS "
              "in CMakeLists.txt reach, and no two modules may include each other" % len(problems))
        return 1
    print("check-includes: every cross-module include is declared; no cycles")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
