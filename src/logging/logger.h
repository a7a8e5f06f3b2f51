// The levelled key=value logger. Two process-wide instances exist: `log`, the
// main log, and `fileLog`, the transfer journal. Thread-safe: lines are
// written whole and in the order they were made, one thread writing at a
// time; the threshold test is one atomic load, so a record below it costs one
// comparison and its message is never built.
//
// Forms of a call (each level has all of them):
//   log.info("text")                 plain: the message is the single operand
//   log.infoln("a", path, err)       line: default text forms joined by spaces
//   log.infof("x {} y {}", a, b)     printf: fmt-style placeholders
//   log.infow("msg", "src", a, "dst", b)   with fields: key/value pairs, then msg
// Fatal forms write their record and end the process with status 1 at once;
// a fatal record that its output cannot take still goes to standard error, so
// the process never ends without saying why.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/messages.h"

namespace dravel {

enum class Level : int { kFatal = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

// Default text forms of operands and field values. A literal is a text of
// the service's own and is written in the configured language.
inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const char* s) { return std::string(translate(s)); }
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const Error& e) { return e.text(); }
template <typename T,
          typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
std::string toText(T v) {
  return std::to_string(v);
}
inline std::string toText(bool v) { return v ? "true" : "false"; }

struct Field {
  std::string key;
  std::string value;
};

// Where a logger's lines go. write() gets one whole line (with its line feed).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Error write(std::string_view line) = 0;
  // Writes whole lines in order and gives each its own result in `results`
  // (sized like `lines`). The default writes them one at a time; sinks that
  // can put several out with one system call do so.
  virtual void writeLines(const std::vector<std::string>& lines, std::vector<Error>& results);
};

class Logger {
 public:
  // Defaults: threshold info, standard error, default (RFC 3339) layout.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const {
    return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
  }

  // The one entry every form ends in: builds the line and writes it, or
  // leaves it to the thread that is writing at the moment.
  void write(Level level, std::string_view msg, std::vector<Field> fields = {});

  // For the orderly stop, just before the process ends with every thread in
  // it: writes what is made so far and lets no thread start another write,
  // so no line is cut short by the end. A writer already in a write is
  // waited for up to `limit` (it may be stuck on a full pipe).
  void seal(std::chrono::milliseconds limit);

  // While a Hold lives, the lines its thread makes on this logger wait and
  // go out together when it ends (or at release()): one write per output for
  // a handled file instead of one per line. Lines keep the time they were
  // made at; another thread's lines may come out between two holds, never
  // inside one. A hold made while the thread holds already does nothing.
  class Hold {
   public:
    explicit Hold(Logger& logger);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Writes what waits now; lines made later wait again until the end.
    void release() {
      if (active_) logger_.writeHeld();
    }

   private:
    Logger& logger_;
    const bool active_;  // false for a hold inside another
  };

  // What a hold on this thread keeps back on this logger goes out now (or,
  // with a linger, joins the lines that wait); nothing without a hold. For
  // records that must not wait for the end of the hold, whoever started it.
  void writeHeld();

  // With a linger above zero, a line made waits up to that long for others
  // and goes out with them, written by a thread of the logger's own: a busy
  // service then writes its lines in a few large writes rather than one or
  // more per handled file. Zero (the default) writes every line at once.
  // seal() and fatal records write what waits, as does flush().
  void setLinger(std::chrono::milliseconds linger);
  // With `onlyInBursts`, a line made while the last write is older than the
  // linger goes out at once, on the thread that made it: only lines that
  // follow a write within the linger wait, until the linger after that
  // write is over. A lone record then costs no wait; a busy service still
  // writes at most one batch per linger.
  void setLinger(std::chrono::milliseconds linger, bool onlyInBursts);
  // Writes every line made so far before it returns.
  void flush();

  // Settings, used by the logging set-up. settings() applies all three under
  // the logger's mutex so every line is made entirely with old or new ones.
  // An empty layout means the default RFC 3339 layout; otherwise a strftime
  // layout (the set-up passes "%Y-%m-%d %H:%M:%S"). A null sink means
  // standard error.
  void setThreshold(Level level);
  void configure(Level level, std::string layout, std::unique_ptr<LogSink> sink);
  void setSink(std::unique_ptr<LogSink> sink);
  // Called with the text after the time of every record at warning level or
  // above (fatal ones included), on the thread that makes it, before the line
  // is written: for a second destination such as the Windows event log.
  // Null (the default) calls nothing.
  using SevereTap = void (*)(Level level, std::string_view tail);
  void setSevereTap(SevereTap tap) { tap_.store(tap, std::memory_order_release); }

  // The time source of the timestamps (and of the seconds shown in the
  // terminal form); nowMoment by default. Tests pass fixed moments.
  void setClock(std::function<Moment()> clock);

