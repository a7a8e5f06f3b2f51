/*
 * Names history kinds, hashes paths to file ids, decides whether an event fits a query and counts
 * an event's size. historyMatches is where the parts meet: it compares historyFileId of the
 * event's path with the wanted id and hands glob patterns to historyGlobMatch, which leaves
 * bracket sets to matchSet. Everything works on its arguments and the constant name table alone.
 */
#include "ledger/history.h"

#include <array>
#include <utility>

#include "ledger/history_match.h"

namespace dravel {
namespace {

// Both name lookups read this table. A new kind needs a row and a higher count; without a row its
// name comes out as "unknown".
constexpr std::array<std::pair<HistoryKind, std::string_view>, 11> kNames = {{
    {HistoryKind::kSeen, "seen"},
    {HistoryKind::kUnsettled, "not-settled"},
    {HistoryKind::kClaimed, "claimed"},
    {HistoryKind::kDelivered, "delivered"},
    {HistoryKind::kSkipped, "skipped"},
    {HistoryKind::kFailed, "failed"},
    {HistoryKind::kRetryWaiting, "waiting-retry"},
    {HistoryKind::kWaitingEarlier, "waiting-earlier-rule"},
    {HistoryKind::kQuarantined, "quarantined"},
    {HistoryKind::kRedeliveryRequested, "redelivery-requested"},
    {HistoryKind::kMovedAway, "moved-away"},
}};

// One bracket expression at pattern[*p] (just past '['); advances *p past
// its ']'. False when the pattern ends inside it (then nothing matches).
bool matchSet(std::string_view pattern, std::size_t* p, unsigned char c, bool* matched) {
  std::size_t i = *p;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '^') {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(pattern[i]);
    unsigned char hi = lo;
    // A '-' just before the closing ']' is no range: "[a-]" matches 'a' or '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = static_cast<unsigned char>(pattern[i + 2]);
      i += 2;
    }
    if (c >= lo && c <= hi) found = true;
    ++i;
  }
  if (i >= pattern.size()) return false;
  *p = i + 1;
  *matched = found != negate;
  return true;
}

}  // namespace

std::string_view historyKindName(HistoryKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

std::optional<HistoryKind> historyKindFromName(std::string_view name) {
  for (const auto& [k, n] : kNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::uint64_t historyFileId(std::string_view path) {
  // FNV-1a: fixed by its definition, so every instance and release agrees.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : path) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would hash differently
    // between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool historyGlobMatch(std::string_view pattern, std::string_view text) {
  // Backtracking to the last '*' only: linear for the usual patterns.
  std::size_t p = 0, t = 0;
  std::size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    bool step = false;
    std::size_t nextP = p;
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starT = t;
        continue;
      }
      if (pc == '?') {
        step = true;
        nextP = p + 1;
      } else if (pc == '[') {
        nextP = p + 1;
        bool matched = false;
        step = matchSet(pattern, &nextP, static_cast<unsigned char>(text[t]), &matched) && matched;
      } else {
        step = pc == text[t];
        nextP = p + 1;
      }
    }
    if (step) {
      p = nextP;
      ++t;
    } else if (starP != std::string_view::npos) {
      // Let the last '*' take one more character and retry behind it. With "*.x" on "a.x.x" the
      // first ".x" leaves text over, so the star grows until it covers "a.x".
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up; only trailing stars can match nothing, so any other pattern left over
  // means no match.
  return p == pattern.size();
}

bool historyMatches(const HistoryQuery& q, const HistoryEvent& e) {
  if (q.fileId && historyFileId(e.path) != *q.fileId) return false;
  if (!q.path.empty()) {
    if (q.glob ? !historyGlobMatch(q.path, e.path) : q.path != e.path) return false;
  }
  if (q.since != WallTime{} && e.at < q.since) return false;
  // The end is exclusive, so back-to-back ranges do not return an event twice.
  if (q.until != WallTime{} && e.at >= q.until) return false;
  if (q.rule && e.rule != *q.rule) return false;
  if (q.group && e.group != *q.group) return false;
  return true;
}

std::uint64_t historyEventBytes(const HistoryEvent& e) {
  // The numbers, the row's framing and its entry in the index by file.
  constexpr std::uint64_t kFixed = 96;
  // A 20-byte path with a 32-digit fingerprint and no other text counts 96 + 20 + 32 = 148.
  return kFixed + e.path.size() + e.fingerprint.size() + e.target.size() + e.detail.size() +
         e.instance.size();
}

}  // namespace dravel
