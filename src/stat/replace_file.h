// Rewriting a file so that readers, and a crash at any moment, only ever see
// the old content or the new content in full.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel {

// Replaces the content of `name` with `data`: writes a temporary file beside
// it, flushes it to disk, renames it over `name` and flushes the directory.
// A new file gets mode 0666 limited by the file-creation mask; an existing
// one keeps its permission bits. When `name` is a symbolic link, the file it
// points to is replaced. On failure the temporary file is removed and `name`
// is left as it was.
Error replaceFileContent(const std::string& name, std::string_view data);

}  // namespace dravel