#define DRAVEL_LOG_LEVEL_FORMS(name, lvl)                                       \
  void name(std::string_view msg) {                                             \
    if (enabled(lvl)) write(lvl, msg);                                          \
  }                                                                             \
  template <typename... A>                                                      \
  void name##ln(const A&... operands) {                                         \
    if (enabled(lvl)) write(lvl, joinOperands(operands...));                    \
  }                                                                             \
  template <typename... A>                                                      \
  void name##f(fmt::format_string<A...> format, A&&... args) {                  \
    if (enabled(lvl)) write(lvl, formatText(format, std::forward<A>(args)...)); \
  }                                                                             \
  template <typename... KV>                                                     \
  void name##w(std::string_view msg, const KV&... keyValues) {                  \
    if (enabled(lvl)) write(lvl, msg, makeFields(keyValues...));                \
  }
  DRAVEL_LOG_LEVEL_FORMS(debug, Level::kDebug)
  DRAVEL_LOG_LEVEL_FORMS(info, Level::kInfo)
  DRAVEL_LOG_LEVEL_FORMS(warning, Level::kWarning)
  DRAVEL_LOG_LEVEL_FORMS(error, Level::kError)
#undef DRAVEL_LOG_LEVEL_FORMS

  [[noreturn]] void fatal(std::string_view msg);
  template <typename... A>
  [[noreturn]] void fatalln(const A&... operands) {
    fatal(joinOperands(operands...));
  }
  template <typename... A>
  [[noreturn]] void fatalf(fmt::format_string<A...> format, A&&... args) {
    fatal(formatText(format, std::forward<A>(args)...));
  }

  // fmt::format with the format in the configured language; a translation
  // whose placeholders do not fit the arguments gives way to the original.
  template <typename... A>
  static std::string formatText(fmt::format_string<A...> format, A&&... args) {
    if (currentLanguage() != Language::kRussian) {
      const fmt::string_view text = format;
      const std::string translated = translate(std::string_view(text.data(), text.size()));
      try {
        return fmt::format(fmt::runtime(translated), args...);
      } catch (const fmt::format_error&) {
      }
    }
    return fmt::format(format, std::forward<A>(args)...);
  }

  template <typename... A>
  static std::string joinOperands(const A&... operands) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), out += toText(operands), first = false), ...);
    return out;
  }

 private:
  template <typename... KV>
  static std::vector<Field> makeFields(const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "fields come as key, value pairs");
    std::vector<Field> out;
    out.reserve(sizeof...(KV) / 2);
    addFields(out, kv...);
    return out;
  }
  static void addFields(std::vector<Field>&) {}
  template <typename K, typename V, typename... Rest>
  static void addFields(std::vector<Field>& out, const K& key, const V& value,
                        const Rest&... rest) {
    out.push_back(Field{toText(key), toText(value)});
    addFields(out, rest...);
  }

  struct State;
  // Takes the mutex once no thread is writing, with every line made so far
  // written, so a settings change sees no line in flight.
  std::unique_lock<std::mutex> lockSettings();
  // The whole line of a record whose text after the time is `tail`.
  // REQUIRES: state_->mu held.
  std::string lineLocked(Level level, std::string_view msg, std::vector<Field> fields,
                         std::string tail);
  // Unless another thread is writing, writes what waits until nothing does.
  // REQUIRES: `lock` holds state_->mu.
  void drainLocked(std::unique_lock<std::mutex>& lock);
  // After lines joined the waiting ones: writes them now, or leaves them to
  // the lingering writer. REQUIRES: `lock` holds state_->mu.
  void queuedLocked(std::unique_lock<std::mutex>& lock, bool wasEmpty);
  // The lingering writer's loop.
  void lingerLoop();

  std::atomic<int> threshold_;
  std::atomic<SevereTap> tap_{nullptr};
  // Owned; guarded by its own mutex (see logger.cc). A raw pointer so the two
  // process-wide loggers can stay usable while the process exits.
  State* state_;
};

// The process-wide loggers.
extern Logger log;
extern Logger fileLog;

// The error reporter: logs at error level on `log` and remembers the message
// in `errorHistory`. errorln joins operands with spaces and adds a line feed.
void reportError(std::string message);
// The same, with the system's reason as the record's `error` field: for
// messages whose text must stay as it is.
void reportErrorWithReason(std::string message, std::string_view reason);

// While one lives, the last error this thread reported is kept in it too,
// for a stage that must say later why something failed. They nest.
class ErrorCapture {
 public:
  ErrorCapture();
  ~ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // The last error reported since the capture began or was last taken, and
  // forgets it.
  std::string take() { return std::exchange(last_, {}); }

 private:
  friend void reportErrorWithReason(std::string message, std::string_view reason);
  ErrorCapture* outer_;
  std::string last_;
};
template <typename... A>
void errorln(const A&... operands) {
  reportError(Logger::joinOperands(operands...) + "\n");
}
template <typename... A>
void errorf(fmt::format_string<A...> format, A&&... args) {
  reportError(Logger::formatText(format, std::forward<A>(args)...));
}

}  // namespace dravel
