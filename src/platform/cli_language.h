// The language of the command line's own texts (--help, usage errors,
// --check findings, the output of the subcommands): English as written in
// the code, or Russian from the "dravel-cli" message catalog when the
// terminal's locale names Russian. The service's texts are another matter
// (platform/messages.h): its log does not follow the terminal.
//
// Only the command line turns this on (useTerminalLanguage), before any
// text is translated; until then, and in the service, every text stays as
// it is written.
#pragma once

#include <string_view>

namespace dravel {

// Whether gettext would show this domain's Russian catalog: nothing is
// translated when the locale (the first set of LC_ALL, LC_MESSAGES, LANG) is
// "C" or "POSIX"; otherwise LANGUAGE, when set, decides alone (a list, read
// until an entry with a catalog: a Russian one), else the locale's name.
// Arguments are the variables' values, empty when unset.
bool localeNamesRussian(std::string_view language, std::string_view lcAll,
                        std::string_view lcMessages, std::string_view lang);

// Reads the environment (nothing where the build has no catalogs: Windows).
void useTerminalLanguage();

// Back to the texts as written: the service, once started, does not speak
// the language of the terminal it was started from.
void useWrittenLanguage();

// The text in the command line's language; `text` itself in English. The
// pointer stays valid for the life of the process.
const char* cliText(const char* text);

// Marks a text of the "dravel-cli" catalog kept in a table and translated
// where it is used; returns it unchanged.
constexpr const char* cliMessage(const char* text) { return text; }

}  // namespace dravel
