// libcurl carries both kinds of message; nothing of it leaves this file.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "alerts/alert_text.h"
#include "alerts/sender.h"

namespace dravel {
namespace {

// Both limits are long because curl_easy_setopt is variadic and reads a long for these options.
constexpr long kConnectTimeoutS = 10;
// Covers the whole transfer, connecting included: a connection that took the full 10 s leaves 20 s
// for the rest.
constexpr long kTotalTimeoutS = 30;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// The part of a mail not yet handed to libcurl. It is only a view, so the message must outlive the
// transfer.
struct Upload {
  std::string_view rest;
};

// libcurl calls this until it returns 0, which ends the mail. With 100 bytes to send and room for
// 64, the calls return 64, 36 and 0.
size_t readUpload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t take = std::min(size * n, u->rest.size());
  std::memcpy(buf, u->rest.data(), take);
  u->rest.remove_prefix(take);
  return take;
}

// Claims the whole answer body as consumed: a smaller count would make libcurl abort the transfer,
// and with no callback at all the body would go to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The settings both kinds share: time limits, no signals (threads), TLS
// verified, only the protocols named.
void common(CURL* c, const std::string& url, const std::string& caFile, const char* protocols,
            char* errorBuffer) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalTimeoutS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // libcurl copies the strings set here but not this buffer, which must hold CURL_ERROR_SIZE bytes
  // and stay valid while the transfer runs.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
}

// The buffer must start out zeroed: an empty one means libcurl left no detail, and the general
// text for the code is used instead.
Error failure(const std::string& url, CURLcode code, const char* errorBuffer) {
  const char* text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  return Error::msg(fmt::format("{}: {}", shownUrl(url), text));
}

}  // namespace

bool alertSendingAvailable() { return true; }

void initAlertSending() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Error postWebhook(const std::string& url, const std::string& token, const std::string& caFile,
                  const std::string& json) {
  Easy c(curl_easy_init());
  if (!c) return Error::msg(shownUrl(url) + ": cannot start an HTTP request");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  common(c.get(), url, caFile, "http,https", errorBuffer);
  List headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // The token is in the request only, never in a message.
  std::string auth;
  if (!token.empty()) {
    auth = "Authorization: Bearer " + token;
    // release() gives the list up before reset() takes the head that append returns. That head is
    // the same node, so with get() instead, reset() would free the list just extended.
    headers.reset(curl_slist_append(headers.release(), auth.c_str()));
  }
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, json.data());
  // The body is not copied, so json must live until the transfer ends. The explicit size keeps
  // libcurl from measuring the body with strlen.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
  const CURLcode code = curl_easy_perform(c.get());
  // CURLE_OK only means that an answer came: a 404 or 500 gets past this check and is caught by
  // the status below. Redirects are not followed, so a 302 is an error too.
  if (code != CURLE_OK) return failure(url, code, errorBuffer);
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return Error::msg(fmt::format("{}: answered HTTP {}", shownUrl(url), status));
  }
  return Error();
}

Error sendMail(const std::string& url, const std::string& login, const std::string& password,
               const std::string& caFile, const std::string& from,
               const std::vector<std::string>& to, const std::string& message) {
  Easy c(curl_easy_init());
  if (!c) return Error::msg(shownUrl(url) + ": cannot start an SMTP session");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  common(c.get(), url, caFile, "smtp,smtps", errorBuffer);
  // Never in clear: a server without STARTTLS is refused.
  curl_easy_setopt(c.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!login.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, login.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, password.c_str());
  }
  const std::string mailFrom = "<" + from + ">";
  curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, mailFrom.c_str());
  List rcpt;
  // Each address goes in angle brackets, as in the envelope sender. The temporary string may die
  // at once because curl_slist_append copies it.
  for (const std::string& r : to)
    rcpt.reset(curl_slist_append(rcpt.release(), ("<" + r + ">").c_str()));
  curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  Upload upload{message};
  curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c.get(), CURLOPT_READDATA, &upload);
  // Makes libcurl send a mail whose text it pulls through readUpload.
  curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  const CURLcode code = curl_easy_perform(c.get());
  if (code != CURLE_OK) return failure(url, code, errorBuffer);
  return Error();
}

}  // namespace dravel
