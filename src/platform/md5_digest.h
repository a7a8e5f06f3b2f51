// MD5 of a byte stream through the system's crypto library: OpenSSL's on
// Linux, the Windows crypto API (BCrypt) on Windows. Not thread-safe: one
// digest per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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

}  // namespace dravel
