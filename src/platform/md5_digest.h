// MD5 of a byte stream through the system's crypto library: OpenSSL's on
// Linux, the Windows crypto API (BCrypt) on Windows. Not thread-safe: one
// digest per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/file_system.h"

namespace dravel {

class Md5Digest {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // False once the library failed (or offers no MD5); later calls do nothing.
  [[nodiscard]] bool update(const void* data, std::size_t n);

  // The digest as 32 lower-case hex characters, empty on failure. Ends the
  // digest: update() and finishHex() fail afterwards.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 16 bytes of a digest as lower-case hex.
std::string md5Hex(const unsigned char (&digest)[16]);

// Reads `file` from its start to its end through `digest`, `buffer` at a
// time; *total counts the bytes read, also on failure. A failure of the
// digest itself stops the reading and shows as an empty finishHex(). Reads
// name their offsets, so others may share the descriptor. With `firstRead`,
// the bytes the first read left at the start of `buffer`: where it equals
// *total, the buffer holds the whole content.
Error digestWhole(const SourceFile& file, Md5Digest* digest, std::span<unsigned char> buffer,
                  std::int64_t* total, std::size_t* firstRead = nullptr);

}  // namespace dravel
