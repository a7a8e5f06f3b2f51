#include "alerts/alert_text.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

namespace dravel {
namespace {

// The UTC calendar fields of `t`.
struct UtcFields {
  int year = 0;
  unsigned month = 0, day = 0, weekday = 0;  // month from 1, weekday from Sunday = 0
  int hour = 0, minute = 0, second = 0;
};

UtcFields utcFields(WallTime t) {
  using namespace std::chrono;
  const sys_seconds s = floor<seconds>(sys_time<WallTime::duration>(t.time_since_epoch()));
  const sys_days d = floor<days>(s);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> hms{s - d};
  return UtcFields{static_cast<int>(ymd.year()),           static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),       weekday{d}.c_encoding(),
                   static_cast<int>(hms.hours().count()),  static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count())};
}

std::string utcText(WallTime t) {
  const UtcFields f = utcFields(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

std::string severityOf(const AlertMessage& m) {
  return m.condition.critical ? "critical" : "warning";
}

std::string statusWord(const AlertMessage& m) {
  if (m.resolved) return "RESOLVED";
  return m.repeat ? "STILL FIRING" : "FIRING";
}

// Text fit for one header line: no line breaks, whatever the file names hold.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

// RFC 2047 "Q" encoding of a header text that is not plain ASCII.
std::string encodedHeader(const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c >= 0x20 && c < 0x7f;
  if (ascii) return s;
  std::string out = "=?UTF-8?Q?";
  for (unsigned char c : s) {
    if (c == ' ') {
      out += '_';
    } else if (c < 0x20 || c >= 0x7f || c == '=' || c == '?' || c == '_') {
      out += fmt::format("={:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?=";
}

std::string mailDate(WallTime t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const UtcFields f = utcFields(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[f.weekday], f.day,
                     kMonths[f.month - 1], f.year, f.hour, f.minute, f.second);
}

}  // namespace

std::string webhookDocument(const std::vector<AlertMessage>& messages, std::string_view instance) {
  nlohmann::json alerts = nlohmann::json::array();
  for (const AlertMessage& m : messages) {
    alerts.push_back({{"id", m.condition.id},
                      {"status", m.resolved ? "resolved" : "firing"},
                      {"repeat", m.repeat},
                      {"severity", severityOf(m)},
                      {"summary", m.condition.summary},
                      {"detail", m.condition.detail},
                      {"since", utcText(m.since)},
                      {"at", utcText(m.at)}});
  }
  nlohmann::json doc = {{"source", "dravel"},
                        {"instance", std::string(instance)},
                        {"digest", messages.size() > 1},
                        {"alerts", std::move(alerts)}};
  // File names need not be UTF-8: such bytes are replaced, not refused.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MailText mailText(const std::vector<AlertMessage>& messages, std::string_view instance) {
  MailText t;
  if (messages.size() == 1) {
    const AlertMessage& m = messages.front();
    t.subject = fmt::format("[dravel {}] {}{}: {}", instance, statusWord(m),
                            m.resolved ? "" : " (" + severityOf(m) + ")", m.condition.summary);
  } else {
    std::size_t firing = 0;
    for (const AlertMessage& m : messages) firing += m.resolved ? 0 : 1;
    t.subject = fmt::format("[dravel {}] {} alerts: {} firing, {} resolved", instance,
                            messages.size(), firing, messages.size() - firing);
  }
  t.subject = oneLine(t.subject);
  for (const AlertMessage& m : messages) {
    t.body += fmt::format("{}{}: {}\n", statusWord(m), m.resolved ? "" : " (" + severityOf(m) + ")",
                          m.condition.summary);
    t.body += fmt::format("  firing since {}\n", localTimeText(m.since));
    if (m.resolved) t.body += fmt::format("  resolved {}\n", localTimeText(m.at));
    std::string_view detail = m.condition.detail;
    while (!detail.empty()) {
      const std::size_t nl = detail.find('\n');
      t.body += fmt::format("  {}\n", detail.substr(0, nl));
      if (nl == std::string_view::npos) break;
      detail.remove_prefix(nl + 1);
    }
    t.body += fmt::format("  id {}\n\n", m.condition.id);
  }
  t.body += fmt::format("-- \ndravel on {}\n", instance);
  return t;
}

std::string mailMessage(std::string_view from, const std::vector<std::string>& to,
                        const MailText& text, WallTime date) {
  std::string toLine;
  for (const std::string& r : to) toLine += (toLine.empty() ? "" : ", ") + oneLine(r);
  std::string out;
  out += "Date: " + mailDate(date) + "\r\n";
  out += "From: " + oneLine(from) + "\r\n";
  out += "To: " + toLine + "\r\n";
  out += "Subject: " + encodedHeader(text.subject) + "\r\n";
  out += fmt::format("Message-ID: <{}.alert@dravel>\r\n", date.time_since_epoch().count());
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  for (char c : text.body) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string shownUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "...";
  std::string_view rest = url.substr(scheme + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  bool elided = end != std::string_view::npos && rest.substr(end) != "/";
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    elided = true;
  }
  return fmt::format("{}://{}{}", url.substr(0, scheme), authority, elided ? "/..." : "");
}

}  // namespace dravel
