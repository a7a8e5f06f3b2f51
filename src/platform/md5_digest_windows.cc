#include <windows.h>
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <algorithm>

#include "platform/md5_digest.h"

namespace dravel {

namespace {

// One provider for the process, opened at first use and kept: it may make
// hashes for several threads at once.
BCRYPT_ALG_HANDLE md5Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0)
      return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return provider;
}

}  // namespace

struct Md5Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = md5Provider() != nullptr &&
            BCryptCreateHash(md5Provider(), &hash, nullptr, 0, nullptr, 0, 0) >= 0;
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
