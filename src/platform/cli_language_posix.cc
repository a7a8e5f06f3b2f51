#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/cli_language.h"

#ifndef DRAVEL_LOCALE_DIR
#define DRAVEL_LOCALE_DIR "/usr/share/locale"
#endif

namespace dravel {
namespace {

constexpr const char* kDomain = "dravel-cli";

std::atomic<bool> russian{false};

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// As for the service's catalog: beside the binary (a build tree) first,
// then the installed one.
std::string catalogDir() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    dir += "locale";
    if (::access((dir + "/C.UTF-8/LC_MESSAGES/dravel-cli.mo").c_str(), R_OK) == 0) return dir;
  }
  return DRAVEL_LOCALE_DIR;
}

}  // namespace

// The terminal's ru_RU.UTF-8 is often not generated on the machine, so the
// locale is not asked for: the messages category is put in "C.UTF-8",
// always present, under which the package installs the Russian catalog of
// this domain (the language was decided from the variables above).
void useTerminalLanguage() {
  if (!localeNamesRussian(variable("LANGUAGE"), variable("LC_ALL"), variable("LC_MESSAGES"),
                          variable("LANG"))) {
    return;
  }
  ::setlocale(LC_MESSAGES, "C.UTF-8");
  ::bindtextdomain(kDomain, catalogDir().c_str());
  ::bind_textdomain_codeset(kDomain, "UTF-8");
  russian.store(true, std::memory_order_release);
}

void useWrittenLanguage() { russian.store(false, std::memory_order_release); }

const char* cliText(const char* text) {
  if (!russian.load(std::memory_order_acquire) || text == nullptr || *text == '\0') return text;
  return ::dgettext(kDomain, text);
}

}  // namespace dravel
