#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/subprocess.h"
#include "process/exec_command.h"

namespace dravel {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("dravel-exec-" + std::to_string(rd()));
    fs::create_directories(path / "in");
    fs::create_directories(path / "out");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Names with every character cmd.exe treats specially that a Windows file
// name may hold, run through the real cmd.exe: each reaches the command as
// one word, taken literally, quoted in the template or not.
TEST(BuildExecCommandWindows, AwkwardNamesReachCmdUnchanged) {
  const std::vector<std::string> names = {
      "plain.txt",  "with space.txt", "a&b.txt",     "a^b.txt",     "50%.txt",
      "%PATH%.txt", "!x!.txt",        "(p) [q].txt", "a;b,c=d.txt", "x & copy nul pwned.txt",
      "^&^^%.txt",  "end^",
  };
  const char* templates[] = {
      "copy /b {FILE_PATH_FULL} {dst_dir}",
      "copy /b \"{FILE_PATH_FULL}\" \"{dst_dir}\"",
      "copy /b {FILE_PATH_FULL} \"{dst_dir}\\{FILE_NAME_FULL}\"",
  };
  for (const char* tmpl : templates) {
    TempDir dir;
    for (const std::string& name : names) {
      const fs::path src = dir.path / "in" / fs::u8path(name);
      std::ofstream(src, std::ios::binary) << name;
      const std::string cmd =
          buildExecCommand(tmpl, (dir.path / "in" / fs::u8path(name)).u8string(),
                           (dir.path / "out").u8string(), name);
      const CommandResult r = runShellCommand(cmd);
      ASSERT_TRUE(r.startError.ok()) << r.startError.text();
      EXPECT_TRUE(r.ok()) << cmd << ": " << r.describe() << " " << r.outputTail;
      std::ifstream copy(dir.path / "out" / fs::u8path(name), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, name) << cmd;
    }
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(dir.path / "out"))
      made.push_back(e.path().filename().u8string());
    EXPECT_EQ(made.size(), names.size()) << tmpl;
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned.txt")) << tmpl;
  }
}

}  // namespace
}  // namespace dravel
