/*
 * Decodes in one call into a string as long as the text, which is room enough since four
 * characters give three bytes.
 */
#include <openssl/evp.h>

#include "platform/base64.h"

namespace dravel {

bool decodeBase64(std::string_view text, std::string* out) {
  out->assign(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    out->clear();
    return false;
  }
  // "QQ==" gives n = 3: one data byte and two zeros.
  out->resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace dravel
