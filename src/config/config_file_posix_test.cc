#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/config_file.h"

namespace dravel {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test. Modification times are set explicitly, so no
// test depends on the clock moving between two writes.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dravel-config-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer; tmpl
    // holds the real directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "fm.yaml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the file and gives it the modification time base + `second` s.
  void write(const std::string& text, int second) {
    // The stream is a temporary that closes at the end of this statement. The text must be on disk
    // before the time is set, since a later flush would move the modification time again.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(path_, base_ + std::chrono::seconds(second));
  }

  fs::path dir_;
  std::string path_;
  // Fixed once per test, so equal `second` values give equal file times: write(a, 10) and write(b,
  // 10) cannot be told apart by time.
  const fs::file_time_type base_ = fs::file_time_type::clock::now() - std::chrono::hours(24);
};

TEST_F(ConfigFileTest, ReadConfigDefaultsTheLogLevel) {
  write("", 0);
  Config cfg;
  ASSERT_TRUE(readConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.LogLevel, "Debug");
  EXPECT_TRUE(cfg.ScanGroups.empty());

  write("loglevel: ERROR\n", 1);
  // The same cfg is reused: a successful read replaces it as a whole, so the earlier "Debug" does
  // not linger.
  ASSERT_TRUE(readConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.LogLevel, "ERROR");
}

TEST_F(ConfigFileTest, ReadConfigErrors) {
  Config cfg;
  cfg.Listen = "kept";
  EXPECT_EQ(readConfig(path_, &cfg).text(), "open " + path_ + ": No such file or directory");
  // Opening a directory for reading succeeds here and only the read fails, which reaches the
  // ferror branch rather than the open error above.
  EXPECT_EQ(readConfig(dir_.string(), &cfg).text(), "read " + dir_.string() + ": Is a directory");
  write("listen: x\nenable_http: 'yes'\n", 0);
  EXPECT_EQ(readConfig(path_, &cfg).text(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `yes` into bool");
  EXPECT_EQ(cfg.Listen, "kept") << "no part of a rejected file is used";
}

// A file past the size cap is refused before it is parsed, at the first read
// and at a reload alike; the error names the line where the cap is passed.
TEST_F(ConfigFileTest, SizeCapTable) {
  const std::size_t cap = kMaxConfigFileBytes;
  const std::string kRefused =
      ": the file is longer than 16 MiB, the most a configuration file may hold";
  // "rescaninterval: 7" and a comment line of 1 MiB at a time, to `size`.
  auto text = [](std::size_t size) {
    std::string t = "rescaninterval: 7\n";
    while (t.size() < size) {
      const std::size_t n = std::min<std::size_t>(size - t.size(), std::size_t{1} << 20);
      t += '#';
      t.append(n - 1, 'c');
      if (t.size() < size) t.back() = '\n';
    }
    return t;
  };
  struct Case {
    const char* name;
    std::size_t size;  // written as text(size), or sparse when `sparse`
    bool sparse;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"at the cap", cap, false, ""},
      // Lines of 1 MiB after the short first one: the byte past the cap
      // stands in the 16th of them.
      {"one byte past", cap + 1, false, "yaml: line 17" + kRefused},
      // NUL bytes and no line feed; nothing past the cap is read.
      {"a sparse 3 GiB file", std::size_t{3} << 30, true, "yaml: line 1" + kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sparse) {
      write("", 0);
      fs::resize_file(path_, c.size);
    } else {
      write(text(c.size), 0);
    }
    ASSERT_EQ(fs::file_size(path_), c.size);
    Config cfg;
    cfg.RescanInterval = 1;
    EXPECT_EQ(readConfig(path_, &cfg).text(), c.error);
    EXPECT_EQ(cfg.RescanInterval, c.error.empty() ? 7 : 1);

    ConfigReloader reloader;
    Config running;
    write("rescaninterval: 1\n", 1);
    ASSERT_TRUE(reloader.reloadConfig(path_, &running).ok());
    if (c.sparse) {
      fs::resize_file(path_, 0);
      fs::resize_file(path_, c.size);
      fs::last_write_time(path_, base_ + std::chrono::seconds(2));
    } else {
      write(text(c.size), 2);
    }
    EXPECT_EQ(reloader.reloadConfig(path_, &running).text(), c.error);
    EXPECT_EQ(running.RescanInterval, c.error.empty() ? 7 : 1) << "the running configuration stays";
  }
}

TEST_F(ConfigFileTest, ReloadOnlyWhenTheModificationTimeChanges) {
  ConfigReloader reloader;
  Config cfg;
  write("rescaninterval: 1\n", 10);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 1);

  // Same time, even with new content: not modified.
  write("rescaninterval: 2\n", 10);
  Error e = reloader.reloadConfig(path_, &cfg);
  EXPECT_TRUE(isNotModified(e));
  EXPECT_EQ(e.text(), "Not modified");
  EXPECT_EQ(cfg.RescanInterval, 1);

  // A newer time, and then an older one: both count as changes.
  write("rescaninterval: 3\n", 20);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 3);
  write("rescaninterval: 4\n", 5);
  // Times are compared for equality, not order: second 5 after second 20 differs from the stored
  // one, so a restored older file is read too.
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 4);
  EXPECT_TRUE(isNotModified(reloader.reloadConfig(path_, &cfg)));
}

