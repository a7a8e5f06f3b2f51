#include <openssl/evp.h>

#include "platform/md5_digest.h"

namespace dravel {

namespace {

// The provider's MD5, fetched once: an init with EVP_md5() fetches it anew
// each time, under the provider store's lock that every worker shares.
const EVP_MD* md5Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md != nullptr ? md : EVP_md5();
}

}  // namespace

struct Md5Digest::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md5Method(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {}

Md5Digest::~Md5Digest() = default;

bool Md5Digest::update(const void* data, std::size_t n) {
  if (state_->ok && EVP_DigestUpdate(state_->ctx, data, n) != 1) state_->ok = false;
  return state_->ok;
}

std::string Md5Digest::finishHex() {
  unsigned char md[16];
  unsigned int len = 0;
  const bool done = state_->ok && EVP_DigestFinal_ex(state_->ctx, md, &len) == 1 && len == 16;
  state_->ok = false;
  return done ? md5Hex(md) : std::string();
}

}  // namespace dravel
