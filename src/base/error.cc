/*
 * Builds errors from errno values and puts a path into messages that name only the operation.
 */
#include "base/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dravel {

Error Error::fromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  const Kind kind = err == ENOENT ? Kind::kNotFound : err == EEXIST ? Kind::kExists : Kind::kOther;
  return Error(kind, std::move(text));
}

Error Error::withPath(std::string_view path) const {
  if (ok()) return *this;
  Error e = *this;
  // With no space or colon find_first_of gives npos, and min then takes the whole text: "EOF"
  // becomes "EOF /x".
  const std::size_t word = std::min(text_.find_first_of(" :"), text_.size());
  e.text_ = text_.substr(0, word) + " " + std::string(path) + text_.substr(word);
  return e;
}

}  // namespace dravel
