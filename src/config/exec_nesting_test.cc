#include "config/exec_nesting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel {
namespace {

struct Case {
  const char* text;
  // Each finding as "placeholder@shell", with a leading '!' when the outer
  // shell expands it.
  std::vector<std::string> want;
};

std::vector<std::string> found(const char* text) {
  std::vector<std::string> out;
  for (const NestedPlaceholder& n : nestedPlaceholders(text)) {
    out.push_back((n.expandedOutside ? "!" : "") + n.placeholder + "@" + n.shell);
  }
  return out;
}

TEST(NestedPlaceholders, FindsWhatASecondShellParses) {
  const Case cases[] = {
      // The template's own shell only: every placeholder is quoted for it.
      {"printf %s {FILE_NAME_FULL}", {}},
      {"cp \"{FILE_PATH_FULL}\" {dst_dir}", {}},
      {"sh script.sh {FILE_PATH_FULL}", {}},
      // Arguments after the script stay values.
      {"sh -c 'cat \"$1\"' sh {FILE_PATH_FULL}", {}},
      // The safe form: the inner shell expands the variable.
      {"sh -c 'printf %s \"$DRAVEL_FILE_NAME_FULL\"'", {}},
      {"sh -c \"printf %s \\\"\\$DRAVEL_FILE_NAME_FULL\\\"\"", {}},
      {"sh -c \"printf %s {FILE_NAME_FULL}\"", {"{FILE_NAME_FULL}@sh -c"}},
      {"sh -c 'printf %s {FILE_NAME_FULL}'", {"{FILE_NAME_FULL}@sh -c"}},
      {"/bin/bash -ec \"gzip {FILE_PATH_FULL}\"", {"{FILE_PATH_FULL}@bash -ec"}},
      {"timeout 60 sh -c \"mv {FILE_PATH_FULL} {dst_dir}\"",
       {"{FILE_PATH_FULL}@sh -c", "{dst_dir}@sh -c"}},
      {"su backup -c \"tar -rf /b.tar {FILE_PATH_FULL}\"", {"{FILE_PATH_FULL}@su -c"}},
      {"ssh host \"ls {FILE_ONLY_NAME}\"", {"{FILE_ONLY_NAME}@ssh"}},
      {"ssh host cat {FILE_NAME_FULL}", {"{FILE_NAME_FULL}@ssh"}},
      {"eval \"echo {FILE_NAME_FULL}\"", {"{FILE_NAME_FULL}@eval"}},
      {"true; sh -c \"echo {FILE_NAME_FULL}\" && echo {FILE_NAME_FULL}",
       {"{FILE_NAME_FULL}@sh -c"}},
      {"x=$(sh -c \"echo {FILE_NAME_FULL}\")", {"{FILE_NAME_FULL}@sh -c"}},
      // Expanded by the outer shell, then parsed again.
      {"sh -c \"printf %s $DRAVEL_FILE_NAME_FULL\"", {"!$DRAVEL_FILE_NAME_FULL@sh -c"}},
      {"sh -c \"cat ${DRAVEL_FILE_PATH_FULL}\"", {"!${DRAVEL_FILE_PATH_FULL}@sh -c"}},
      {"eval cat $DRAVEL_DST_DIR", {"!$DRAVEL_DST_DIR@eval"}},
      {"sh -c \"echo $DRAVEL_DST_DIRX\"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace dravel
