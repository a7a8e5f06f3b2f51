#include <windows.h>
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <algorithm>

#include "platform/md5_digest.h"

namespace dravel {

struct Md5Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(BCRYPT_MD5_ALG_HANDLE, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {}

Md5Digest::~Md5Digest() = default;

bool Md5Digest::update(const void* data, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  // BCrypt counts in ULONG: larger blocks go in pieces.
  while (state_->ok && n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (BCryptHashData(state_->hash, bytes, chunk, 0) < 0) state_->ok = false;
    bytes += chunk;
    n -= chunk;
  }
  return state_->ok;
}

std::string Md5Digest::finishHex() {
  unsigned char md[16];
  const bool done = state_->ok && BCryptFinishHash(state_->hash, md, sizeof md, 0) >= 0;
  state_->ok = false;
  return done ? md5Hex(md) : std::string();
}

}  // namespace dravel
