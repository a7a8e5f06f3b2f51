#include "process/exec_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace dravel {
namespace {

struct QuoteCase {
  const char* name;
  const char* execText;
  const char* path;
  const char* want;
};

// How a value is written for the context its placeholder stands in.
TEST(BuildExecCommand, QuotesForEachShellContext) {
  const QuoteCase cases[] = {
      {"bare plain", "gzip {FILE_PATH_FULL}", "/in/a.txt", "gzip '/in/a.txt'"},
      {"bare quote", "cat {FILE_PATH_FULL}", "/in/it's", "cat '/in/it'\\''s'"},
      {"single", "cat '{FILE_PATH_FULL}'", "/in/it's", "cat '/in/it'\\''s'"},
      {"single mid-word", "cat 'x{FILE_PATH_FULL}y'", "/a b", "cat 'x/a by'"},
      {"double", "cp \"{FILE_PATH_FULL}\" /x", "/in/a \"$b\" `c` \\d",
       "cp \"/in/a \\\"\\$b\\\" \\`c\\` \\\\d\" /x"},
      {"double after closed single", "echo 'q' \"{FILE_PATH_FULL}\"", "$x",
       "echo 'q' \"\\$x\""},
      {"single quote inside double", "echo \"it's {FILE_PATH_FULL}\"", "$x",
       "echo \"it's \\$x\""},
      {"escaped quote outside", "echo \\' {FILE_PATH_FULL}", "a'b",
       "echo \\' 'a'\\''b'"},
      {"escaped quote in double", "echo \"\\\" {FILE_PATH_FULL}\"", "$x",
       "echo \"\\\" \\$x\""},
      {"after backslash bare", "echo \\{FILE_PATH_FULL}", "a;b", "echo 'a;b'"},
      {"after backslash double", "echo \"\\{FILE_PATH_FULL}\"", "$x", "echo \"\\\\\\$x\""},
      {"after backslash single", "echo '\\{FILE_PATH_FULL}'", "a'b", "echo '\\a'\\''b'"},
      {"command substitution", "echo \"$(cat {FILE_PATH_FULL})\"", "a;b",
       "echo \"$(cat 'a;b')\""},
      {"backquotes", "echo `cat {FILE_PATH_FULL}`", "a`b$c\\", "echo `cat 'a\\`b\\$c\\\\'`"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(buildExecCommand(c.execText, c.path, "/out", "f"), c.want) << c.name;
  }
}

TEST(BuildExecCommand, FillsEveryPlaceholder) {
  EXPECT_EQ(buildExecCommand("x {FILE_PATH_FULL} {dst_dir} {FILE_ONLY_NAME} {FILE_NAME_FULL} "
                             "{FILE_PATH_FULL}",
                             "/in/a.b.txt", "/out/d", "a.b.txt"),
            "x '/in/a.b.txt' '/out/d' 'a.b' 'a.b.txt' '/in/a.b.txt'");
  // Placeholders are case-sensitive; unknown braces stay as they are.
  EXPECT_EQ(buildExecCommand("{file_path_full} {X} {", "/a", "/d", "a"),
            "{file_path_full} {X} {");
}

// A value is never searched for placeholders: a file may be named like one.
TEST(BuildExecCommand, SubstitutesInOnePass) {
  EXPECT_EQ(buildExecCommand("mv {FILE_PATH_FULL} {dst_dir}", "/in/{dst_dir}", "/out/{FILE_NAME_FULL}",
                             "{dst_dir}"),
            "mv '/in/{dst_dir}' '/out/{FILE_NAME_FULL}'");
  EXPECT_EQ(buildExecCommand("echo {FILE_NAME_FULL}", "/in/{FILE_PATH_FULL}", "/o",
                             "{FILE_PATH_FULL}"),
            "echo '{FILE_PATH_FULL}'");
}

TEST(FileOnlyName, RemovesOnlyTheFinalExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt.txt", "a.txt"}, {"archive.tar.gz", "archive.tar"}, {"README", "README"},
      {".profile", ""},       {"a.", "a"},                       {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(fileOnlyName(name), want) << name;
}

// Awkward names run through a real shell arrive as one word, byte for byte.
TEST(BuildExecCommand, AwkwardNamesReachTheCommandUnchanged) {
  const std::vector<std::string> names = {
      "plain.txt", "with space.txt", "it's", "say \"hi\"", "$HOME", "$(touch pwned)",
      "`id`",      "a;b",            "a&&b|c>d",         "new\nline", "-n",
      "back\\slash", "tab\there", "*", "'",  "\"", "{dst_dir}", "~user", "#hash",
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
    const bool substituted = tmpl.find('`') != std::string::npos || tmpl.find("$(") != std::string::npos;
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