TEST_F(ConfigFileTest, ModificationTimesFarFromNow) {
  // Past 2038 and before 1970: a 32-bit build needs its 64-bit time here.
  const std::int64_t seconds[] = {2208988800 /* 2040-01-01 */, 4102444800 /* 2100-01-01 */,
                                  -315619200 /* 1960-01-01 */};
  ConfigReloader reloader;
  Config cfg;
  int n = 0;
  for (std::int64_t s : seconds) {
    SCOPED_TRACE(s);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << "rescaninterval: " << ++n << "\n";
    const struct timespec times[2] = {{static_cast<time_t>(s), 0}, {static_cast<time_t>(s), 0}};
    // Sets an absolute time, which the fixture's helper cannot do as it counts from base_. As
    // nanoseconds the largest, 4102444800 s, is about 4.1e18 and still fits a signed 64-bit
    // integer, whose limit is about 9.2e18.
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0) << std::strerror(errno);
    Error e = reloader.reloadConfig(path_, &cfg);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(cfg.RescanInterval, n);
    // The stored time must compare equal to a fresh status of the same file; a value cut or
    // rounded differently between calls would cause a reread here.
    EXPECT_TRUE(isNotModified(reloader.reloadConfig(path_, &cfg)));
  }
}

TEST_F(ConfigFileTest, BrokenFileIsReportedOnceUntilFixed) {
  ConfigReloader reloader;
  Config cfg;
  write("rescaninterval: 1\n", 1);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());

  write("rescaninterval: [\n", 2);
  Error e = reloader.reloadConfig(path_, &cfg);
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(isNotModified(e));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(e.text().rfind("yaml: line ", 0), 0u) << e.text();
  // The failed attempt has already stored second 2, so this call returns before opening the file.
  EXPECT_TRUE(isNotModified(reloader.reloadConfig(path_, &cfg)));
  EXPECT_EQ(cfg.RescanInterval, 1);

  write("rescaninterval: 7\n", 3);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 7);
}

TEST_F(ConfigFileTest, MissingFileIsReportedEveryTime) {
  ConfigReloader reloader;
  Config cfg;
  write("rescaninterval: 1\n", 1);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  fs::remove(path_);
  // The status call fails before the stored time is touched, so each round gives the same error
  // and second 1 stays remembered for the check below.
  for (int i = 0; i < 3; ++i) {
    Error e = reloader.reloadConfig(path_, &cfg);
    EXPECT_EQ(e.text(), "stat " + path_ + ": No such file or directory");
    EXPECT_TRUE(e.isNotFound());
  }
  // Put back with the time seen before: nothing changed as far as the
  // reload can tell.
  write("rescaninterval: 9\n", 1);
  EXPECT_TRUE(isNotModified(reloader.reloadConfig(path_, &cfg)));
  EXPECT_EQ(cfg.RescanInterval, 1);
}

TEST_F(ConfigFileTest, FirstReloadAlwaysReads) {
  write("rescaninterval: 5\n", 0);
  ConfigReloader reloader;
  Config cfg;
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 5);
  EXPECT_EQ(cfg.LogLevel, "Debug");
}

TEST_F(ConfigFileTest, EmptyFileOnReloadKeepsTheRunningConfiguration) {
  ConfigReloader reloader;
  Config cfg;
  write("rescaninterval: 1\n", 1);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());

  // Truncated by an editor, or left with blanks only: refused, once.
  for (const char* empty : {"", " \n\t\n"}) {
    write(empty, 2);
    Error e = reloader.reloadConfig(path_, &cfg);
    EXPECT_EQ(e.text(), path_ + " is empty; the running configuration stays") << empty;
    EXPECT_TRUE(isNotModified(reloader.reloadConfig(path_, &cfg)));
    EXPECT_EQ(cfg.RescanInterval, 1);
    // Puts back a good file with another time. Without it the second blank text would again carry
    // second 2, match the stored time and give errNotModified instead of the refusal.
    write("rescaninterval: 1\n", 1);
    ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  }

  // A file holding only a comment is a deliberate edit: read as usual.
  write("# nothing to do\n", 3);
  // The '#' is not white space, so the blank check lets the text through; it decodes to no
  // settings, and the interval drops from 1 to 0.
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 0);

  write("rescaninterval: 6\n", 4);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 6);
}

