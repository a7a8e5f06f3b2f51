#include "platform/messages.h"

namespace dravel {

// This build carries no message catalogs; the configuration check refuses
// English, so the texts stay Russian.
bool translationsAvailable() { return false; }

void setLanguage(Language) {}

Language currentLanguage() { return Language::kRussian; }

const char* translate(const char* text) { return text; }

}  // namespace dravel
