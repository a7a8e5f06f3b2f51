// The words of alert messages: the JSON document a webhook gets, the
// subject, body and whole message of an email, and URLs as they may be
// shown. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_tracker.h"
#include "base/clock.h"

namespace dravel {

// {"source":"dravel","instance":...,"digest":...,"alerts":[...]}: one
// alert, or several made at once (a digest).
std::string webhookDocument(const std::vector<AlertMessage>& messages, std::string_view instance);

struct MailText {
  std::string subject;  // one line
  std::string body;     // lines ended by "\n"
};
MailText mailText(const std::vector<AlertMessage>& messages, std::string_view instance);

// The message as SMTP carries it: headers (the subject encoded when it is
// not ASCII), a blank line and the body, every line ended by CRLF.
std::string mailMessage(std::string_view from, const std::vector<std::string>& to,
                        const MailText& text, WallTime date);

// `url` as logs and messages may show it: scheme, host and port only; a
// login, password, path or query (where tokens hide) becomes "...".
std::string shownUrl(std::string_view url);

}  // namespace dravel