TEST_F(ConfigFileTest, EmptyFileAtStartIsNoGroups) {
  write("", 0);
  ConfigReloader reloader;
  Config cfg;
  // Nothing has been loaded yet, so the blank check does not apply.
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_TRUE(cfg.ScanGroups.empty());
}

TEST_F(ConfigFileTest, RequestedReloadReadsAnUnchangedFile) {
  ConfigReloader reloader;
  Config cfg;
  write("rescaninterval: 1\n", 1);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  write("rescaninterval: 2\n", 1);  // same time: looks unchanged
  EXPECT_TRUE(isNotModified(reloader.reloadConfig(path_, &cfg)));

  reloader.requestReload();
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_EQ(cfg.RescanInterval, 2);
  // The reload that got past the time check cleared the request flag.
  EXPECT_TRUE(isNotModified(reloader.reloadConfig(path_, &cfg))) << "one request, one read";
}

TEST_F(ConfigFileTest, FindingsOfTheLastRead) {
  ConfigReloader reloader;
  Config cfg;
  write("rescaninteval: 1\n", 1);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok()) << "findings never refuse a file";
  ASSERT_EQ(reloader.findings().size(), 2u);
  EXPECT_EQ(reloader.findings()[0].text,
            "rescaninteval: unknown key; did you mean rescaninterval?");
  write("rescaninterval: 1\n", 2);
  ASSERT_TRUE(reloader.reloadConfig(path_, &cfg).ok());
  EXPECT_TRUE(reloader.findings().empty());
}

TEST(ConfigReloaderPauseTest, RequestEndsThePause) {
  ConfigReloader reloader;
  EXPECT_FALSE(reloader.pause(std::chrono::milliseconds(1)));
  // The request may come before the pause starts. The flag stays set and the wait tests it first,
  // so no wake-up is lost; pause itself does not clear it.
  std::thread t([&] { reloader.requestReload(); });
  // Without the request this would wait for ever (and in slices).
  EXPECT_TRUE(reloader.pause(std::chrono::hours(24 * 365 * 100)));
  t.join();
}

TEST(ExposedSecretWarningTest, OnlyASecretReadableByOthersIsWarnedOf) {
  Config none;
  Config password;
  password.ScanGroups.resize(1);
  password.ScanGroups[0].Rules[1].SFTP.Password = "Secret-Pw-1";
  Config passphrase;
  passphrase.ScanGroups.resize(2);
  // Placed in the second group, so a search that stopped after the first would miss it.
  passphrase.ScanGroups[1].Rules[3].SFTP.KeyPassphrase = "Secret-Pp-2";
  Config inFiles;  // secrets kept in files of their own are not in fm.yaml
  inFiles.ScanGroups.resize(1);
  inFiles.ScanGroups[0].Rules[1].SFTP.PasswordFile = "/etc/dravel/pw";
  inFiles.ScanGroups[0].Rules[1].SFTP.KeyPassphraseFile = "/etc/dravel/pp";
  struct Case {
    const char* name;
    const Config& cfg;
    unsigned mode;
    bool warned;
  };
  // Only the read bits of group and others count, mask 044: 0640 leaves 040 and warns, 0604 leaves
  // 004 and warns, 0620 leaves 0 and stays silent.
  const Case cases[] = {
      {"password, world-readable", password, 0644, true},
      {"password, group-readable", password, 0640, true},
      {"password, owner only", password, 0600, false},
      {"password, group may write but not read", password, 0620, false},
      {"passphrase, other-readable", passphrase, 0604, true},
      {"no secret", none, 0644, false},
      {"secrets in files", inFiles, 0644, false},
  };
  for (const Case& c : cases) {
    const std::string text = exposedSecretWarning("/srv/fm.yaml", c.mode, c.cfg);
    EXPECT_EQ(!text.empty(), c.warned) << c.name << ": " << text;
    if (!text.empty()) {
      EXPECT_NE(text.find("/srv/fm.yaml"), std::string::npos) << text;
      // Both sample secrets begin with this prefix, so one search covers either.
      EXPECT_EQ(text.find("Secret-"), std::string::npos) << "a secret in the warning: " << text;
    }
  }
}

}  // namespace
}  // namespace dravel

namespace dravel {
namespace {

TEST(ExampleConfigTest, TheKeyLoginExampleReads) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                    "examples" / "sftp.yaml";
  Config cfg;
  ASSERT_TRUE(readConfig(path.string(), &cfg).ok()) << path;
  const SFTPupload& s = cfg.ScanGroups.at(0).Rules.at(10).SFTP;
  EXPECT_EQ(s.KeyFile, "/etc/dravel/id_ed25519");
  EXPECT_EQ(s.KeyPassphraseFile, "/etc/dravel/id_ed25519.pass");
  EXPECT_TRUE(s.Password.empty() && s.KeyPassphrase.empty())
      << "the example keeps its secrets in files";
  EXPECT_EQ(s.MaxConnections, 2);
}

}  // namespace
}  // namespace dravel
