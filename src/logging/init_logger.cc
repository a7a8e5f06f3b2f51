#include "logging/init_logger.h"

#include <utf8proc.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/path_rules.h"
#include "logging/journal_priority.h"
#include "logging/log_file_writer.h"
#include "logging/logger.h"
#include "logging/standard_error.h"
#include "platform/file_system.h"
#include "platform/messages.h"

namespace dravel {
namespace {

constexpr const char* kMainLayout = "%Y-%m-%d %H:%M:%S";

// The journal's output: an append-only file that stays open for the life of
// the process.
class JournalSink : public LogSink {
 public:
  JournalSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~JournalSink() override { closeDescriptor(fd_); }
  Error write(std::string_view line) override { return writeAll(fd_, line, path_); }
  void writeLines(const std::vector<std::string>& lines, std::vector<Error>& results) override {
    writeJoined(fd_, path_, lines, results);
  }

 private:
  const int fd_;
  const std::string path_;
};

// The main log's output: the rotating file first, and standard error only
// when the file took the line, so both see the same lines in the same order.
// Without `toStderr` standard error gets the lines the file refused and the
// fatal records: what a service manager must show of a service that ended.
class TeeSink : public LogSink {
 public:
  TeeSink(std::unique_ptr<LogFileWriter> file, bool toStderr)
      : file_(std::move(file)), toStderr_(toStderr) {}
  Error write(std::string_view line) override {
    std::vector<Error> result(1);
    writeLines({std::string(line)}, result);
    return result[0];
  }
  void writeLines(const std::vector<std::string>& lines, std::vector<Error>& results) override {
    file_->writeLines(lines, results);
    std::vector<std::size_t> taken;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (toStderr_ ? results[i].ok() : !results[i].ok() || isFatalLine(lines[i])) {
        taken.push_back(i);
      }
    }
    if (toStderr_) {
      writeJoined(standardErrorFd(), "/dev/stderr", lines, taken, results);
      return;
    }
    // The file's verdict stands; standard error is only the fallback here.
    std::vector<Error> ignored(lines.size());
    writeJoined(standardErrorFd(), "/dev/stderr", lines, taken, ignored);
  }

 private:
  static bool isFatalLine(const std::string& line) { return journalPriority(line) == "<2>"; }

  std::unique_ptr<LogFileWriter> file_;
  const bool toStderr_;
};

std::mutex gSetupMu;
bool gJournalReady = false;               // guarded by gSetupMu: the once-per-process guard
std::function<WallTime()> gLogFileClock;  // guarded by gSetupMu

// Ends the process through a fatal record when the journal cannot be set up.
void setUpJournal(const std::string& logFilename) {
  const std::string logDir = dirPart(logFilename);
  const std::string filelogFilePath = joinPath(logDir, "files.log");
  Error e = mkdirAll(logDir, 0777);
  if (!e.ok()) log.fatalln("Ошибка создания каталога", logDir, e);
  int fd = -1;
  WriteOpen how;
  how.append = true;
  how.create = true;
  if (Error err = openForWriting(filelogFilePath, how, &fd); !err.ok()) log.fatalln(err);
  fileLog.configure(Level::kInfo, "", std::make_unique<JournalSink>(fd, filelogFilePath));
}

// Upper-cases by Unicode simple mapping, as the level words are compared in
// upper case; bytes that are not valid UTF-8 stay as they are.
std::string upperCase(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

bool parseLevel(const std::string& text, Level& level) {
  const std::string upper = upperCase(text);
  if (upper == "INFO") {
    level = Level::kInfo;
  } else if (upper == "DEBUG") {
    level = Level::kDebug;
  } else if (upper == "ERROR") {
    level = Level::kError;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool isLogLevel(const std::string& loglevel) {
  Level level;
  return parseLevel(loglevel, level);
}

Error initLogger(const LogSettings& settings) {
  std::function<WallTime()> clock;
  {
    std::lock_guard lock(gSetupMu);
    if (!gJournalReady) {
      setUpJournal(settings.Filename);
      gJournalReady = true;
    }
    clock = gLogFileClock;
  }

  Level level = Level::kInfo;
  if (!parseLevel(settings.LevelName, level)) {
    return Error::msg(translate("Неизвестный уровень лога, ") + settings.LevelName);
  }
  Language language = Language::kRussian;
  if (!parseLanguage(settings.LanguageName, &language)) {
    return Error::msg(translate("Неизвестный язык, ") + settings.LanguageName);
  }
  setLanguage(language);

  LogFileOptions options;
  options.Filename = settings.Filename;
  options.MaxSize = settings.MaxSize;
  options.MaxBackups = settings.MaxBackups;
  options.MaxAge = settings.MaxAge;
  options.Clock = std::move(clock);
  // Opens nothing yet; configure() closes the previous writer and installs
  // this one, the layout and the threshold under the logger's mutex.
  auto writer = std::make_unique<LogFileWriter>(std::move(options));
  log.configure(level, kMainLayout,
                std::make_unique<TeeSink>(std::move(writer), settings.ToStderr));

  log.infoln("Уровень логирования", settings.LevelName);
  return Error();
}

#ifdef DRAVEL_TEST_HOOKS
namespace detail {

void resetLoggingForTest() {
  std::lock_guard lock(gSetupMu);
  gJournalReady = false;
  log.configure(Level::kInfo, "", nullptr);
  fileLog.configure(Level::kInfo, "", nullptr);
}

void setLogFileClockForTest(std::function<WallTime()> clock) {
  std::lock_guard lock(gSetupMu);
  gLogFileClock = std::move(clock);
}

}  // namespace detail
#endif
}  // namespace dravel
