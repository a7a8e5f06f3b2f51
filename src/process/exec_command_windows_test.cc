#include <gtest/gtest.h>
#include <windows.h>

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

fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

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

// Wine's cmd expands %NAME% of a defined variable though a caret breaks
// the name, as Windows' cmd does not on its command line.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Names with every character cmd.exe treats specially that a Windows file
// name may hold, run through the real cmd.exe: each reaches the command as
// one word, taken literally.
TEST(BuildExecCommandWindows, AwkwardNamesReachCmdUnchanged) {
  const std::vector<std::string> names = {
      "plain.txt",  "with space.txt", "a&b.txt",     "a^b.txt",     "50%.txt",
      "%PATH%.txt", "!x!.txt",        "(p) [q].txt", "a;b,c=d.txt", "x & copy nul pwned.txt",
      "^&^^%.txt",  "end^",
  };
  const char* templates[] = {
      "copy /b {FILE_PATH_FULL} {dst_dir}",
      "copy /b {FILE_PATH_FULL} {dst_dir} >nul",
  };
  const bool wine = underWine();
  for (const char* tmpl : templates) {
    TempDir dir;
    std::size_t tried = 0;
    for (const std::string& name : names) {
      if (wine && name == "%PATH%.txt") continue;
      ++tried;
      const fs::path src = dir.path / "in" / fromUtf8(name);
      std::ofstream(src, std::ios::binary) << name;
      const std::string cmd = buildExecCommand(tmpl, utf8(dir.path / "in" / fromUtf8(name)),
                                               utf8(dir.path / "out"), name);
      const CommandResult r = runShellCommand(cmd);
      ASSERT_TRUE(r.startError.ok()) << r.startError.text();
      EXPECT_TRUE(r.ok()) << cmd << ": " << r.describe() << " " << r.outputTail;
      std::ifstream copy(dir.path / "out" / fromUtf8(name), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, name) << cmd;
    }
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(dir.path / "out"))
      made.push_back(utf8(e.path().filename()));
    EXPECT_EQ(made.size(), tried) << tmpl;
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned.txt")) << tmpl;
  }
}

}  // namespace
}  // namespace dravel
