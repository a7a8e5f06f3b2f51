#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace dravel {

Error Error::fromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error(err == ENOENT ? Kind::kNotFound : Kind::kOther, std::move(text));
}

}  // namespace dravel
