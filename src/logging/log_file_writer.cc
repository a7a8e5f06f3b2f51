/*
 * Appends log lines to one file and swaps it for a new one when the next line would exceed the
 * limit. Writes go through writeLines under mu_, which opens the file on demand, gathers lines
 * that fit into a run and calls rotate between runs; fd_ and size_ describe the open file. Opening
 * and rotating also ask a background thread to delete old backups. That thread works from the
 * directory listing and recognises backups by parsing the names backupName produces. cleanupMu_
 * may be taken while mu_ is held, and the cleaner does not take mu_.
 */
#include "logging/log_file_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "base/calendar_fields.h"
#include "base/path_rules.h"
#include "logging/standard_error.h"
#include "platform/descriptor.h"
#include "platform/file_copy.h"
#include "platform/file_system.h"
#include "platform/local_time.h"
#include "platform/user_environment.h"

namespace dravel {
namespace {

constexpr std::int64_t kMegabyte = 1048576;
constexpr std::int64_t kDefaultMaxMegabytes = 100;
// Only its length, 23, is used: backupTime needs it to locate the time within a name.
constexpr std::string_view kBackupLayoutSample = "2006-01-02T15-04-05.000";

// Zero selects the default of 104857600 bytes. A negative setting gives a negative limit, which
// every line exceeds, so writeLines refuses them all.
std::int64_t maxBytesFor(std::ptrdiff_t megabytes) {
  if (megabytes == 0) return kDefaultMaxMegabytes * kMegabyte;
  const std::int64_t mb = static_cast<std::int64_t>(megabytes);
  // Saturate instead of overflowing on absurd settings.
  constexpr std::int64_t kLimit = INT64_MAX / kMegabyte;
  if (mb > kLimit) return INT64_MAX;
  if (mb < -kLimit) return INT64_MIN;
  return mb * kMegabyte;
}

// name without its extension, and the extension (from the last full stop of
// the last element on; empty when there is none).
void splitExtension(std::string_view base, std::string_view& stem, std::string_view& ext) {
  // Expects a name without directories, as a full stop in a directory would count too.
  // "app.tar.log" splits into "app.tar" and ".log". The results are views into base and must not
  // outlive it.
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    stem = base;
    ext = {};
  } else {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
}

// The caller must make sure that pos + count lies within s. Signs and spaces are refused, and
// value may hold a partial number after a failure.
bool parseDigits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  value = 0;
  for (std::size_t k = pos; k < pos + count; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    value = value * 10 + (s[k] - '0');
  }
  return true;
}

// The month must already be 1 to 12, since it indexes the table. 2000 is a leap year, 1900 is not.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string defaultLogFilename() {
  return joinPath(temporaryDirectory(), executableName() + "-dravel-" + currentUserName() + ".log");
}

// For /var/log/app.log at 14:05:09.007 on 27 September 2019 local time:
// /var/log/app-2019-09-27T14-05-09.007.log.
std::string backupName(const std::string& filename, WallTime t) {
  const std::string dir = dirPart(filename);
  const std::string base = baseName(filename);
  std::string_view stem, ext;
  splitExtension(base, stem, ext);
  // Rounding down keeps the milliseconds within 0 to 999 for times before 1970 as well, so they
  // fit their three digits.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  LocalTime local;
  // With zeroed fields the name carries day 00, which backupTime rejects, so cleanup leaves such a
  // file alone.
  if (!toLocalTime(tt, &local)) local.fields = {};
  const std::tm& tm = local.fields;
  return joinPath(
      dir, fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, ext));
}

