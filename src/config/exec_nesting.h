// Where an exec template hands a placeholder's value to a second shell.
//
// A placeholder is quoted for the template's own shell. A shell that the
// command starts in turn (sh -c "...", bash -c, su -c, ssh, eval) parses the
// text it is given again, so a file name standing there can end the quotes
// and run code. The safe form is the environment variable the command gets
// beside the placeholder, written inside single quotes so that the inner
// shell, not the outer one, expands it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dravel {

struct NestedPlaceholder {
  std::string placeholder;  // "{FILE_NAME_FULL}", or "$DRAVEL_FILE_NAME_FULL"
  std::string variable;     // "DRAVEL_FILE_NAME_FULL"
  std::string shell;        // what parses it again: "sh -c", "ssh", "eval"
  // True for a "$DRAVEL_..." the template's own shell expands (it stands in
  // double quotes or bare) before the inner shell parses the result.
  bool expandedOutside = false;
};

// Each placeholder, and each $DRAVEL_ variable expanded too early, that
// stands in text a second shell parses, in template order. Templates are
// read with the POSIX shell's quoting rules.
std::vector<NestedPlaceholder> nestedPlaceholders(std::string_view execText);

}  // namespace dravel
