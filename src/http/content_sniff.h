// The content type of a rendered page, read from its first bytes the way
// browsers and Go servers sniff it, so an operator's template may produce
// HTML or plain text without saying which.
#pragma once

#include <string>
#include <string_view>

namespace dravel {

// Looks at up to the first 512 bytes: after leading white space, an HTML
// doctype, a common HTML tag or a comment gives "text/html; charset=utf-8";
// an XML declaration "text/xml; charset=utf-8"; a byte-order mark its text
// type; other text "text/plain; charset=utf-8"; bytes that only binary data
// holds "application/octet-stream".
std::string sniffContentType(std::string_view page);

}  // namespace dravel
