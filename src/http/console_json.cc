/*
 * Converts the console's view structs into JSON text with nlohmann::json. Each public function
 * builds arrays of row objects through the small helpers, moves them into one outer object and
 * passes that to dumped(). The helpers fix how a missing value looks: null for times, links and
 * negative numbers, while empty texts stay empty strings.
 */
#include "http/console_json.h"

#include <nlohmann/json.hpp>

#include "http/console_text.h"

namespace dravel {
namespace {

using nlohmann::json;

// Relies on rfc3339 giving empty text when there is no time, so clients see null and not "".
json timeJson(WallTime t) {
  const std::string s = rfc3339(t);
  return s.empty() ? json(nullptr) : json(s);
}

// Negative means absent and becomes null; 0 stays 0.
json optionalNumber(std::int64_t v) { return v < 0 ? json(nullptr) : json(v); }

json hrefJson(const std::string& href) { return href.empty() ? json(nullptr) : json(href); }

// An indent of -1 puts everything on one line. The replace handler turns invalid UTF-8 into
// U+FFFD, where the default handler would throw, so a string that did not pass through shownText
// cannot make the reply fail.
std::string dumped(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json ruleStateJson(const RuleStateRow& r) {
  // A braced list of pairs that each begin with a string becomes a JSON object and not an array.
  return json{{"rule", r.rule},
              {"state", r.state},
              {"delivered_at", timeJson(r.deliveredAt)},
              {"target", shownText(r.target)},
              {"failures", r.failures},
              {"next_retry", timeJson(r.nextRetry)},
              {"error", shownText(r.error)}};
}

// Used both for a timeline's events and for the last event in a file list. The duration goes out
// in milliseconds even when it is 0, whereas the HTML page leaves that cell empty.
json eventJson(const HistoryEvent& e) {
  return json{{"id", e.id},
              {"kind", std::string(historyKindName(e.kind))},
              {"at", timeJson(e.at)},
              {"path", shownText(e.path)},
              {"fingerprint", e.fingerprint},
              {"group", e.group < 0 ? json(nullptr) : json(e.group)},
              {"rule", optionalNumber(e.rule)},
              {"target", shownText(e.target)},
              {"bytes", optionalNumber(e.bytes)},
              {"duration_ms", e.duration.count()},
              {"until", timeJson(e.until)},
              {"detail", shownText(e.detail)},
              {"instance", shownText(e.instance)}};
}

}  // namespace

std::string owedJson(const OwedView& view) {
  // Starts as an explicit array: a default json value is null, and an empty page would then send
  // null instead of [].
  json items = json::array();
  for (const OwedRow& r : view.rows) {
    items.push_back(json{{"path", shownText(r.path)},
                         {"file_id", fileIdText(r.fileId)},
                         {"group", r.group},
                         {"rule", optionalNumber(r.rule)},
                         {"state", r.state},
                         {"failures", r.failures},
                         {"since", timeJson(r.since)},
                         {"next_retry", timeJson(r.nextRetry)},
                         {"error", shownText(r.error)},
                         {"quarantined_from", shownText(r.quarantinedFrom)}});
  }
  // `total` is the view's own count, not the number of items sent, so a client can tell how much
  // lies beyond this page. Moving the array avoids copying the rows.
  return dumped(json{{"total", view.total},
                     {"offset", view.offset},
                     {"next", hrefJson(view.nextHref)},
                     {"items", std::move(items)}});
}

std::string rulesJson(const RulesView& view) {
  json rules = json::array();
  for (const RuleRow& r : view.rows) {
    json sources = json::array();
    // Built per rule, so a group's directories are repeated under each of its rules and every
    // entry can be read alone.
    for (const std::string& s : r.sources) sources.push_back(shownText(s));
    rules.push_back(json{{"group", r.group},
                         {"sources", std::move(sources)},
                         {"rule", r.rule},
                         {"mode", r.mode},
                         {"destination", shownText(r.destination)},
                         {"handled_today", r.handledToday},
                         {"handled_since_start", r.handledSinceStart},
                         {"failures_since_start", r.failuresSinceStart},
                         {"failing", r.failing},
                         {"waiting", r.waiting},
                         {"oldest_owed", timeJson(r.oldestOwed)}});
  }
  return dumped(json{{"rules", std::move(rules)}});
}

std::string filesJson(const FilesView& view) {
  json files = json::array();
  for (const FileRow& f : view.rows) {
    json rules = json::array();
    for (const RuleStateRow& r : f.rules) rules.push_back(ruleStateJson(r));
    // `recorded` tells apart two cases that both give an empty `rules` array: no ledger record,
    // and a record without rules.
    files.push_back(json{{"file_id", fileIdText(f.fileId)},
                         {"path", shownText(f.path)},
                         {"events", f.events},
                         {"last_event", eventJson(f.last)},
                         {"recorded", f.recorded},
                         {"rules", std::move(rules)}});
  }
  json out{{"history", view.historyOn},
           {"query", view.search.text},
           {"since", timeJson(view.search.since)},
           {"until", timeJson(view.search.until)},
           {"offset", view.search.offset},
           {"next", hrefJson(view.nextHref)},
           {"files", std::move(files)}};
  // The key exists only when there is a problem, so clients test for its presence and not for
  // empty text.
  if (!view.problem.empty()) out["error"] = view.problem;
  return dumped(out);
}

std::string fileJson(const FileView& view) {
  json events = json::array();
  for (const HistoryEvent& e : view.events) events.push_back(eventJson(e));
  json rules = json::array();
  // Stays null unless the record names a place the file was quarantined from.
  json quarantinedFrom = nullptr;
  if (view.record) {
    // Goes through ruleStateRow, so the state words match those in the file list.
    for (const RuleState& s : view.record->rules) rules.push_back(ruleStateJson(ruleStateRow(s)));
    if (!view.record->quarantinedFrom.empty()) {
      quarantinedFrom = shownText(view.record->quarantinedFrom);
    }
  }
  json out{{"file_id", fileIdText(view.fileId)}, {"path", shownText(view.path)},
           {"history", view.historyOn},          {"recorded", view.record.has_value()},
           {"rules", std::move(rules)},          {"quarantined_from", quarantinedFrom},
           {"events", std::move(events)},        {"next", hrefJson(view.nextHref)}};
  if (!view.problem.empty()) out["error"] = view.problem;
  return dumped(out);
}

}  // namespace dravel
