#!/usr/bin/env bash
# Extracts the service's own texts (the Russian literals given to the
# loggers, to translate() and to message()) into po/dravel.pot and merges
# them into every catalog under po/. Run after adding or changing a text;
# scripts/check-messages.sh fails while a catalog lags behind the code.
set -euo pipefail
cd "$(dirname "$0")/.."

# The functions whose first argument is a text of the catalog.
keywords=(-k -ktranslate -kmessage -kerrorln -kerrorf -kreportError -kformatText)
for level in debug info warning error fatal; do
  for form in "" ln f w; do keywords+=("-k$level$form"); done
done

pot_of() {  # pot_of <output>: the catalog template of the sources as they are
  find src -name '*.cc' -o -name '*.h' | grep -v -e '_test\.cc$' -e '/fuzz/' -e 'test_support' | LC_ALL=C sort |
    xgettext --from-code=UTF-8 --language=C++ --no-wrap --sort-output --add-location=file \
      --package-name=dravel --msgid-bugs-address=dravel@localhost "${keywords[@]}" \
      -f - -o "$1"
}

if [[ "${1:-}" == "--pot-to" ]]; then
  pot_of "$2"
  exit 0
fi
pot_of po/dravel.pot
for po in po/*.po; do
  msgmerge --quiet --update --backup=none --no-wrap --sort-output --no-fuzzy-matching "$po" po/dravel.pot
done
