// What the process knows of its user and machine: names and directories for
// defaults (the log file's place, the SSH files, the instance name).
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace dravel {

// The name of the user the process runs as, or its number when it has none.
std::string currentUserName();

// The number of the user the process runs as (0 on Windows).
std::uint32_t currentUserId();

// Whether `info` (from linkStatus) is a file of the user the process runs
// as. Windows: always, its temporary directory being the user's own.
bool ownedByCurrentUser(const FileInfo& info);

// The file name (no directory) the program was started by.
std::string executableName();

// The directory for temporary files: TMPDIR, or /tmp when that is unset or
// empty; on Windows what GetTempPath says, without a trailing separator.
std::string temporaryDirectory();

// The user's home directory: HOME, else the user database's entry (Windows:
// USERPROFILE); empty when none is known.
std::string homeDirectory();

// The machine's host name; empty when it cannot be had.
std::string hostName();

}  // namespace dravel
