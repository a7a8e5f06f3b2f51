#include "stat/stat.h"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/file_system.h"
#include "platform/local_time.h"
#include "stat/replace_file.h"
#include "stat/stat_file.h"

namespace dravel {
namespace {

constexpr const char* kSaveFailed = "Не удалось сохранить статистику в файл. ";

// Go-style base-2 logarithm: exact for powers of two.
double log2Exact(double x) {
  // frexp returns a fraction in [0.5, 1), and exactly 0.5 for a power of two: 1024 is 0.5 * 2^11,
  // which gives 10 with no rounding from log().
  int exp = 0;
  const double frac = std::frexp(x, &exp);
  if (frac == 0.5) return static_cast<double>(exp - 1);
  return std::log(frac) * (1 / std::log(2.0)) + static_cast<double>(exp);
}

std::string sizeOfMagnitude(std::uint64_t size) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  if (size == 0) return "0B";
  // Ten bits make one unit step, and the division below truncates: 2190 has a logarithm of about
  // 11.1, so i is 1 and the result is 2KB. The largest 64-bit value gives i = 6, so the divisor
  // still fits.
  auto i = static_cast<int>(log2Exact(static_cast<double>(size)) / 10);
  auto divisor = static_cast<std::uint64_t>(std::pow(1024.0, i));
  // Just below a power of 1024 the double rounds up to it and the quotient
  // would read 0 of the bigger unit; such a size belongs to the unit below.
  if (size < divisor && i > 0) {
    // For example 2^60 - 1 becomes 2^60 as a double and gives i = 6; stepping back to 2^50 yields
    // 1023PB.
    --i;
    divisor /= 1024;
  }
  return fmt::format("{}{}", size / divisor, kUnits[i]);
}

Error readWholeFile(const std::string& name, std::string* out) {
  std::FILE* f = std::fopen(name.c_str(), "rbe");
  if (f == nullptr) return Error::fromErrno("open " + name, errno);
  std::string data;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // fclose may change errno, so the read error is kept first.
  const int err = errno;
  std::fclose(f);
  if (failed) return Error::fromErrno("read " + name, err);
  *out = std::move(data);
  return Error();
}

}  // namespace

// The magnitude is formed in unsigned arithmetic, so even the lowest 64-bit value, which has no
// positive counterpart, works and reads -8EB.
std::string dirStatInfo::HumanReadableSize() const {
  if (TotalSize < 0) {
    // Only a hand-edited file holds a negative total: sign and magnitude.
    return "-" + sizeOfMagnitude(0 - static_cast<std::uint64_t>(TotalSize));
  }
  return sizeOfMagnitude(static_cast<std::uint64_t>(TotalSize));
}

std::string statDirKey(std::string_view path, PathStyle style) {
  const bool windows = style == PathStyle::kWindows;
  const auto isSep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  std::size_t vol = 0;
  if (windows && path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    vol = 2;
  }
  std::size_t end = path.size();
  while (end > vol && !isSep(path[end - 1])) --end;
  if (end == vol) return std::string(path.substr(0, vol)) + ".";
  // Drop the separators before the last element; keep a lone root.
  while (end > vol + 1 && isSep(path[end - 1])) --end;
  return std::string(path.substr(0, end));
}

std::string dayKey(WallTime t) {
  // floor rounds towards the past, so a fractional time before 1970 stays in its own second and
  // day.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const time_t tt = static_cast<time_t>(secs);
  LocalTime local;
  toLocalTime(tt, &local);
  const std::tm& tmv = local.fields;
  return fmt::format("{:04}-{:02}-{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
}

Error DravelStat::load(const std::string& name) {
  std::string text;
  if (Error e = readWholeFile(name, &text); !e.ok()) return e;
  decodedStatFile decoded;
  if (Error e = decodeStatFile(text, &decoded); !e.ok()) return Error::msg(name + ": " + e.text());
  // Reading and decoding are done by now, so a failure has left the store untouched. Dates and
  // zones change under one lock because the zones are keyed by entries of Dates.
  std::unique_lock lock(mu_);
  Dates = std::move(decoded.Dates);
  loadedZones_ = std::move(decoded.zones);
  return Error();
}

Error DravelStat::encodeLocked(std::string* out) const {
  return encodeStatFile(Dates, loadedZones_, ConfigName, out);
}

void DravelStat::save(const std::string& name) {
  std::unique_lock lock(mu_);
  // Every file counted so far is in what is written, none counted later:
  // the file's time says so, for a start after a crash (stat_recovery).
  const WallTime countedUntil = nowMoment().wall;
  std::string text;
  if (Error e = encodeLocked(&text); !e.ok()) {
    errorln(kSaveFailed, e);
    noteStatSave(false);
    return;
  }
  Error e = replaceFileContent(name, text, countedUntil);
  if (!e.ok()) errorln(kSaveFailed, e);
  noteStatSave(e.ok());
}

void DravelStat::update(const std::string& file, std::int64_t size, Moment now) {
  const std::string dir = statDirKey(file);
  const std::string day = dayKey(now.wall);
  std::unique_lock lock(mu_);
  if (!Dates) Dates.emplace();
  // Indexing creates an empty optional for a new day, so a missing day and one read as null take
  // the same branch below.
  auto& dayMap = (*Dates)[day];
  if (!dayMap) {
    log.infow("Создание папки", "dir", dir, "now", day);
    dayMap.emplace();
  }
  auto& entry = (*dayMap)[dir];
  if (!entry) entry.emplace();
  entry->Count += 1;
  entry->LastProcessingDate = now;
  // Wraps like the counters it mirrors instead of overflowing.
  entry->TotalSize = static_cast<std::int64_t>(static_cast<std::uint64_t>(entry->TotalSize) +
                                               static_cast<std::uint64_t>(size));
  // From now on the time is ours, in the local zone.
  loadedZones_.erase({day, dir});
}

std::vector<dirStat> DravelStat::dayCopy(const std::string& dateKey) const {
  std::vector<dirStat> out;
  std::shared_lock lock(mu_);
  if (!Dates) return out;
  const auto day = Dates->find(dateKey);
  if (day == Dates->end() || !day->second) return out;
  out.reserve(day->second->size());
  for (const auto& [dir, info] : *day->second) {
    // Null entries are skipped, so the result can be shorter than the reserved size.
    if (info) out.push_back(dirStat{dir, *info});
  }
  return out;
}

std::unique_ptr<DravelStat> NewDravelStat(const std::string& name) {
  const std::string dir = statDirKey(name);
  FileInfo info;
  if (!fileStatus(dir, &info).ok()) {
    // Not fatal: the store is still created and counts in memory.
    if (Error e = mkdirAll(dir); !e.ok()) errorln(e);
  }
  auto store = std::make_unique<DravelStat>();
  if (Error e = store->load(name); !e.ok()) {
    log.errorln(e);
    store->Dates.emplace();
  }
  // Set after a failed load too, so later saves have their target.
  store->ConfigName = name;
  return store;
}

}  // namespace dravel
