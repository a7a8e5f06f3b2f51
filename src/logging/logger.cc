#include "logging/logger.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "logging/error_history.h"
#include "logging/line_format.h"
#include "logging/standard_error.h"
#include "metrics/service_metrics.h"
#include "platform/process_exit.h"

namespace dravel {

// Lines are written in the order they were made, by one thread at a time. A
// thread that makes a line while another is writing leaves it in `pending`
// and goes on with its work; the writing thread writes it before it stops.
// So a busy service's threads do not sleep on the log, and every line is out
// before the thread that writes stops writing.
struct Logger::State {
  std::mutex mu;
  std::condition_variable idle;  // writing ended
  // Everything below is guarded by mu.
  std::string layout;  // empty: RFC 3339
  // The last second's time text: a busy logger makes many lines a second,
  // and the local time conversion behind the text is its dearest part.
  std::optional<std::int64_t> timeSecond;
  std::string timeText;
  std::string timePrefix;         // "time=<timeText> ", put before each tail
  std::unique_ptr<LogSink> sink;  // null: standard error
  std::function<Moment()> clock = nowMoment;
  // The terminal decision is made once, at the first line after start or a
  // new layout, as a terminal's colour form must not change mid-stream.
  bool terminalChecked = false;
  bool terminal = false;
  std::vector<std::string> pending;  // made, not yet written
  bool writing = false;              // a thread is writing; only it uses `sink`
  bool settingsWanted = false;       // a settings change waits for the writer
  bool sealed = false;               // the process is ending: nothing more is written
  std::chrono::milliseconds linger{0};
  bool lingerInBursts = false;  // lines wait only after a recent write
  // When the last batch began to be written; the epoch: never.
  std::chrono::steady_clock::time_point lastWrite{};
  std::uint64_t lingerSetting = 0;    // counts setLinger calls
  std::condition_variable lineWaits;  // wakes the lingering writer
  std::thread lingerer;               // runs while a linger was ever set
  bool lingerEnds = false;
};

namespace {

// A lingering logger writes at once when this many lines wait, so a burst
// of debug records does not pile up.
constexpr std::size_t kLingerMaxLines = 1024;

// The lines a Hold keeps back on this thread, and the logger they belong to.
struct HeldLines {
  const Logger* owner = nullptr;
  std::vector<std::string> lines;
};
thread_local HeldLines tHeld;

void writeLines(LogSink* sink, const std::vector<std::string>& lines) {
  std::vector<Error> results(lines.size());
  if (sink != nullptr) {
    sink->writeLines(lines, results);
  } else {
    writeJoined(standardErrorFd(), "/dev/stderr", lines, results);
  }
  for (const Error& err : results) {
    if (!err.ok()) {
      writeStandardError("Failed to write to log, " + err.text() + "\n").ignore();
    }
  }
}

}  // namespace

// Constructed ahead of ordinary globals so that other modules' start-up code
// may log.
Logger log __attribute__((init_priority(200)));
Logger fileLog __attribute__((init_priority(200)));

void LogSink::writeLines(const std::vector<std::string>& lines, std::vector<Error>& results) {
  for (std::size_t i = 0; i < lines.size(); ++i) results[i] = write(lines[i]);
}

Logger::Logger() : threshold_(static_cast<int>(Level::kInfo)), state_(new State) {}

Logger::~Logger() {
  // Worker threads may still log while exit() runs the global destructors, so
  // the process-wide loggers keep their state until the process is gone.
  if (this == &log || this == &fileLog) return;
  if (state_->lingerer.joinable()) {
    {
      std::lock_guard lock(state_->mu);
      state_->lingerEnds = true;
    }
    state_->lineWaits.notify_all();
    state_->lingerer.join();
    std::unique_lock lock(state_->mu);
    drainLocked(lock);
  }
  delete state_;
}

std::unique_lock<std::mutex> Logger::lockSettings() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // The writer stops after its batch; the lines made until now were made
  // with the old settings and go to the old sink, written here.
  s.settingsWanted = true;
  s.idle.wait(lock, [&] { return !s.writing; });
  s.settingsWanted = false;
  std::vector<std::string> batch;
  batch.swap(s.pending);
  writeLines(s.sink.get(), batch);
  s.idle.notify_all();
  return lock;
}

