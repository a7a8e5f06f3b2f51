/*
 * Parses language names and lets string views use the C-string lookup.
 */
#include "platform/messages.h"

namespace dravel {

bool parseLanguage(std::string_view name, Language* out) {
  if (name == "ru") {
    *out = Language::kRussian;
    return true;
  }
  if (name == "en") {
    *out = Language::kEnglish;
    return true;
  }
  return false;
}

std::string translate(std::string_view text) {
  if (currentLanguage() == Language::kRussian) return std::string(text);
  // A view may lack the terminator the lookup needs, hence the copy.
  return translate(std::string(text).c_str());
}

}  // namespace dravel
