// The language of the service's own texts (log, journal, status page). The
// texts are written in Russian in the code and are their own catalog keys:
// with Russian (the default) every text is written exactly as it stands and
// no catalog is read; with English each is looked up in the "dravel" message
// catalog (GNU gettext), a text without a translation staying as it is.
//
// Thread safety: setLanguage may be called while other threads translate;
// each translation sees the old language or the new one.
#pragma once

#include <string>
#include <string_view>

namespace dravel {

enum class Language { kRussian, kEnglish };

// The value of the configuration's `language` key: "ru", "en"; false for
// anything else.
bool parseLanguage(std::string_view name, Language* out);

// False where the build has no message catalogs (the Windows build): English
// is then refused by the configuration check.
bool translationsAvailable();

void setLanguage(Language language);
Language currentLanguage();

// The text in the current language; `text` itself in Russian. The returned
// pointer stays valid for the life of the process.
const char* translate(const char* text);
std::string translate(std::string_view text);

// Marks a text of the catalog that is translated where it is written (a
// name kept in a table); returns it unchanged.
constexpr const char* message(const char* text) { return text; }

}  // namespace dravel