void Logger::setThreshold(Level level) {
  std::lock_guard lock(state_->mu);
  threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::configure(Level level, std::string layout, std::unique_ptr<LogSink> sink) {
  const auto lock = lockSettings();
  // The old sink is closed while the mutex is held, so no line can reach it
  // once it is closed.
  state_->sink = std::move(sink);
  state_->layout = std::move(layout);
  state_->timeSecond.reset();
  state_->terminalChecked = false;
  threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::setSink(std::unique_ptr<LogSink> sink) {
  const auto lock = lockSettings();
  state_->sink = std::move(sink);
}

void Logger::setLinger(std::chrono::milliseconds linger) { setLinger(linger, false); }

void Logger::setLinger(std::chrono::milliseconds linger, bool onlyInBursts) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.linger = std::max(linger, std::chrono::milliseconds::zero());
  s.lingerInBursts = onlyInBursts;
  ++s.lingerSetting;
  s.lineWaits.notify_all();
  if (s.linger.count() > 0 && !s.lingerer.joinable())
    s.lingerer = std::thread([this] { lingerLoop(); });
  if (s.linger.count() == 0) drainLocked(lock);
}

void Logger::flush() { lockSettings(); }

void Logger::lingerLoop() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.lineWaits.wait(lock, [&] { return s.lingerEnds || s.sealed || !s.pending.empty(); });
    if (s.lingerEnds || s.sealed) return;
    // The first line waits for company, then everything goes out at once.
    // In bursts the wait is counted from the last write, which the line
    // followed within the linger.
    const std::uint64_t setting = s.lingerSetting;
    const auto until =
        (s.lingerInBursts ? s.lastWrite : std::chrono::steady_clock::now()) + s.linger;
    s.lineWaits.wait_until(lock, until,
                           [&] { return s.lingerEnds || s.sealed || s.lingerSetting != setting; });
    if (s.lingerEnds) return;
    drainLocked(lock);
  }
}

void Logger::queuedLocked(std::unique_lock<std::mutex>& lock, bool wasEmpty) {
  State& s = *state_;
  if (s.linger.count() > 0 && s.pending.size() < kLingerMaxLines) {
    const bool quiet =
        s.lingerInBursts && wasEmpty && std::chrono::steady_clock::now() - s.lastWrite >= s.linger;
    if (!quiet) {
      if (wasEmpty) s.lineWaits.notify_one();
      return;
    }
  }
  drainLocked(lock);
}

void Logger::setClock(std::function<Moment()> clock) {
  std::lock_guard lock(state_->mu);
  state_->clock = clock ? std::move(clock) : std::function<Moment()>(nowMoment);
}

void Logger::write(Level level, std::string_view msg, std::vector<Field> fields) {
  if (!enabled(level)) return;
  std::string translated;
  if (currentLanguage() != Language::kRussian) {
    translated = translate(msg);
    msg = translated;
  }
  // Everything after the time is made before the lock is taken.
  sortFields(fields);
  std::string tail = formatPlainTail(level, msg, fields);
  if (level <= Level::kWarning) {
    if (SevereTap tap = tap_.load(std::memory_order_acquire)) tap(level, tail);
  }

  std::unique_lock lock(state_->mu);
  std::string line = lineLocked(level, msg, std::move(fields), std::move(tail));
  if (tHeld.owner == this) {
    tHeld.lines.push_back(std::move(line));
    return;
  }
  const bool wasEmpty = state_->pending.empty();
  state_->pending.push_back(std::move(line));
  queuedLocked(lock, wasEmpty);
}

void Logger::drainLocked(std::unique_lock<std::mutex>& lock) {
  State& s = *state_;
  // The writing thread, the settings change or the seal writes it.
  if (s.writing || s.settingsWanted || s.sealed) return;

  s.writing = true;
  std::vector<std::string> batch;
  while (!s.pending.empty() && !s.settingsWanted && !s.sealed) {
    batch.clear();
    batch.swap(s.pending);
    if (s.lingerInBursts) s.lastWrite = std::chrono::steady_clock::now();
    LogSink* sink = s.sink.get();  // stays while `writing` is set
    lock.unlock();
    writeLines(sink, batch);
    lock.lock();
  }
  s.writing = false;
  s.idle.notify_all();
}

Logger::Hold::Hold(Logger& logger) : logger_(logger), active_(tHeld.owner == nullptr) {
  if (active_) tHeld.owner = &logger;
}

Logger::Hold::~Hold() {
  release();
  if (active_) tHeld.owner = nullptr;
}

