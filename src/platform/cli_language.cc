#include "platform/cli_language.h"

namespace dravel {
namespace {

bool isRussian(std::string_view name) {
  return name.substr(0, 2) == "ru" &&
         (name.size() == 2 || name[2] == '_' || name[2] == '.' || name[2] == '@');
}

}  // namespace

bool localeNamesRussian(std::string_view language, std::string_view lcAll,
                        std::string_view lcMessages, std::string_view lang) {
  const std::string_view locale = !lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang;
  // gettext translates nothing in the C locale, whatever LANGUAGE says.
  if (locale.empty() || locale == "C" || locale == "POSIX") return false;
  // LANGUAGE, when set, is all gettext reads: it takes the first entry with
  // a catalog, and Russian is the only one there is (English is the text as
  // written).
  if (!language.empty()) {
    while (true) {
      const std::size_t colon = language.find(':');
      if (isRussian(language.substr(0, colon))) return true;
      if (colon == std::string_view::npos) return false;
      language.remove_prefix(colon + 1);
    }
  }
  return isRussian(locale);
}

}  // namespace dravel
