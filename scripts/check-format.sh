#!/usr/bin/env bash
# Fails when a C++ file a change touches differs from the layout .clang-format
# gives it (Debian's clang-format 14; other versions lay out some constructs
# differently).
#
#   scripts/check-format.sh          files changed against the base, and new
#                                    files git does not ignore
#   scripts/check-format.sh --all    every C++ file under src/ and bench/
#
# The base is $DRAVEL_FORMAT_BASE, else the merge-base with origin/main when
# that branch exists, else HEAD~1. CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

if [[ -n "${CLANG_FORMAT:-}" ]]; then
  clang_format=$CLANG_FORMAT
elif command -v clang-format-14 >/dev/null; then
  clang_format=clang-format-14
else
  clang_format=clang-format
fi
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (Debian: apt-get install clang-format)" >&2
  exit 2
fi

is_cxx() { [[ $1 =~ \.(h|hpp|cc|cpp)$ ]]; }

files=()
if $all; then
  while IFS= read -r -d '' f; do
    is_cxx "$f" && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- src bench)
else
  base=${DRAVEL_FORMAT_BASE:-}
  if [[ -z $base ]]; then
    if git rev-parse -q --verify origin/main >/dev/null; then
      base=$(git merge-base HEAD origin/main)
    elif git rev-parse -q --verify HEAD~1 >/dev/null; then
      base=HEAD~1
    else
      base=$(git hash-object -t tree /dev/null)  # a first commit: all of it
    fi
  fi
  if ! git rev-parse -q --verify "$base^{tree}" >/dev/null; then
    echo "check-format: no such base: $base" >&2
    exit 2
  fi
  # Deleted files are gone; renamed ones count under their new name.
  while IFS= read -r -d '' f; do
    is_cxx "$f" && [[ -f $f ]] && files+=("$f")
  done < <(git diff -z --name-only --diff-filter=d "$base" --
           git ls-files -z --others --exclude-standard)
fi

offending=()
for f in ${files[@]+"${files[@]}"}; do
  if ! "$clang_format" --dry-run -Werror "$f" >/dev/null 2>&1; then
    offending+=("$f")
  fi
done

what="${#files[@]} C++ file(s)"
$all || what+=" changed against ${base:0:12}"
if ((${#offending[@]} == 0)); then
  echo "check-format: $what laid out as .clang-format says"
  exit 0
fi
echo "check-format: of $what, ${#offending[@]} differ from .clang-format:"
printf '  %s\n' "${offending[@]}"
quoted=$(printf ' %q' "${offending[@]}")
echo "See the changes:  for f in$quoted; do $clang_format \"\$f\" | diff -u \"\$f\" -; done"
echo "Make them:        $clang_format -i$quoted"
exit 1
