// Helpers shared by the unit tests: a scratch directory, whole-file reading
// and writing, a fixed time zone, and UTC instants by their calendar fields.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "base/calendar_fields.h"
#include "base/clock.h"
#include "platform/local_time.h"

namespace dravel::testutil {

// A fresh directory, removed with everything in it afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix = "dravel-test") {
    std::random_device rd;
    std::error_code ec;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path p = std::filesystem::temp_directory_path(ec) /
                                      (std::string(prefix) + "-" + std::to_string(rd()));
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets TZ, as often as `use` is called, and puts the value it found back
// when it goes.
class ScopedTimeZone {
 public:
  ScopedTimeZone() {
    if (const char* old = std::getenv("TZ")) old_ = old;
  }
  explicit ScopedTimeZone(const char* tz) : ScopedTimeZone() { use(tz); }
  ~ScopedTimeZone() { setTimeZoneForTest(old_ ? old_->c_str() : nullptr); }
  void use(const char* tz) { setTimeZoneForTest(tz); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Zones the C libraries of both targets read from TZ without a zone
// database: POSIX rules, which glibc and the Windows C runtime both take.
// Tests of the database's names themselves are Linux-only.
inline constexpr const char* kMoscow = "MSK-3";
inline constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
inline constexpr const char* kKolkata = "IST-5:30";
inline constexpr const char* kUtc = "UTC0";

// True when the system gives the current zone an abbreviation ("MSK");
// Windows names zones only in full and gives none.
inline bool systemNamesZones() {
  LocalTime lt;
  return toLocalTime(std::time(nullptr), &lt) && !lt.zone.empty();
}

// The UTC instant with these calendar fields, plus nanoseconds.
inline WallTime utc(int year, int mon, int day, int hour, int min, int sec, long nanos = 0) {
  std::tm tm = calendarFields(year, mon, day, hour, min, sec);
  return WallTime(std::chrono::seconds(fromUtcFields(&tm))) + std::chrono::nanoseconds(nanos);
}

}  // namespace dravel::testutil
