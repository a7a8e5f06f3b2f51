// The error value every fallible operation returns: empty on success, otherwise
// a message naming the operation, the path and the system's text, plus a kind
// where callers must tell "does not exist" apart.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace dravel {

class [[nodiscard]] Error {
 public:
  enum class Kind { kNone, kNotFound, kExists, kOther };

  Error() = default;  // success

  // A plain message, as the user will read it.
  static Error msg(std::string text) { return Error(Kind::kOther, std::move(text)); }
  static Error notFound(std::string text) { return Error(Kind::kNotFound, std::move(text)); }
  // "<context>: <strerror(err)>", kind kNotFound for ENOENT, kExists for
  // EEXIST.
  static Error fromErrno(std::string_view context, int err);

  // The same error with `path` put after its first word, for errors of calls
  // that name only the operation: "read: I/O error" becomes
  // "read /x: I/O error". Kind and destination mark are kept.
  Error withPath(std::string_view path) const;

  bool ok() const { return kind_ == Kind::kNone; }
  bool isNotFound() const { return kind_ == Kind::kNotFound; }
  bool isExists() const { return kind_ == Kind::kExists; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // Whether the failure lies with where something was being written (full,
  // read-only or missing destination) rather than with what was read: the
  // caller may then hold back other work for that destination.
  bool atDestination() const { return atDestination_; }
  void markDestination() { atDestination_ = true; }

  // Explicitly drops an error the caller has no use for.
  void ignore() const {}

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::kNone;
  std::string text_;
  bool atDestination_ = false;
};

}  // namespace dravel

#include <fmt/format.h>

// Errors print as their message text in fmt-style formats.
template <>
struct fmt::formatter<dravel::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const dravel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
