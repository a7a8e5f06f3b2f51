// The console's page templates and stylesheet, compiled into the binary:
// they change with the code that fills them, never apart from it.
#pragma once

#include <string_view>

namespace dravel {

// Every page's frame: its head (Title, the Nav* classes) and its end; a
// page's own template goes between them.
std::string_view consoleHeadTemplate();
std::string_view consoleFootTemplate();

std::string_view consoleFilesTemplate();  // the search and its results
std::string_view consoleFileTemplate();   // one file's timeline
std::string_view consoleOwedTemplate();   // everything owed now
std::string_view consoleRulesTemplate();  // per group and rule

// The stylesheet every page links to (/console.css).
std::string_view consoleStylesheet();

}  // namespace dravel
