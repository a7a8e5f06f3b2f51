#!/usr/bin/env bash
# Extracts the service's own texts (the Russian literals given to the
# loggers, to translate() and to message()) into po/dravel.pot and merges
# them into po/en.po; and the command line's texts (the English literals
# given to cliText() and cliMessage(), domain dravel-cli) into
# po/dravel-cli.pot and po/ru.po. Run after adding or changing a text;
# scripts/check-messages.sh fails while a catalog lags behind the code.
set -euo pipefail
cd "$(dirname "$0")/.."

# The functions whose first argument is a text of the catalog.
keywords=(-k -ktranslate -kmessage -kerrorln -kerrorf -kreportError -kformatText)
for level in debug info warning error fatal; do
  for form in "" ln f w; do keywords+=("-k$level$form"); done
done

sources() {
  find src -name '*.cc' -o -name '*.h' | grep -v -e '_test\.cc$' -e '/fuzz/' -e 'test_support' | LC_ALL=C sort
}

cli_pot_of() {  # cli_pot_of <output>: the command line's catalog template
  sources | xgettext --from-code=UTF-8 --language=C++ --no-wrap --sort-output --add-location=file \
    --package-name=dravel-cli --msgid-bugs-address=dravel@localhost -k -kcliText -kcliMessage \
    -f - -o "$1"
}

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
if [[ "${1:-}" == "--cli-pot-to" ]]; then
  cli_pot_of "$2"
  exit 0
fi
pot_of po/dravel.pot
msgmerge --quiet --update --backup=none --no-wrap --sort-output --no-fuzzy-matching po/en.po po/dravel.pot
cli_pot_of po/dravel-cli.pot
if [[ ! -f po/ru.po ]]; then
  msginit --no-translator --no-wrap --locale=ru_RU.UTF-8 --input=po/dravel-cli.pot --output-file=po/ru.po
fi
msgmerge --quiet --update --backup=none --no-wrap --sort-output --no-fuzzy-matching po/ru.po po/dravel-cli.pot
