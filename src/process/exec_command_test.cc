/*
 * Pins down the exact command strings that buildExecCommand returns when it puts a path, a
 * destination directory and a file name into a template, and the name fileOnlyName leaves once the
 * extension is cut. Results are compared as text and no shell is started. The two quoting tables
 * share one row type and vary the template and the path, once under POSIX sh rules and once under
 * cmd.exe rules. The other tests fill several placeholders at once and pass values that themselves
 * look like placeholders.
 */
#include "process/exec_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace dravel {
namespace {

// The grammar argument can be left out, so the sh tests name it to stay independent of the
// default.
constexpr ShellGrammar kSh = ShellGrammar::kPosixSh;

// `path` goes in as the full path and `want` is the whole command expected back; `name` only
// labels a failure.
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
      {"double after closed single", "echo 'q' \"{FILE_PATH_FULL}\"", "$x", "echo 'q' \"\\$x\""},
      {"single quote inside double", "echo \"it's {FILE_PATH_FULL}\"", "$x", "echo \"it's \\$x\""},
      {"escaped quote outside", "echo \\' {FILE_PATH_FULL}", "a'b", "echo \\' 'a'\\''b'"},
      {"escaped quote in double", "echo \"\\\" {FILE_PATH_FULL}\"", "$x", "echo \"\\\" \\$x\""},
      {"after backslash bare", "echo \\{FILE_PATH_FULL}", "a;b", "echo 'a;b'"},
      {"after backslash double", "echo \"\\{FILE_PATH_FULL}\"", "$x", "echo \"\\\\\\$x\""},
      {"after backslash single", "echo '\\{FILE_PATH_FULL}'", "a'b", "echo '\\a'\\''b'"},
      {"command substitution", "echo \"$(cat {FILE_PATH_FULL})\"", "a;b", "echo \"$(cat 'a;b')\""},
      {"backquotes", "echo `cat {FILE_PATH_FULL}`", "a`b$c\\", "echo `cat 'a\\`b\\$c\\\\'`"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(buildExecCommand(c.execText, c.path, "/out", "f", kSh), c.want) << c.name;
  }
}

TEST(BuildExecCommand, FillsEveryPlaceholder) {
  EXPECT_EQ(buildExecCommand("x {FILE_PATH_FULL} {dst_dir} {FILE_ONLY_NAME} {FILE_NAME_FULL} "
                             "{FILE_PATH_FULL}",
                             "/in/a.b.txt", "/out/d", "a.b.txt", kSh),
            "x '/in/a.b.txt' '/out/d' 'a.b' 'a.b.txt' '/in/a.b.txt'");
  // Placeholders are case-sensitive; unknown braces stay as they are.
  EXPECT_EQ(buildExecCommand("{file_path_full} {X} {", "/a", "/d", "a", kSh),
            "{file_path_full} {X} {");
}

// A value is never searched for placeholders: a file may be named like one.
TEST(BuildExecCommand, SubstitutesInOnePass) {
  // The values form a ring: path names the directory, directory names the file name, and below the
  // file name names the path. Replacing one placeholder after another therefore fails in one of
  // the two checks, whatever the order.
  EXPECT_EQ(buildExecCommand("mv {FILE_PATH_FULL} {dst_dir}", "/in/{dst_dir}",
                             "/out/{FILE_NAME_FULL}", "{dst_dir}", kSh),
            "mv '/in/{dst_dir}' '/out/{FILE_NAME_FULL}'");
  EXPECT_EQ(buildExecCommand("echo {FILE_NAME_FULL}", "/in/{FILE_PATH_FULL}", "/o",
                             "{FILE_PATH_FULL}", kSh),
            "echo '{FILE_PATH_FULL}'");
}

TEST(FileOnlyName, RemovesOnlyTheFinalExtension) {
  // The cut is at the last dot wherever it stands, so a leading dot leaves an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt.txt", "a.txt"},
      {"archive.tar.gz", "archive.tar"},
      {"README", "README"},
      {".profile", ""},
      {"a.", "a"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(fileOnlyName(name), want) << name;
}

// cmd.exe: every value is one quoted, caret-escaped word.
TEST(BuildExecCommand, QuotesForCmd) {
  // A quote in the value needs two escapes: a backslash for the started program's argument parsing
  // and a caret for cmd.exe, giving \^". A trailing backslash is doubled, or that parsing would
  // take it as escaping the closing quote. A caret right before the placeholder is dropped,
  // because ^^" would be a literal caret followed by a live quote.
  const QuoteCase cases[] = {
      {"bare plain", "type {FILE_PATH_FULL}", "C:\\in\\a.txt", "type ^\"C:\\in\\a.txt^\""},
      {"bare specials", "type {FILE_PATH_FULL}", "a&b|c<d>e^f(g)",
       "type ^\"a^&b^|c^<d^>e^^f^(g^)^\""},
      {"bare variables", "type {FILE_PATH_FULL}", "%PATH%!x!", "type ^\"^%PATH^%^!x^!^\""},
      {"bare quote", "type {FILE_PATH_FULL}", "a\"b", "type ^\"a\\^\"b^\""},
      {"bare trailing backslash", "dir {FILE_PATH_FULL}", "C:\\d\\", "dir ^\"C:\\d\\\\^\""},
      {"caret before", "type ^{FILE_PATH_FULL}", "a&b", "type ^\"a^&b^\""},
      // Inside the template's quotes the word's own first quote closes
      // them: the value stays escaped, never a command.
      {"quoted", "type \"{FILE_PATH_FULL}\"", "a&b%c%", "type \"^\"a^&b^%c^%^\"\""},
      {"after closed quotes", "echo \"q\" {FILE_PATH_FULL}", "a&b", "echo \"q\" ^\"a^&b^\""},
      {"escaped quote outside", "echo ^\" {FILE_PATH_FULL}", "a&b", "echo ^\" ^\"a^&b^\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(buildExecCommand(c.execText, c.path, "/out", "f", ShellGrammar::kCmd), c.want)
        << c.name;
  }
  EXPECT_EQ(buildExecCommand("x {dst_dir} {FILE_ONLY_NAME} {FILE_NAME_FULL}", "C:/in/a&b.txt",
                             "D:\\o", "a&b.txt", ShellGrammar::kCmd),
            "x ^\"D:\\o^\" ^\"a^&b^\" ^\"a^&b.txt^\"");
}

}  // namespace
}  // namespace dravel
