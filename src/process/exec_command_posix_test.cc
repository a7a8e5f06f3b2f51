#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/subprocess.h"
#include "process/exec_command.h"

namespace dravel {
namespace {

// Awkward names run through a real shell arrive as one word, byte for byte.
const std::vector<std::string>& awkwardNames() {
  static const std::vector<std::string> names = {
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
  return names;
}

TEST(BuildExecCommand, AwkwardNamesReachTheCommandUnchanged) {
  const std::vector<std::string>& names = awkwardNames();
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

// A shell the command starts parses a placeholder's value again; the
// variables reach it as values, whatever the name holds and however deep.
TEST(ExecEnvironment, AwkwardNamesReachNestedShellsUnchanged) {
  const char* templates[] = {
      "sh -c 'printf %s \"$DRAVEL_FILE_NAME_FULL\"'",
      "sh -c \"printf %s \\\"\\$DRAVEL_FILE_NAME_FULL\\\"\"",
      "sh -c 'sh -c \"printf %s \\\"\\$DRAVEL_FILE_NAME_FULL\\\"\"'",
      "eval 'printf %s \"$DRAVEL_FILE_NAME_FULL\"'",
  };
  for (const char* tmpl : templates) {
    for (const std::string& name : awkwardNames()) {
      const std::string path = "/in/" + name;
      const std::string cmd = buildExecCommand(tmpl, path, "/out", name);
      const CommandResult r = runShellCommand(cmd, {}, execEnvironment(path, "/out", name));
      EXPECT_TRUE(r.ok()) << tmpl << " / " << name << ": " << r.describe() << " " << r.outputTail;
      EXPECT_EQ(r.outputTail, name) << tmpl;
    }
  }
  const std::string all =
      "printf '%s|%s|%s|%s' \"$DRAVEL_FILE_PATH_FULL\" \"$DRAVEL_FILE_NAME_FULL\" "
      "\"$DRAVEL_FILE_ONLY_NAME\" \"$DRAVEL_DST_DIR\"";
  const CommandResult r =
      runShellCommand(all, {}, execEnvironment("/in/a b.tar.gz", "/out dir", "a b.tar.gz"));
  EXPECT_EQ(r.outputTail, "/in/a b.tar.gz|a b.tar.gz|a b.tar|/out dir");
}

}  // namespace
}  // namespace dravel
