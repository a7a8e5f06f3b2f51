/*
 * Decodes small YAML texts and checks that logSettingsOf hands on the values just as the file gave
 * them, with unset keys left empty or zero.
 */
#include "config/config_log_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_file.h"

namespace dravel {
namespace {

// The loggers get the logging keys of fm.yaml as written, nothing else.
TEST(ConfigLogSettingsTest, CarriesTheLoggingKeysAsWritten) {
  struct Case {
    std::string yaml;
    LogSettings want;
  };
  // The second text keeps the blank after INFO and the minus of -1, so a trim or a clamp on the
  // way would fail here.
  const Case cases[] = {
      {"loglevel: eRRor\nlog_filename: /var/log/dravel/main.log\nlog_max_size: 5\n"
       "log_max_backups: 3\nlog_max_age: 7\nrescaninterval: 9\n",
       {"eRRor", "/var/log/dravel/main.log", 5, 3, 7}},
      {"loglevel: \"INFO \"\nlog_max_backups: -1\n", {"INFO ", "", 0, -1, 0}},
      {"rescaninterval: 1\n", {"", "", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Config cfg;
    ASSERT_TRUE(decodeConfig(c.yaml, &cfg).ok()) << c.yaml;
    const LogSettings got = logSettingsOf(cfg);
    EXPECT_EQ(got.LevelName, c.want.LevelName) << c.yaml;
    EXPECT_EQ(got.Filename, c.want.Filename) << c.yaml;
    EXPECT_EQ(got.MaxSize, c.want.MaxSize) << c.yaml;
    EXPECT_EQ(got.MaxBackups, c.want.MaxBackups) << c.yaml;
    EXPECT_EQ(got.MaxAge, c.want.MaxAge) << c.yaml;
  }
}

}  // namespace
}  // namespace dravel