void Logger::writeHeld() {
  if (tHeld.owner != this || tHeld.lines.empty()) return;
  std::vector<std::string>& lines = tHeld.lines;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const bool wasEmpty = s.pending.empty();
  if (wasEmpty) {
    s.pending.swap(lines);
  } else {
    for (std::string& l : lines) s.pending.push_back(std::move(l));
  }
  // The vector keeps its room for the next item's lines.
  lines.clear();
  queuedLocked(lock, wasEmpty);
}

std::string Logger::lineLocked(Level level, std::string_view msg, std::vector<Field> fields,
                               std::string tail) {
  State& s = *state_;
  const Moment now = s.clock();
  if (!s.terminalChecked) {
    s.terminalChecked = true;
    s.terminal = !s.sink && isTerminal(standardErrorFd());
  }
  if (s.terminal && !s.sink) {
    const std::int64_t secs =
        now.mono ? std::chrono::duration_cast<std::chrono::seconds>(*now.mono).count() : 0;
    return formatTerminalLine(secs, level, msg, std::move(fields));
  }
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now.wall).time_since_epoch().count();
  if (s.timeSecond != second) {
    s.timeText = formatLogTime(now.wall, s.layout);
    s.timePrefix = joinPlainLine(s.timeText, "");
    s.timeSecond = second;
  }
  // The tail was made with room for the time in front: no new string.
  tail.insert(0, s.timePrefix);
  return tail;
}

void Logger::seal(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.sealed = true;
  s.lineWaits.notify_all();
  if (!s.idle.wait_for(lock, limit, [&] { return !s.writing; })) return;
  // Lines made from here on stay pending; the mutex is held for this write
  // only so that no settings change swaps the sink under it.
  if (!s.pending.empty()) {
    std::vector<std::string> batch;
    batch.swap(s.pending);
    writeLines(s.sink.get(), batch);
  }
  // The lingering writer has nothing left to do and ends here, rather than
  // be cut off by the process's end in the middle of one of its timed waits
  // (under Wine, a thread ended inside a wait's system call may leave a lock
  // held that the end then waits on for good). It needs only the mutex.
  if (s.lingerer.joinable() && s.lingerer.get_id() != std::this_thread::get_id()) {
    std::thread lingerer = std::move(s.lingerer);
    lock.unlock();
    lingerer.join();
  }
}

void Logger::fatal(std::string_view msg) {
  std::string translated;
  if (currentLanguage() != Language::kRussian) {
    translated = translate(msg);
    msg = translated;
  }
  std::string tail = formatPlainTail(Level::kFatal, msg, {});
  if (SevereTap tap = tap_.load(std::memory_order_acquire)) tap(Level::kFatal, tail);
  // Every line made before goes out first; then this thread writes the
  // record itself, so it knows whether it got out, and holds the mutex until
  // the end, so nothing follows it.
  const auto lock = lockSettings();
  if (tHeld.owner == this && !tHeld.lines.empty()) writeLines(state_->sink.get(), tHeld.lines);
  const std::string line = lineLocked(Level::kFatal, msg, {}, std::move(tail));
  std::vector<std::string> lines{line};
  std::vector<Error> results(1);
  if (LogSink* sink = state_->sink.get()) {
    sink->writeLines(lines, results);
  } else {
    writeJoined(standardErrorFd(), "/dev/stderr", lines, results);
  }
  if (!results[0].ok()) {
    writeStandardError("Failed to write to log, " + results[0].text() + "\n").ignore();
    // The log file could not take it (full, or not ours to write), but the
    // reason the process ends must be seen: standard error gets it.
    if (state_->sink) writeStandardError(line).ignore();
  }
  // Nothing else may run on the way out: no destructors, no atexit handlers.
  exitNow(1);
}

namespace {
thread_local ErrorCapture* tCapture = nullptr;
}  // namespace

ErrorCapture::ErrorCapture() : outer_(tCapture) { tCapture = this; }
ErrorCapture::~ErrorCapture() { tCapture = outer_; }

void reportError(std::string message) { reportErrorWithReason(std::move(message), ""); }

void reportErrorWithReason(std::string message, std::string_view reason) {
  // The history the page shows is in the log's language too.
  if (currentLanguage() != Language::kRussian) message = translate(message);
  if (tCapture != nullptr) {
    tCapture->last_ = message;
    while (!tCapture->last_.empty() && tCapture->last_.back() == '\n') tCapture->last_.pop_back();
  }
  noteErrorReported();
  if (reason.empty()) {
    log.error(message);
  } else {
    log.errorw(message, "error", reason);
  }
  errorHistory.Add(std::move(message));
}

}  // namespace dravel
