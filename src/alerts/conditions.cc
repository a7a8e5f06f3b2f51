#include "alerts/conditions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>

#include "alerts/expect_window.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

constexpr std::size_t kListedFiles = 10;

bool isCritical(const AlertCondition& c, bool byDefault) {
  return c.Severity.empty() ? byDefault : c.Severity == "critical";
}

std::string groupName(const Config& cfg, std::int32_t g) {
  const ScanGroup& group = cfg.ScanGroups[static_cast<std::size_t>(g)];
  if (group.SrcDirs.empty()) return fmt::format("group {}", g);
  return fmt::format("group {} ({})", g, group.SrcDirs.front());
}

bool ruleFailing(const AlertCondition& c, const RuleStreak& r, WallTime now) {
  if (c.AfterFailures < 1 && c.AfterMinutes < 1) return r.failures >= 1;
  if (c.AfterFailures >= 1 && r.failures >= c.AfterFailures) return true;
  return c.AfterMinutes >= 1 && now - r.since >= std::chrono::minutes(c.AfterMinutes);
}

void failingRules(const Config& cfg, const AlertSnapshot& s, WallTime now,
                  std::vector<Condition>* out) {
  const AlertCondition& c = cfg.Alerts.RuleFailed;
  for (const RuleStreak& r : s.failingRules) {
    if (r.group < 0 || static_cast<std::size_t>(r.group) >= cfg.ScanGroups.size()) continue;
    const ScanGroup& g = cfg.ScanGroups[static_cast<std::size_t>(r.group)];
    auto rule = g.Rules.find(static_cast<ConfigInt>(r.rule));
    if (!g.Enabled || rule == g.Rules.end() || !ruleFailing(c, r, now)) continue;
    out->push_back(
        Condition{fmt::format("rule:{}:{}", r.group, r.rule), isCritical(c, false),
                  fmt::format("rule {} ({}) of {} has failed {} time{} in a row since {}", r.rule,
                              rule->second.Mode, groupName(cfg, r.group), r.failures,
                              r.failures == 1 ? "" : "s", localTimeText(r.since)),
                  r.lastError.empty() ? std::string() : "last error: " + r.lastError});
  }
}

void quarantined(const Config& cfg, const AlertSnapshot& s, std::vector<Condition>* out) {
  if (s.quarantined.empty()) return;
  const std::size_t n = s.quarantined.size();
  std::vector<std::string> shown(
      s.quarantined.end() - static_cast<std::ptrdiff_t>(std::min(n, kListedFiles)),
      s.quarantined.end());
  std::string detail = fmt::format("{}", fmt::join(shown, "\n"));
  if (n > shown.size()) detail += fmt::format("\n... and {} more", n - shown.size());
  out->push_back(Condition{"quarantine", isCritical(cfg.Alerts.Quarantined, false),
                           n == 1 ? std::string("1 file lies in quarantine")
                                  : fmt::format("{} files lie in quarantine", n),
                           std::move(detail)});
}

void backedOff(const Config& cfg, const AlertSnapshot& s, std::vector<Condition>* out) {
  for (const BackedOffTarget& t : s.backedOff) {
    out->push_back(Condition{
        "backoff:" + t.what, isCritical(cfg.Alerts.BackedOff, false),
        t.failures > 0
            ? fmt::format("{} is backed off after {} failure{}; next try at {}", t.what, t.failures,
                          t.failures == 1 ? "" : "s", localTimeText(t.nextRetry))
            : fmt::format("{} is backed off; next try at {}", t.what, localTimeText(t.nextRetry)),
        ""});
  }
}

void expectations(const Config& cfg, const AlertSnapshot& s, WallTime now,
                  std::vector<Condition>* out) {
  if (!s.arrivedSince) return;
  for (const ScanGroup& g : cfg.ScanGroups) {
    if (!g.Enabled) continue;
    for (std::size_t i = 0; i < g.Expect.size(); ++i) {
      const ExpectRule& e = g.Expect[i];
      const auto w = lastClosedWindow(e, now);
      if (!w || w->open < s.watchingSince) continue;
      // Files that come late still count: the alert resolves when they do.
      const std::size_t got = s.arrivedSince(g.Index, i, w->open);
      if (static_cast<AlertInt>(got) >= e.Files) continue;
      const std::string masks =
          e.Masks.empty() ? std::string("any name") : fmt::format("{}", fmt::join(e.Masks, ", "));
      out->push_back(
          Condition{fmt::format("expect:{}:{}", g.Index, i), e.Severity == "critical",
                    fmt::format("{} expected at least {} file{} matching {} between {} and {}; {} "
                                "arrived",
                                groupName(cfg, g.Index), e.Files, e.Files == 1 ? "" : "s", masks,
                                localTimeText(w->open), localTimeText(w->close), got),
                    ""});
    }
  }
}

}  // namespace

std::string localTimeText(WallTime t) {
  const std::time_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  LocalTime lt;
  if (!toLocalTime(s, &lt)) return std::to_string(s);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt.fields) == 0) return "";
  return buf;
}

std::vector<Condition> judgeConditions(const Config& cfg, const AlertSnapshot& s, WallTime now) {
  std::vector<Condition> out;
  failingRules(cfg, s, now, &out);
  quarantined(cfg, s, &out);
  backedOff(cfg, s, &out);
  if (!s.ledgerProblem.empty()) {
    out.push_back(Condition{"ledger", isCritical(cfg.Alerts.LedgerUnreachable, true),
                            "the ledger is unreachable: " + s.ledgerProblem, ""});
  }
  expectations(cfg, s, now, &out);
  std::sort(out.begin(), out.end(),
            [](const Condition& a, const Condition& b) { return a.id < b.id; });
  return out;
}

}  // namespace dravel
