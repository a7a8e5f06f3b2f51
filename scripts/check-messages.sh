#!/usr/bin/env bash
# Every Russian text of the service has its English translation in
# po/en.po, with the same placeholders; every English text of the command
# line its Russian one in po/ru.po; the catalogs compile cleanly.
# scripts/update-po.sh brings a catalog up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
scripts/update-po.sh --pot-to "$tmp/dravel.pot"
scripts/update-po.sh --cli-pot-to "$tmp/dravel-cli.pot"
msgfmt --check-format --check-header -o /dev/null po/en.po
msgfmt --check-format --check-header -o /dev/null po/ru.po
python3 - "$tmp/dravel.pot" po/en.po "$tmp/dravel-cli.pot" po/ru.po <<'PY'
import re
import sys


def entries(path):
    """msgid -> msgstr of a catalog (no plurals or contexts are used)."""
    text = open(path, encoding="utf-8").read()
    out = {}
    for block in re.split(r"\n\s*\n", text):
        # A fuzzy entry is a guess msgmerge made: gettext does not use it.
        if re.search(r"^#,.*\bfuzzy\b", block, re.M) and 'msgid ""\nmsgstr' not in block:
            continue
        block = "\n".join(l for l in block.splitlines() if not l.startswith("#"))
        m = re.match(r'msgid ((?:"(?:[^"\\]|\\.)*"\s*)+)msgstr ((?:"(?:[^"\\]|\\.)*"\s*)+)$', block.strip())
        if not m:
            continue
        join = lambda s: "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', s))
        out[join(m.group(1))] = join(m.group(2))
    return out


pot, po = entries(sys.argv[1]), entries(sys.argv[2])
cyrillic = re.compile("[\u0400-\u04ff]")
placeholders = re.compile(r"\{[^{}]*\}|%[sd]")
bad = []
for msgid in pot:
    if not cyrillic.search(msgid):
        continue
    msgstr = po.get(msgid, "")
    if not msgstr:
        bad.append(f"untranslated: {msgid}")
    elif placeholders.findall(msgid) != placeholders.findall(msgstr):
        bad.append(f"placeholders differ: {msgid} -> {msgstr}")
    elif cyrillic.search(msgstr):
        bad.append(f"translation is not English: {msgid} -> {msgstr}")
if bad:
    print("check-messages: po/en.po lags behind the code (run scripts/update-po.sh, then translate):")
    print("\n".join("  " + b for b in bad))
    sys.exit(1)
print(f"check-messages: {sum(1 for m in pot if cyrillic.search(m))} texts, each translated")


def arguments(text):
    """The arguments a format text uses: {} counts in order, {N} names N."""
    out, auto = set(), 0
    for p in re.findall(r"\{([0-9]*)[^{}]*\}", text):
        if p:
            out.add(int(p))
        else:
            out.add(auto)
            auto += 1
    return out


# The command line's texts: English in the code, Russian in po/ru.po. A
# translation may reorder the arguments ({N}) and leave out only what the
# English grammar alone needs (a plural -s); it uses no other.
pot, po = entries(sys.argv[3]), entries(sys.argv[4])
bad = []
for msgid in pot:
    if not msgid:
        continue
    msgstr = po.get(msgid, "")
    if not msgstr:
        bad.append(f"untranslated: {msgid}")
    elif not arguments(msgstr) <= arguments(msgid) or (
            "{0}" not in msgid and arguments(msgstr) != arguments(msgid)):
        bad.append(f"placeholders differ: {msgid} -> {msgstr}")
    elif not cyrillic.search(msgstr) and msgid.strip():
        bad.append(f"translation is not Russian: {msgid} -> {msgstr}")
    elif msgid.endswith("\\n") != msgstr.endswith("\\n"):
        bad.append(f"line ends differ: {msgid} -> {msgstr}")
if bad:
    print("check-messages: po/ru.po lags behind the code (run scripts/update-po.sh, then translate):")
    print("\n".join("  " + b for b in bad))
    sys.exit(1)
print(f"check-messages: {len([m for m in pot if m])} command-line texts, each translated")
PY
