#include "config/type_words.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/cli_language.h"

namespace dravel {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value shown in a message: quoted, long ones cut, control characters
// escaped so the line stays one line.
std::string shown(std::string_view value) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : value.substr(0, kMax)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  if (value.size() > kMax) out += "...";
  return "\"" + out + "\"";
}

}  // namespace

std::string keyPathWords(std::string_view dottedPath) {
  std::string out;
  std::size_t start = 0;
  while (start <= dottedPath.size()) {
    std::size_t dot = dottedPath.find('.', start);
    if (dot == std::string_view::npos) dot = dottedPath.size();
    const std::string_view element = dottedPath.substr(start, dot - start);
    if (allDigits(element) && !out.empty()) {
      out += fmt::format("[{}]", element);
    } else {
      if (!out.empty()) out += '.';
      out += element;
    }
    start = dot + 1;
  }
  return out;
}

std::string expectedWords(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"string", cliMessage("a string")},
      {"bool", cliMessage("true or false")},
      {"int", cliMessage("a whole number")},
      {"[]string", cliMessage("a list of strings")},
      {"[]main.ScanGroup", cliMessage("a list of scan groups")},
      {"main.ScanGroup", cliMessage("a scan group (a mapping of its keys)")},
      {"map[int]main.CopyRule", cliMessage("a mapping of rule numbers to rules")},
      {"main.CopyRule", cliMessage("a rule (a mapping of its keys)")},
      {"main.SFTPupload", cliMessage("an SFTP mapping (ip_server, login, ...)")},
      {"main.Config", cliMessage("a mapping of settings")},
  };
  for (const auto& [name, words] : kWords) {
    if (name == type) return cliText(words.data());
  }
  return std::string(type);
}

std::string gotScalarWords(ScalarKind kind, std::string_view value) {
  switch (kind) {
    case ScalarKind::kNull:
      return cliText("nothing (null)");
    case ScalarKind::kBool:
      return fmt::format(fmt::runtime(cliText("the truth value {}")), value);
    case ScalarKind::kInt:
    case ScalarKind::kFloat:
      return fmt::format(fmt::runtime(cliText("the number {}")), value);
    case ScalarKind::kTimestamp:
      return fmt::format(fmt::runtime(cliText("the date {}")), value);
    case ScalarKind::kMerge:
    case ScalarKind::kStr:
      break;
  }
  return cliText("the string ") + shown(value);
}

std::string gotListWords() { return cliText("a list"); }
std::string gotMappingWords() { return cliText("a mapping"); }

}  // namespace dravel