std::optional<WallTime> backupTime(std::string_view name, std::string_view prefix,
                                   std::string_view ext) {
  const std::size_t len = kBackupLayoutSample.size();
  // The exact length comes first because the fixed positions read below rely on it. For app.log it
  // is 3 + 1 + 23 + 4 = 31.
  if (name.size() != prefix.size() + 1 + len + ext.size()) return std::nullopt;
  if (name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '-') return std::nullopt;
  if (name.substr(name.size() - ext.size()) != ext) return std::nullopt;
  const std::string_view ts = name.substr(prefix.size() + 1, len);
  // YYYY-MM-DDThh-mm-ss.mmm
  for (std::size_t k : {4u, 7u, 13u, 16u}) {
    if (ts[k] != '-') return std::nullopt;
  }
  if (ts[10] != 'T' || ts[19] != '.') return std::nullopt;
  int year, month, day, hour, minute, second, milli;
  if (!parseDigits(ts, 0, 4, year) || !parseDigits(ts, 5, 2, month) ||
      !parseDigits(ts, 8, 2, day) || !parseDigits(ts, 11, 2, hour) ||
      !parseDigits(ts, 14, 2, minute) || !parseDigits(ts, 17, 2, second) ||
      !parseDigits(ts, 20, 3, milli)) {
    return std::nullopt;
  }
  // mktime would accept 31 February and turn it into a day in March, so ranges are checked here.
  // The month is tested before daysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm = calendarFields(year, month, day, hour, minute, second);
  // Lets mktime decide whether daylight time applied, since the name does not say.
  tm.tm_isdst = -1;
  const std::time_t tt = std::mktime(&tm);
  return WallTime(std::chrono::seconds(tt)) + std::chrono::milliseconds(milli);
}

// Filename is copied and not moved, because shared_ still reads it afterwards.
LogFileWriter::LogFileWriter(LogFileOptions options)
    : filename_(options.Filename.empty() ? defaultLogFilename() : options.Filename),
      shared_(options.Filename.empty()),
      max_(maxBytesFor(options.MaxSize)),
      maxBackups_(options.MaxBackups),
      maxAge_(options.MaxAge),
      clock_(std::move(options.Clock)) {}

// A cleanup already requested still runs before the join returns, since cleanupLoop looks at
// cleanupPending_ before it leaves. Setting stopping_ under the lock keeps the cleaner from
// missing it between its check and its sleep.
LogFileWriter::~LogFileWriter() {
  {
    std::lock_guard lock(mu_);
    closeFile();
  }
  {
    std::lock_guard lock(cleanupMu_);
    stopping_ = true;
  }
  cleanupCv_.notify_all();
  // Destroying a thread that is still joinable would terminate the process.
  if (cleaner_.joinable()) cleaner_.join();
}

