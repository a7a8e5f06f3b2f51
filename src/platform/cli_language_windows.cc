#include "platform/cli_language.h"

namespace dravel {

// This build carries no message catalogs: the command line speaks English.
void useTerminalLanguage() {}

void useWrittenLanguage() {}

const char* cliText(const char* text) { return text; }

}  // namespace dravel
