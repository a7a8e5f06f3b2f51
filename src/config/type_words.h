// Type errors in the words of the configuration's own keys, for `--check`:
// `scangroups[0].src_dirs: expected a list of strings, got the string "in"`.
// The service's own error keeps the decoder's fixed form.
#pragma once

#include <string>
#include <string_view>

#include "config/yaml_scalar.h"

namespace dravel {

// "scangroups.0.src_dirs" (a ConfigSource path) → "scangroups[0].src_dirs".
std::string keyPathWords(std::string_view dottedPath);

// What a field of the decoder's type `type` ("[]string", "int",
// "main.CopyRule") takes: "a list of strings", "a whole number", ...
std::string expectedWords(std::string_view type);

// What was written: `the string "in"`, `the number 5`, `a list`, ...; a
// scalar's `kind` is what it resolved to.
std::string gotScalarWords(ScalarKind kind, std::string_view value);
std::string gotListWords();
std::string gotMappingWords();

}  // namespace dravel
