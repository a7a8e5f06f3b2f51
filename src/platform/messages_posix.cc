#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include "platform/messages.h"

#ifndef DRAVEL_LOCALE_DIR
#define DRAVEL_LOCALE_DIR "/usr/share/locale"
#endif

namespace dravel {
namespace {

constexpr const char* kDomain = "dravel";

std::atomic<Language> language{Language::kRussian};

// The catalogs beside the binary (a build tree) come before the installed
// ones.
std::string catalogDir() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    dir += "locale";
    if (::access((dir + "/C.UTF-8/LC_MESSAGES/dravel.mo").c_str(), R_OK) == 0) return dir;
  }
  return DRAVEL_LOCALE_DIR;
}

// gettext translates nothing in the "C" locale, and a daemon's environment
// often names no other: the messages category is put in "C.UTF-8", always
// present, whose catalog the package installs with the English one. Only
// the messages category changes, so nothing else the service does depends
// on the environment's locale.
void bindCatalog() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setlocale(LC_MESSAGES, "C.UTF-8");
    ::bindtextdomain(kDomain, catalogDir().c_str());
    ::bind_textdomain_codeset(kDomain, "UTF-8");
  });
}

}  // namespace

bool translationsAvailable() { return true; }

void setLanguage(Language l) {
  if (l == Language::kEnglish) bindCatalog();
  language.store(l, std::memory_order_release);
}

Language currentLanguage() { return language.load(std::memory_order_acquire); }

const char* translate(const char* text) {
  if (currentLanguage() == Language::kRussian || text == nullptr || *text == '\0') return text;
  return ::dgettext(kDomain, text);
}

}  // namespace dravel
