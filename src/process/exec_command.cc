#include "process/exec_command.h"

#include <array>
#include <vector>

#include "base/path_style.h"

namespace dravel {

namespace {

// Where in the shell's grammar a byte of the template stands. Only what
// decides how an inserted word must be quoted is tracked: quotes, backslash
// escapes, and the fresh contexts that $(...) and `...` open.
enum class Ctx {
  kBare,       // top level, outside any quotes
  kSingle,     // inside '...'
  kDouble,     // inside "..."
  kSubst,      // inside $(...): parsed afresh, like the top level
  kBackquote,  // inside `...`: parsed afresh after one layer of \ removal
};

struct Frame {
  Ctx ctx;
  int parens = 0;         // open '(' inside a $(...) frame
  bool inDouble = false;  // a `...` frame that stands inside "..."
};

bool bareLike(Ctx c) { return c == Ctx::kBare || c == Ctx::kSubst || c == Ctx::kBackquote; }

// Characters a backslash escapes inside "...".
bool doubleSpecial(char c) { return c == '\\' || c == '"' || c == '$' || c == '`' || c == '\n'; }

std::string singleQuoted(std::string_view v, bool wrap) {
  std::string out;
  out.reserve(v.size() + 8);
  if (wrap) out += '\'';
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  if (wrap) out += '\'';
  return out;
}

std::string doubleEscaped(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 8);
  for (char c : v) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The value written so that the shell, reading it at the innermost context of
// `stack`, yields exactly `v` as (part of) one word.
std::string quoteFor(const std::vector<Frame>& stack, std::string_view v) {
  const Ctx top = stack.back().ctx;
  std::string text;
  if (top == Ctx::kSingle) {
    text = singleQuoted(v, false);
  } else if (top == Ctx::kDouble) {
    text = doubleEscaped(v);
  } else {
    text = singleQuoted(v, true);
  }
  // Each enclosing `...` strips one layer of backslashes before its text is
  // parsed, innermost layer last applied, so wrap from the inside out.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->ctx != Ctx::kBackquote) continue;
    std::string wrapped;
    wrapped.reserve(text.size() + 8);
    for (char c : text) {
      if (c == '\\' || c == '`' || c == '$' || (it->inDouble && c == '"')) wrapped += '\\';
      wrapped += c;
    }
    text = std::move(wrapped);
  }
  return text;
}

struct Placeholder {
  std::string_view name;
  std::string_view value;
};

// The placeholder starting at text[i], if any.
const Placeholder* placeholderAt(std::string_view text, std::size_t i,
                                 const std::array<Placeholder, 4>& all) {
  if (text[i] != '{') return nullptr;
  for (const Placeholder& p : all) {
    if (text.substr(i, p.name.size()) == p.name) return &p;
  }
  return nullptr;
}

std::string_view lastElement(std::string_view path) {
  const std::size_t pos =
      kNativePathStyle == PathStyle::kWindows ? path.find_last_of("/\\") : path.find_last_of('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// cmd.exe's grammar: every value goes through cmdWord() (Windows'
// shellWord()), a quoted word whose every special character is escaped.
// Inside quotes of the template cmd.exe takes no escape, so there is no
// form that keeps a value whole: the template's quote is closed by the
// word's first character and the value stays escaped, never a command, if
// no longer one clean word (the README says to leave placeholders
// unquoted on Windows). A ^ of the template outside quotes escapes the
// next character.
std::string buildCmdCommand(std::string_view execText, const std::array<Placeholder, 4>& all) {
  std::string out;
  out.reserve(execText.size() + 64);
  bool quoted = false;
  std::size_t i = 0;
  while (i < execText.size()) {
    const char c = execText[i];
    if (const Placeholder* p = placeholderAt(execText, i, all)) {
      i += p->name.size();
      out += cmdWord(p->value);
      continue;
    }
    if (!quoted && c == '^' && i + 1 < execText.size()) {
      // "^{X}" escaped only the value's first character, which is literal
      // already; a kept caret would escape the escape in front of it.
      if (placeholderAt(execText, i + 1, all) == nullptr) out += execText.substr(i, 2);
      i += placeholderAt(execText, i + 1, all) == nullptr ? 2 : 1;
      continue;
    }
    if (c == '"') quoted = !quoted;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

CommandLimits execLimits(const CopyRule& rule) {
  CommandLimits limits;
  if (rule.ExecTimeout > 0) limits.timeout = std::chrono::seconds(rule.ExecTimeout);
  return limits;
}

CommandEnvironment execEnvironment(std::string_view fullSrcFilePath,
                                   std::string_view fullDstFileDir, std::string_view srcFile) {
  return {
      {"DRAVEL_FILE_PATH_FULL", std::string(fullSrcFilePath)},
      {"DRAVEL_FILE_NAME_FULL", std::string(lastElement(fullSrcFilePath))},
      {"DRAVEL_FILE_ONLY_NAME", fileOnlyName(srcFile)},
      {"DRAVEL_DST_DIR", std::string(fullDstFileDir)},
  };
}

std::string fileOnlyName(std::string_view srcFile) {
  const std::size_t dot = srcFile.rfind('.');
  return std::string(dot == std::string_view::npos ? srcFile : srcFile.substr(0, dot));
}

std::string buildExecCommand(std::string_view execText, std::string_view fullSrcFilePath,
                             std::string_view fullDstFileDir, std::string_view srcFile) {
  return buildExecCommand(execText, fullSrcFilePath, fullDstFileDir, srcFile, shellGrammar());
}

std::string buildExecCommand(std::string_view execText, std::string_view fullSrcFilePath,
                             std::string_view fullDstFileDir, std::string_view srcFile,
                             ShellGrammar grammar) {
  const std::string onlyName = fileOnlyName(srcFile);
  const std::array<Placeholder, 4> all = {{
      {"{FILE_PATH_FULL}", fullSrcFilePath},
      {"{dst_dir}", fullDstFileDir},
      {"{FILE_ONLY_NAME}", onlyName},
      {"{FILE_NAME_FULL}", lastElement(fullSrcFilePath)},
  }};
  if (grammar == ShellGrammar::kCmd) return buildCmdCommand(execText, all);

  std::string out;
  out.reserve(execText.size() + 64);
  std::vector<Frame> stack{{Ctx::kBare}};
  std::size_t i = 0;
  while (i < execText.size()) {
    const char c = execText[i];
    Frame& top = stack.back();

    if (const Placeholder* p = placeholderAt(execText, i, all)) {
      out += quoteFor(stack, p->value);
      i += p->name.size();
      continue;
    }

    if (top.ctx == Ctx::kSingle) {
      if (c == '\'') stack.pop_back();
      out += c;
      ++i;
      continue;
    }

    if (c == '\\' && i + 1 < execText.size()) {
      const Placeholder* p = placeholderAt(execText, i + 1, all);
      if (top.ctx == Ctx::kDouble) {
        if (p != nullptr) {
          // "\{X}" means a literal backslash before the value; double it so it
          // cannot pair with the value's first character.
          out += "\\\\";
          out += quoteFor(stack, p->value);
          i += 1 + p->name.size();
        } else if (doubleSpecial(execText[i + 1])) {
          out += execText.substr(i, 2);
          i += 2;
        } else {
          out += c;
          ++i;
        }
        continue;
      }
      if (p != nullptr) {
        // Outside quotes "\{X}" only escaped the value's first character: the
        // quoted value is literal already, and a kept backslash would pair
        // with its opening quote.
        out += quoteFor(stack, p->value);
        i += 1 + p->name.size();
      } else {
        out += execText.substr(i, 2);
        i += 2;
      }
      continue;
    }

    if (c == '$' && i + 1 < execText.size() && execText[i + 1] == '(') {
      stack.push_back({Ctx::kSubst});
      out += "$(";
      i += 2;
      continue;
    }

    if (c == '`') {
      if (top.ctx == Ctx::kBackquote) {
        stack.pop_back();
      } else {
        const bool inDouble = top.ctx == Ctx::kDouble;
        stack.push_back({Ctx::kBackquote, 0, inDouble});
      }
      out += c;
      ++i;
      continue;
    }

    if (top.ctx == Ctx::kDouble) {
      if (c == '"') stack.pop_back();
    } else if (bareLike(top.ctx)) {
      if (c == '\'') {
        stack.push_back({Ctx::kSingle});
      } else if (c == '"') {
        stack.push_back({Ctx::kDouble});
      } else if (top.ctx == Ctx::kSubst && c == '(') {
        ++top.parens;
      } else if (top.ctx == Ctx::kSubst && c == ')') {
        if (top.parens == 0) {
          stack.pop_back();
        } else {
          --top.parens;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace dravel
