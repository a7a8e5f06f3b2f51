// Clean request paths: every path gets the status page, but one with a doubled
// slash or a "." or ".." segment is first sent to its clean form, so a page's
// relative links and the browser's address bar always agree.
#pragma once

#include <string>
#include <string_view>

namespace dravel {

// The clean form of a decoded URL path: rooted, no empty, "." or ".."
// segments (".." at the root stays at the root), a trailing slash kept when
// the path had one. "" gives "/".
std::string cleanRequestPath(std::string_view path);

// For a request target as sent on the request line ("/a//b?x=1", or an
// absolute "http://host/a"), the Location to redirect to when its path is not
// clean: the clean path, percent-encoded, with the original query. Empty when
// the path is already clean.
std::string redirectTarget(std::string_view requestTarget);

// The clean, decoded path of a request target (query and, in absolute form,
// scheme and authority dropped), for choosing what answers it.
std::string requestPath(std::string_view requestTarget);

// The query of a request target: what follows the first '?', still
// percent-encoded; empty when there is none.
std::string requestQuery(std::string_view requestTarget);

// Percent-decodes `in` into *out; false on a malformed escape.
bool percentDecode(std::string_view in, std::string* out);

}  // namespace dravel
