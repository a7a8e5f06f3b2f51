// The Windows headers in the order they require, which sorting would undo.
// clang-format off
#include <windows.h>

#include <wincrypt.h>
// clang-format on

#include "platform/base64.h"

namespace dravel {

bool decodeBase64(std::string_view text, std::string* out) {
  out->clear();
  // The API reads a length of zero as "NUL-terminated", so empty text must not reach it.
  if (text.empty()) return true;
  DWORD n = static_cast<DWORD>(text.size());
  out->assign(n, '\0');
  if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out->data()), &n, nullptr, nullptr)) {
    out->clear();
    return false;
  }
  // n went in as the room and came back as the bytes written.
  out->resize(n);
  return true;
}

}  // namespace dravel
