#!/usr/bin/env python3
"""Fills translations into po/en.po: translate-po.py 'Russian text=English text' ...
(for texts scripts/update-po.sh brought in with an empty translation)."""
import re
import sys

path = "po/en.po"
text = open(path, encoding="utf-8").read()
for pair in sys.argv[1:]:
    ru, en = pair.split("=", 1)
    q = lambda s: '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    entry = re.compile(r"(msgid " + re.escape(q(ru)) + r"\nmsgstr )\"\"\n")
    text, n = entry.subn(lambda m: m.group(1) + q(en) + "\n", text)
    if n != 1:
        sys.exit(f"translate-po: no untranslated entry for {ru!r}")
open(path, "w", encoding="utf-8").write(text)
