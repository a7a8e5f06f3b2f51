/*
 * Writes a 16-byte digest as hex, high nibble first: byte 0xd4 becomes "d4".
 */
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

}  // namespace dravel
