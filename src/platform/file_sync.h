// Making a written file, and a new name for it, durable.
#pragma once

#include <string>

#include "base/error.h"

namespace dravel {

// The content written through `fd` (from openForWriting) reaches the disk
// before this returns; `name` names the file in the error.
Error syncDescriptor(int fd, const std::string& name);

// A name just made in `dir` survives a crash. Windows has no such call for
// directories (the rename is journalled): nothing to do there.
Error syncDirectoryEntries(const std::string& dir);

}  // namespace dravel
