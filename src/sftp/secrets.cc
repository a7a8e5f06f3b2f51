/*
 * Finds the value of a secret setting and masks such values in text. secretOf chooses between the
 * inline value and the file, which readSecretFile loads with a size limit; both write *out only on
 * success. withoutSecrets works on its own copy of the text.
 */
#include "sftp/secrets.h"

#include <cerrno>
#include <fstream>
#include <utility>

namespace dravel {

namespace {

// A secret file is a line or so; anything far larger is not one.
constexpr std::streamsize kMaxSecretBytes = 64 * 1024;

Error readSecretFile(const char* key, const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::fromErrno(fmt::format("{} {}", key, path), errno);
  // One byte over the limit: 65536 bytes pass, 65537 show as too large.
  std::string text(static_cast<size_t>(kMaxSecretBytes) + 1, '\0');
  in.read(text.data(), kMaxSecretBytes + 1);
  // A short file sets eof and fail, not bad, so it is no error here.
  if (in.bad()) return Error::msg(fmt::format("{} {}: read error", key, path));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxSecretBytes)) {
    return Error::msg(fmt::format("{} {}: larger than {} bytes", key, path, kMaxSecretBytes));
  }
  // "\n" goes before "\r", so "s3cret\r\n" gives "s3cret".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  *out = std::move(text);
  return Error();
}

}  // namespace

Error secretOf(const char* key, const std::string& inline_, const char* fileKey,
               const std::string& file, std::string* out) {
  if (!inline_.empty() && !file.empty()) {
    return Error::msg(fmt::format("both {} and {} are set; use one", key, fileKey));
  }
  if (file.empty()) {
    *out = inline_;
    return Error();
  }
  return readSecretFile(fileKey, file, out);
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty string matches everywhere, and the loop would not end.
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace dravel
