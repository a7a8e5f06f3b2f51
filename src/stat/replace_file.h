// Rewriting a file so that readers, and a crash at any moment, only ever see
// the old content or the new content in full.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace dravel {

// Replaces the content of `name` with `data`: writes a temporary file beside
// it, flushes it to disk, renames it over `name` and flushes the directory.
// A new file gets mode 0666 limited by the file-creation mask; an existing
// one keeps its permission bits. When `name` is a symbolic link, the file it
// points to is replaced. On failure the temporary file is removed and `name`
// is left as it was.
//
// `contentTime`, when set, becomes the new file's modification time: the
// moment its content stood for, to the nanosecond (the file system's own
// clock is coarser, so its stamp may fall before what the content holds).
Error replaceFileContent(const std::string& name, std::string_view data,
                         std::optional<WallTime> contentTime = std::nullopt);

}  // namespace dravel
