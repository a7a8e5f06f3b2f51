#include "config/exec_nesting.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace dravel {
namespace {

// The placeholders of an exec template and the variables that carry their
// values (the process module fills both in).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPlaceholders = {{
    {"{FILE_PATH_FULL}", "DRAVEL_FILE_PATH_FULL"},
    {"{FILE_NAME_FULL}", "DRAVEL_FILE_NAME_FULL"},
    {"{FILE_ONLY_NAME}", "DRAVEL_FILE_ONLY_NAME"},
    {"{dst_dir}", "DRAVEL_DST_DIR"},
}};

enum class Quote { kBare, kSingle, kDouble };

// One word of a simple command: its text as written, and the quoting each
// byte stands in.
struct Word {
  std::string text;
  std::vector<Quote> quotes;
};

// The template split into simple commands, each a list of words. Operators
// (; & | ( ) `) and line breaks end a command; $( and ` open a new one.
std::vector<std::vector<Word>> commands(std::string_view t) {
  std::vector<std::vector<Word>> out(1);
  Word word;
  Quote q = Quote::kBare;
  auto endWord = [&] {
    if (!word.text.empty()) out.back().push_back(std::move(word));
    word = Word{};
  };
  auto endCommand = [&] {
    endWord();
    if (!out.back().empty()) out.emplace_back();
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (q == Quote::kBare) {
      if (c == ' ' || c == '\t') {
        endWord();
        continue;
      }
      if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\n') {
        endCommand();
        continue;
      }
      if (c == '$' && i + 1 < t.size() && t[i + 1] == '(') {
        endCommand();
        ++i;
        continue;
      }
    }
    word.text += c;
    word.quotes.push_back(q);
    if (c == '\\' && q != Quote::kSingle && i + 1 < t.size()) {
      word.text += t[++i];
      word.quotes.push_back(q);
    } else if (c == '\'' && q != Quote::kDouble) {
      q = q == Quote::kSingle ? Quote::kBare : Quote::kSingle;
    } else if (c == '"' && q != Quote::kSingle) {
      q = q == Quote::kDouble ? Quote::kBare : Quote::kDouble;
    }
  }
  endCommand();
  return out;
}

// The word as the command name it would be: quotes and escapes gone, the
// directory part too ("/bin/sh" -> "sh").
std::string commandName(const Word& w) {
  std::string plain;
  for (char c : w.text) {
    if (c != '\'' && c != '"' && c != '\\') plain += c;
  }
  const std::size_t slash = plain.rfind('/');
  return slash == std::string::npos ? plain : plain.substr(slash + 1);
}

bool isShell(std::string_view name) {
  constexpr std::string_view kShells[] = {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"};
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// An option word that holds -c: "-c", "-ec", "-lc"; su's "--command" too.
bool commandOption(std::string_view w, bool su) {
  if (su && (w == "--command" || w.substr(0, 10) == "--command=")) return true;
  return w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string_view::npos;
}

bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// "$VAR" or "${VAR}" at text[i], as written there; empty if neither.
std::string variableAt(const std::string& text, std::size_t i, std::string_view variable) {
  const std::string braced = "${" + std::string(variable) + "}";
  if (text.compare(i, braced.size(), braced) == 0) return braced;
  const std::string bare = "$" + std::string(variable);
  if (text.compare(i, bare.size(), bare) != 0) return {};
  const std::size_t end = i + bare.size();
  return end < text.size() && nameChar(text[end]) ? std::string() : bare;
}

void findIn(const Word& w, const std::string& shell, std::vector<NestedPlaceholder>* out) {
  for (std::size_t i = 0; i < w.text.size(); ++i) {
    for (const auto& [name, variable] : kPlaceholders) {
      if (w.text.compare(i, name.size(), name) == 0) {
        out->push_back({std::string(name), std::string(variable), shell, false});
      }
      // Outside single quotes (and unescaped) the outer shell expands it.
      if (w.quotes[i] == Quote::kSingle || (i > 0 && w.text[i - 1] == '\\')) continue;
      if (std::string written = variableAt(w.text, i, variable); !written.empty()) {
        out->push_back({std::move(written), std::string(variable), shell, true});
      }
    }
  }
}

}  // namespace

std::vector<NestedPlaceholder> nestedPlaceholders(std::string_view execText) {
  std::vector<NestedPlaceholder> out;
  for (const std::vector<Word>& words : commands(execText)) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string name = commandName(words[i]);
      if (name == "ssh" || name == "eval") {
        // Every later word is joined and parsed again (on the server, or
        // here).
        for (std::size_t j = i + 1; j < words.size(); ++j) findIn(words[j], name, &out);
        break;
      }
      const bool su = name == "su";
      if (!su && !isShell(name)) continue;
      // The word after -c is the script; later words are its arguments,
      // which stay values ("$1").
      for (std::size_t j = i + 1; j + 1 < words.size(); ++j) {
        const std::string option = commandName(words[j]);
        if (commandOption(option, su)) {
          if (option.find('=') == std::string::npos) {
            findIn(words[j + 1], name + " " + option, &out);
          } else {
            findIn(words[j], name + " --command", &out);
          }
          break;
        }
        if (!su && (option.empty() || option[0] != '-'))
          break;  // a script file: nothing parsed again
      }
      break;
    }
  }
  return out;
}

}  // namespace dravel
