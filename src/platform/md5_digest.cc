#include "platform/md5_digest.h"

namespace dravel {

std::string md5Hex(const unsigned char (&digest)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

Error digestWhole(const SourceFile& file, Md5Digest* digest, std::span<unsigned char> buffer,
                  std::int64_t* total, std::size_t* firstRead) {
  *total = 0;
  if (firstRead != nullptr) *firstRead = 0;
  for (;;) {
    std::size_t n = 0;
    if (Error err = file.readAt(buffer.data(), buffer.size(), *total, &n); !err.ok()) return err;
    if (firstRead != nullptr && *total == 0) *firstRead = n;
    if (n == 0) return Error();
    // A failed digest ends here; its finishHex() then comes back empty.
    if (!digest->update(buffer.data(), n)) return Error();
    *total += static_cast<std::int64_t>(n);
    // A short read of a regular file past its known size is its end; asking
    // again for the zero-byte answer would cost one more system call per file.
    if (n < buffer.size() && *total >= file.size()) return Error();
  }
}

}  // namespace dravel
