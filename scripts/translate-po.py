#!/usr/bin/env python3
"""Fills translations into a catalog: translate-po.py [--po po/ru.po] 'text=translation' ...
(for texts scripts/update-po.sh brought in with an empty translation; the
catalog is po/en.po unless --po names another)."""
import re
import sys

args = sys.argv[1:]
path = "po/en.po"
if args[:1] == ["--po"]:
    path, args = args[1], args[2:]
text = open(path, encoding="utf-8").read()
for pair in args:
    ru, en = pair.split("=", 1)
    q = lambda s: '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    entry = re.compile(r"(msgid " + re.escape(q(ru)) + r"\nmsgstr )\"\"\n")
    text, n = entry.subn(lambda m: m.group(1) + q(en) + "\n", text)
    if n != 1:
        sys.exit(f"translate-po: no untranslated entry for {ru!r}")
open(path, "w", encoding="utf-8").write(text)
