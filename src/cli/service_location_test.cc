#include "cli/service_location.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(ServiceDefaultsTest, ReadsTheAssignmentsAsTheShellWould) {
  struct Case {
    const char* text;
    ServiceLocation want;
  };
  const Case cases[] = {
      {"", {"/var/lib/dravel", "/etc/dravel/fm.yaml"}},
      {"# comment\nDRAVEL_WORKDIR=/srv/d\n", {"/srv/d", "/etc/dravel/fm.yaml"}},
      {"DRAVEL_CONFIG=\"/etc/x y.yaml\"\nexport DRAVEL_WORKDIR='/w'\n", {"/w", "/etc/x y.yaml"}},
      {"  DRAVEL_WORKDIR=/a  # trailing\r\nOTHER=1\nDRAVEL_CONFIG\n",
       {"/a", "/etc/dravel/fm.yaml"}},
      {"#DRAVEL_WORKDIR=/no\n", {"/var/lib/dravel", "/etc/dravel/fm.yaml"}},
  };
  for (const Case& c : cases) {
    ServiceLocation got{"/var/lib/dravel", "/etc/dravel/fm.yaml"};
    parseServiceDefaults(c.text, &got);
    EXPECT_EQ(got.workDir, c.want.workDir) << c.text;
    EXPECT_EQ(got.configFile, c.want.configFile) << c.text;
  }
}

}  // namespace
}  // namespace dravel