// Called by writers under mu_ and by the cleaner without it, so a supplied clock must tolerate
// calls from two threads at once.
WallTime LogFileWriter::now() const {
  if (clock_) return clock_();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Error LogFileWriter::write(std::string_view line) {
  const std::vector<std::string> one{std::string(line)};
  std::vector<Error> result(1);
  writeLines(one, result);
  return result[0];
}

// results[i] belongs to lines[i], so results must already have an element for each line. A line
// that fails does not stop the ones after it.
void LogFileWriter::writeLines(const std::vector<std::string>& lines, std::vector<Error>& results) {
  std::lock_guard lock(mu_);
  // A run of lines that fit into the open file together.
  std::vector<std::size_t> run;
  std::int64_t runBytes = 0;
  const auto flushRun = [&] {
    if (run.empty()) return;
    writeJoined(fd_, filename_, lines, run, results);
    for (std::size_t i : run) {
      // Only lines reported as written count towards the file size.
      if (results[i].ok()) size_ += static_cast<std::int64_t>(lines[i].size());
    }
    run.clear();
    runBytes = 0;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto len = static_cast<std::int64_t>(lines[i].size());
    // A line larger than a whole file would not fit after a rotation either, so it is refused
    // without one.
    if (len > max_) {
      results[i] =
          Error::msg(fmt::format("write length {} exceeds maximum file size {}", len, max_));
      continue;
    }
    // True before the first line and again after a failed rotation, so a later line tries the file
    // anew.
    if (fd_ < 0) {
      flushRun();
      if (Error e = openExistingOrNew(len); !e.ok()) {
        results[i] = e;
        continue;
      }
    }
    // Lines waiting in the run are not in size_ yet and must be added. With a limit of 100, size_
    // 60 and 30 waiting, a line of 10 still fits and one of 11 rotates.
    if (size_ + runBytes + len > max_) {
      // The run was measured against the old file and must reach it before rotate closes it.
      flushRun();
      if (Error e = rotate(); !e.ok()) {
        results[i] = e;
        continue;
      }
    }
    run.push_back(i);
    runBytes += len;
  }
  flushRun();
}

// Ownership matters only for the default file; a configured name is accepted whoever owns it.
Error LogFileWriter::checkOwnFile(const FileInfo& info) const {
  if (!shared_) return Error();
  if (!ownedByCurrentUser(info)) {
    return Error::msg(fmt::format(
        "log file {} is not a file of this user (uid {}); set log_filename to a file of its own",
        filename_, currentUserId()));
  }
  return Error();
}

// The status of the log file: the link itself in a shared directory.
Error LogFileWriter::status(const std::string& path, FileInfo* out) const {
  return shared_ ? linkStatus(path, out) : fileStatus(path, out);
}

Error LogFileWriter::openExistingOrNew(std::int64_t len) {
  // Asked for before anything is opened, so old backups are trimmed even if no rotation ever
  // happens.
  requestCleanup();
  FileInfo st;
  if (Error e = status(filename_, &st); !e.ok()) {
    if (e.isNotFound()) return openNew();
    // Said as "stat <file>: ..." whichever of the two calls failed.
    const std::size_t colon = e.text().find(": ");
    // Keeps what follows the first ": ", so the call and path at the front of the error are not
    // repeated.
    const std::string why = colon == std::string::npos ? e.text() : e.text().substr(colon + 2);
    return Error::msg("error getting log file info: stat " + filename_ + ": " + why);
  }
  if (Error e = checkOwnFile(st); !e.ok()) return e;
  // At the boundary an existing file is rotated rather than filled to the
  // last byte.
  if (st.size + len >= max_) return rotate();
  WriteOpen how;
  how.append = true;
  how.noFollow = shared_;
  int fd = -1;
  // A file that cannot be opened for appending is not given up on: openNew moves it aside as a
  // backup and starts another.
  if (!openForWriting(filename_, how, &fd).ok()) return openNew();
  fd_ = fd;
  size_ = st.size;
  return Error();
}

// Expects no open file, since fd_ is overwritten at the end. It is set only once all steps have
// succeeded, so after an error it stays -1.
Error LogFileWriter::openNew() {
  Error e = mkdirAll(dirPart(filename_), 0744);
  if (!e.ok()) return Error::msg("can't make directories for new logfile: " + e.text());

  unsigned mode = 0644;
  FileInfo old;
  const bool hadOld = status(filename_, &old).ok();
  if (hadOld) {
    // Checked before the rename, so another user's file is not moved either.
    if (Error own = checkOwnFile(old); !own.ok()) return own;
    // Only the permission bits carry over; set-id bits have no business on a
    // log file.
    mode = old.mode & 0777;
    // Two rotations within one millisecond would give the same name, and the
    // rename would silently replace the older backup: step to the next free
    // millisecond instead.
    WallTime t = now();
    std::string backup = backupName(filename_, t);
    // Looks at the link itself, so even a link to nothing counts as a taken name.
    for (FileInfo taken; linkStatus(backup, &taken).ok();) {
      t += std::chrono::milliseconds(1);
      backup = backupName(filename_, t);
    }
    bool crossDevice = false;
    if (Error err = renamePath(filename_, backup, &crossDevice); !err.ok()) {
      return Error::msg("can't rename log file: " + err.text());
    }
  }
  // In a shared directory the name is taken only when nobody holds it:
  // another user's file or link made meanwhile is never written to.
  WriteOpen how;
  how.create = true;
  how.truncate = true;
  how.exclusive = shared_;
  how.mode = mode;
  int fd = -1;
  if (Error err = openForWriting(filename_, how, &fd); !err.ok()) {
    return Error::msg("can't open new logfile: " + err.text());
  }
  if (hadOld) {
    if (Error err = keepModeAndOwner(fd, filename_, mode, old); !err.ok()) {
      // fd_ does not hold this descriptor yet, so nothing else would close it.
      closeDescriptor(fd);
      return err;
    }
  }
  fd_ = fd;
  size_ = 0;
  return Error();
}

// The old file is closed whatever follows. Cleanup is requested after openNew, so the backup just
// made counts towards the limit.
Error LogFileWriter::rotate() {
  closeFile();
  Error e = openNew();
  if (!e.ok()) return e;
  requestCleanup();
  return Error();
}

void LogFileWriter::closeFile() {
  if (fd_ >= 0) closeDescriptor(fd_);
  fd_ = -1;
}

void LogFileWriter::requestCleanup() {
  // Without a limit there is nothing to delete, and no thread is started.
  if (maxBackups_ <= 0 && maxAge_ <= 0) return;
  {
    std::lock_guard lock(cleanupMu_);
    if (stopping_) return;
    cleanupPending_ = true;  // a request already pending absorbs this one
    if (!cleaner_.joinable()) cleaner_ = std::thread([this] { cleanupLoop(); });
  }
  // The cleaner and waitForCleanup sleep on the same condition, so waking just one could wake the
  // wrong one.
  cleanupCv_.notify_all();
}

void LogFileWriter::waitForCleanup() {
  std::unique_lock lock(cleanupMu_);
  // Both flags are needed: during a pass the pending flag is already cleared and only the running
  // flag shows the work.
  cleanupCv_.wait(lock, [this] { return !cleanupPending_ && !cleanupRunning_; });
}

void LogFileWriter::cleanupLoop() {
  std::unique_lock lock(cleanupMu_);
  for (;;) {
    cleanupCv_.wait(lock, [this] { return cleanupPending_ || stopping_; });
    if (!cleanupPending_) return;  // stopping with nothing left to do
    // Cleared before the pass starts, so a request made while it runs sets it again and leads to
    // another pass.
    cleanupPending_ = false;
    cleanupRunning_ = true;
    // Released during the directory work, because requestCleanup takes this lock while holding mu_
    // and writers would wait for the whole pass.
    lock.unlock();
    cleanup();
    lock.lock();
    cleanupRunning_ = false;
    cleanupCv_.notify_all();
  }
}

// Reads only constant members and the directory, which is why it needs no lock.
void LogFileWriter::cleanup() {
  const std::string dir = dirPart(filename_);
  const std::string current = baseName(filename_);
  std::string_view stem, ext;
  splitExtension(current, stem, ext);
  const std::string gzExt = std::string(ext) + ".gz";

  struct Backup {
    std::string name;
    WallTime time;
  };
  std::vector<Backup> backups;
  std::vector<DirEntry> entries;
  if (!listDirectory(dir, &entries).ok()) return;
  for (const DirEntry& entry : entries) {
    const std::string_view name = entry.name;
    if (name == current) continue;
    std::optional<WallTime> t = backupTime(name, stem, ext);
    if (!t) t = backupTime(name, stem, gzExt);
    if (!t) continue;
    // A directory is left alone even if its name matches.
    if (entry.type == FileType::kDirectory) continue;
    backups.push_back({entry.name, *t});
  }

  // Newest first, so the count limit below keeps the front of the list and removes the rest.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  std::vector<std::string> remove;
  if (maxBackups_ > 0 && static_cast<std::ptrdiff_t>(backups.size()) > maxBackups_) {
    // A backup and its compressed twin count as one.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (Backup& b : backups) {
      std::string plain = b.name;
      if (plain.size() > 3 && plain.compare(plain.size() - 3, 3, ".gz") == 0)
        plain.resize(plain.size() - 3);
      kept.insert(plain);
      if (static_cast<std::ptrdiff_t>(kept.size()) > maxBackups_) {
        remove.push_back(b.name);
      } else {
        remaining.push_back(std::move(b));
      }
    }
    // Leaves the age check with the survivors, so no name is listed for removal twice.
    backups = std::move(remaining);
  }
  if (maxAge_ > 0) {
    constexpr std::int64_t kMaxDays = 100000;  // about 270 years: keeps the cutoff in range
    const std::int64_t days = std::min<std::int64_t>(maxAge_, kMaxDays);
    // Counts back whole 24-hour spans from this moment, not from midnight. A backup exactly at the
    // cutoff stays.
    const WallTime cutoff = now() - std::chrono::hours(24) * days;
    for (const Backup& b : backups) {
      if (b.time < cutoff) remove.push_back(b.name);
    }
  }
  for (const std::string& name : remove) {
    // Failures are ignored: a backup that cannot be removed simply stays.
    removeFile(joinPath(dir, name)).ignore();
  }
}

}  // namespace dravel
