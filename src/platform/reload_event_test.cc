#include "platform/reload_event.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(ReloadEventName, FoldsCaseAndSlashesAndTellsFilesApart) {
  const std::string a = reloadEventName("C:\\ProgramData\\dravel\\fm.yaml");
  EXPECT_EQ(a, reloadEventName("c:/programdata/DRAVEL/FM.yaml"));
  EXPECT_NE(a, reloadEventName("C:\\ProgramData\\dravel\\other.yaml"));
  EXPECT_EQ(a.rfind("dravel-reload-", 0), 0u);
  EXPECT_EQ(a.size(), std::string("dravel-reload-").size() + 16);
  // No backslash: the name is one object in the namespace it is put in.
  EXPECT_EQ(a.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace dravel
