#include "logging/logger.h"

#include <unistd.h>

#include <chrono>

#include "logging/error_history.h"
#include "logging/line_format.h"
#include "logging/standard_error.h"

namespace dravel {

struct Logger::State {
  std::mutex mu;
  // Everything below is guarded by mu.
  std::string layout;              // empty: RFC 3339
  std::unique_ptr<LogSink> sink;   // null: standard error
  std::function<Moment()> clock = nowMoment;
  // The terminal decision is made once, at the first line after start or a
  // new layout, as a terminal's colour form must not change mid-stream.
  bool terminalChecked = false;
  bool terminal = false;
};

// Constructed ahead of ordinary globals so that other modules' start-up code
// may log.
Logger log __attribute__((init_priority(200)));
Logger fileLog __attribute__((init_priority(200)));

Logger::Logger() : threshold_(static_cast<int>(Level::kInfo)), state_(new State) {}

Logger::~Logger() {
  // Worker threads may still log while exit() runs the global destructors, so
  // the process-wide loggers keep their state until the process is gone.
  if (this == &log || this == &fileLog) return;
  delete state_;
}

void Logger::setThreshold(Level level) {
  std::lock_guard lock(state_->mu);
  threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::configure(Level level, std::string layout, std::unique_ptr<LogSink> sink) {
  std::lock_guard lock(state_->mu);
  // The old sink is closed while the mutex is held, so no line can reach it
  // once it is closed.
  state_->sink = std::move(sink);
  state_->layout = std::move(layout);
  state_->terminalChecked = false;
  threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::setSink(std::unique_ptr<LogSink> sink) {
  std::lock_guard lock(state_->mu);
  state_->sink = std::move(sink);
}

void Logger::setClock(std::function<Moment()> clock) {
  std::lock_guard lock(state_->mu);
  state_->clock = clock ? std::move(clock) : std::function<Moment()>(nowMoment);
}

void Logger::write(Level level, std::string_view msg, std::vector<Field> fields) {
  if (!enabled(level)) return;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  const Moment now = s.clock();
  if (!s.terminalChecked) {
    s.terminalChecked = true;
    s.terminal = !s.sink && ::isatty(standardErrorFd()) == 1;
  }

  std::string line;
  if (s.terminal && !s.sink) {
    const std::int64_t secs =
        now.mono ? std::chrono::duration_cast<std::chrono::seconds>(*now.mono).count() : 0;
    line = formatTerminalLine(secs, level, msg, std::move(fields));
  } else {
    line = formatPlainLine(formatLogTime(now.wall, s.layout), level, msg, std::move(fields));
  }

  const Error err = s.sink ? s.sink->write(line) : writeStandardError(line);
  if (!err.ok()) {
    writeStandardError("Failed to write to log, " + err.text() + "\n").ignore();
  }
}

void Logger::fatal(std::string_view msg) {
  write(Level::kFatal, msg);
  // Nothing else may run on the way out: no destructors, no atexit handlers.
  ::_exit(1);
}

void reportError(std::string message) {
  log.error(message);
  errorHistory.Add(std::move(message));
}

}  // namespace dravel
