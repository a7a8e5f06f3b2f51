/*
 * Computes MD5 through an OpenSSL context held in State. Its ok flag drops on the first failure
 * and when finishHex() runs, after which no call reaches the library.
 */
#include <openssl/evp.h>

#include "platform/md5_digest.h"

namespace dravel {

struct Md5Digest::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Needs ctx declared first; a null context skips the initialisation.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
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
