// Sending alert messages: an HTTP POST of a JSON document, or an email over
// SMTP. Both verify the server's TLS certificate (against `caFile` instead
// of the system's certificates when it is given) and never show a secret in
// an error. Blocking, with time limits; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dravel {

// False in a build without a mail and HTTP client library: every send then
// fails with "not available in this build".
bool alertSendingAvailable();

// Once, before any thread sends.
void initAlertSending();

// POSTs `json` to `url`, with "Authorization: Bearer <token>" when `token`
// is not empty. Any answer but 2xx is an error.
Error postWebhook(const std::string& url, const std::string& token, const std::string& caFile,
                  const std::string& json);

// Sends `message` (headers and body, CRLF lines) from `from` to `to` through
// the server at `url`: smtp:// upgrades with STARTTLS (refusing a server
// that does not offer it), smtps:// speaks TLS from the start. With a
// `login` it authenticates with `password`.
Error sendMail(const std::string& url, const std::string& login, const std::string& password,
               const std::string& caFile, const std::string& from,
               const std::vector<std::string>& to, const std::string& message);

}  // namespace dravel
