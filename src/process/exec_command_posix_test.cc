#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/subprocess.h"
#include "process/exec_command.h"

namespace dravel {
namespace {

// Awkward names run through a real shell arrive as one word, byte for byte.
TEST(BuildExecCommand, AwkwardNamesReachTheCommandUnchanged) {
  const std::vector<std::string> names = {
      "plain.txt", "with space.txt",
      "it's",      "say \"hi\"",
      "$HOME",     "$(touch pwned)",
      "`id`",      "a;b",
      "a&&b|c>d",  "new\nline",
      "-n",        "back\\slash",
      "tab\there", "*",
      "'",         "\"",
      "{dst_dir}", "~user",
      "#hash",
  };
  struct Template {
    const char* text;
    const char* prefix;  // what the template itself prints before the name
  };
  const Template templates[] = {
      {"printf %s {FILE_NAME_FULL}", ""},
      {"printf %s '{FILE_NAME_FULL}'", ""},
      {"printf %s \"{FILE_NAME_FULL}\"", ""},
      {"printf %s \"\\{FILE_NAME_FULL}\"", "\\"},
      {"printf %s \\{FILE_NAME_FULL}", ""},
      {"printf %s \"$(printf %s {FILE_NAME_FULL})\"", ""},
      {"printf %s \"`printf %s {FILE_NAME_FULL}`\"", ""},
      {"printf %s `printf %s \"{FILE_NAME_FULL}\"`", ""},
  };
  for (const Template& t : templates) {
    const std::string tmpl = t.text;
    // Command substitution drops trailing newlines, and an unquoted one
    // splits and globs its result: compare only what the template keeps.
    const bool substituted =
        tmpl.find('`') != std::string::npos || tmpl.find("$(") != std::string::npos;
    const bool unquotedSubst = tmpl.find("%s `") != std::string::npos;
    for (const std::string& name : names) {
      if (unquotedSubst && name.find_first_of(" \t\n*") != std::string::npos) continue;
      const std::string cmd = buildExecCommand(tmpl, "/in/" + name, "/out", name);
      const CommandResult r = runShellCommand(cmd);
      ASSERT_TRUE(r.startError.ok()) << r.startError.text();
      EXPECT_TRUE(r.ok()) << tmpl << " / " << name << ": " << r.describe() << " " << r.outputTail;
      std::string want = t.prefix + name;
      if (substituted) {
        while (!want.empty() && want.back() == '\n') want.pop_back();
      }
      EXPECT_EQ(r.outputTail, want) << tmpl << " / " << name << " -> " << cmd;
    }
  }
}

}  // namespace
}  // namespace dravel
