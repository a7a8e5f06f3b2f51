// The command text of an "exec" rule: the configured template with its
// placeholders filled in, quoted so that every value reaches the shell as
// exactly one word, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/subprocess.h"

namespace dravel {

// Replaces "{FILE_PATH_FULL}" (fullSrcFilePath), "{dst_dir}" (fullDstFileDir),
// "{FILE_ONLY_NAME}" (srcFile without its final extension) and
// "{FILE_NAME_FULL}" (last element of fullSrcFilePath) in execText.
//
// Each value is quoted for the shell context in which its placeholder stands
// (bare, inside '...' or inside "..."), so file names with blanks, quotes, $,
// backquotes or semicolons never change what the command does. Substitution
// is one pass over execText: text brought in by a value is never scanned for
// placeholders again.
//
// The quoting follows the grammar of the shell runShellCommand() runs:
// POSIX sh, or cmd.exe on Windows, where every value goes through
// shellWord() (a quoted, caret-escaped word) and is meant to stand outside
// the template's own quotes.
std::string buildExecCommand(std::string_view execText, std::string_view fullSrcFilePath,
                             std::string_view fullDstFileDir, std::string_view srcFile);
// The same for the grammar named.
std::string buildExecCommand(std::string_view execText, std::string_view fullSrcFilePath,
                             std::string_view fullDstFileDir, std::string_view srcFile,
                             ShellGrammar grammar);

// The placeholders' values as environment variables, for every exec
// command: DRAVEL_FILE_PATH_FULL, DRAVEL_FILE_NAME_FULL, DRAVEL_FILE_ONLY_NAME
// and DRAVEL_DST_DIR. A shell started by the command (sh -c "...", ssh,
// eval) parses a placeholder's quoted value again; "$DRAVEL_FILE_NAME_FULL"
// written inside it is expanded there, once, and never parsed.
CommandEnvironment execEnvironment(std::string_view fullSrcFilePath,
                                   std::string_view fullDstFileDir, std::string_view srcFile);

// The time limit of an "exec" rule's command (exec_timeout; none when 0 or
// less).
CommandLimits execLimits(const CopyRule& rule);

// The bare name with only its final extension removed: "a.txt.txt" -> "a.txt",
// "archive.tar.gz" -> "archive.tar", "README" -> "README", ".profile" -> "".
std::string fileOnlyName(std::string_view srcFile);

}  // namespace dravel
