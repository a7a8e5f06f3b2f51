// Base64 decoding through the system's crypto library (OpenSSL on Linux,
// CryptoAPI on Windows).
#pragma once

#include <string>
#include <string_view>

namespace dravel {

// Decodes `text` (a multiple of four characters, no line breaks) into *out.
// False on malformed input. The Linux form keeps the zero bytes that the
// padding stands for at the end.
bool decodeBase64(std::string_view text, std::string* out);

}  // namespace dravel
