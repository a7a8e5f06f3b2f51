/*
 * Turns the console's view structs into finished HTML pages through ctemplate. The constructor
 * joins a shared head, one page body and a shared foot into one text per page, parses it into a
 * private cache and freezes that cache. Each page method then builds its own dictionary, fills the
 * common frame, opens sections for rows or for the empty cases, and expands it. Threads therefore
 * share only the frozen cache. Section and value names set here have to match the markers in the
 * templates, and values go in without HTML escaping, which happens during expansion.
 */
#include "http/console_html.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <stdexcept>
#include <string_view>

#include "base/version.h"
#include "http/console_templates.h"
#include "http/console_text.h"

namespace dravel {
namespace {

using ctemplate::TemplateDictionary;

constexpr std::string_view kAutoescapePragma = "{{%AUTOESCAPE context=\"HTML\"}}";

// The key names the template in the cache and in the constructor's parse error. The body is a
// function pointer called only while the cache is being filled.
struct Page {
  const char* key;
  std::string_view (*body)();
};
constexpr Page kFiles{"files", consoleFilesTemplate};
constexpr Page kFile{"file", consoleFileTemplate};
constexpr Page kOwed{"owed", consoleOwedTemplate};
constexpr Page kRules{"rules", consoleRulesTemplate};

// Sets the values shared by all four pages. `nav` has to be one of the three marker names in the
// loop; with other text no link is marked as current.
void frame(TemplateDictionary* d, const std::string& title, const char* nav,
           const std::string& apiHref, WallTime now) {
  d->SetValue("Title", title);
  for (const char* name : {"NavFiles", "NavOwed", "NavRules"}) {
    // All three markers get a value, so for "NavOwed" that one becomes "current" and the other two
    // become empty. Going through string_view compares the text and not the pointers.
    d->SetValue(name, std::string_view(name) == nav ? "current" : "");
  }
  d->SetValue("ApiHref", apiHref);
  d->SetValue("Version", version);
  d->SetValue("Now", consoleTime(now));
}

// Negative stands for no number, while 0 is a real value: -1 gives the dash, 0 gives "0".
std::string numberOrDash(std::int64_t v) { return v < 0 ? std::string("–") : std::to_string(v); }

// Serves both the file list and the single file page. A ctemplate section stays hidden until its
// dictionary is added, so each optional part below appears only when its condition holds.
void addRuleStates(TemplateDictionary* d, const std::vector<RuleStateRow>& rules) {
  for (const RuleStateRow& r : rules) {
    TemplateDictionary* e = d->AddSectionDictionary("Rule");
    e->SetIntValue("Key", static_cast<long>(r.rule));
    e->SetValue("State", r.state);
    // A delivery time that is set while the rule is in another state is held back, so the page
    // does not show an owed file as delivered. WallTime{} means no time.
    const WallTime when = r.state == "delivered" ? r.deliveredAt : WallTime{};
    if (when != WallTime{}) e->AddSectionDictionary("When")->SetValue("At", consoleTime(when));
    if (!r.target.empty()) e->AddSectionDictionary("Target")->SetValue("Text", shownText(r.target));
    if (r.failures > 0) e->AddSectionDictionary("Failures")->SetIntValue("Count", r.failures);
    if (r.nextRetry != WallTime{}) {
      e->AddSectionDictionary("Retry")->SetValue("At", consoleTime(r.nextRetry));
    }
    if (!r.error.empty()) e->AddSectionDictionary("Error")->SetValue("Text", shownText(r.error));
  }
}

// Gives whole milliseconds below one second, then seconds with one decimal, cut and not rounded:
// 1990 ms gives 1990 / 1000 = 1 and 990 / 100 = 9, so "1.9 s". Zero or less gives empty text.
std::string tookText(std::chrono::milliseconds d) {
  if (d.count() <= 0) return {};
  if (d.count() < 1000) return std::to_string(d.count()) + " ms";
  return std::to_string(d.count() / 1000) + "." + std::to_string(d.count() % 1000 / 100) + " s";
}

}  // namespace

// Keeps ctemplate out of the header. The cache belongs to this object, so its keys cannot clash
// with those in ctemplate's global cache.
struct ConsoleHtml::Impl {
  ctemplate::TemplateCache cache;

  // ExpandNoLoad works on a frozen cache and loads nothing, which lets this method be const. The
  // strip mode must equal the one given at insertion, since ctemplate finds a template by key and
  // strip mode together.
  std::string expand(const Page& page, const TemplateDictionary& dict) const {
    std::string out;
    (void)cache.ExpandNoLoad(page.key, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
    return out;
  }
};

ConsoleHtml::ConsoleHtml() : impl_(std::make_unique<Impl>()) {
  for (const Page& page : {kFiles, kFile, kOwed, kRules}) {
    std::string text(kAutoescapePragma);
    text += consoleHeadTemplate();
    text += page.body();
    text += consoleFootTemplate();
    if (!impl_->cache.StringToTemplateCache(page.key, text, ctemplate::DO_NOT_STRIP)) {
      throw std::logic_error(std::string("console template does not parse: ") + page.key);
    }
  }
  // Must follow the last insertion, because a frozen cache takes no more templates, and must come
  // before the first expand().
  impl_->cache.Freeze();
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
ConsoleHtml::~ConsoleHtml() = default;

std::string ConsoleHtml::owed(const OwedView& view, WallTime now) const {
  TemplateDictionary dict("owed");
  // The JSON link carries the same offset, so it opens on the same slice of rows as this page.
  frame(&dict, "Owed now", "NavOwed", "/api/v1/owed?offset=" + std::to_string(view.offset), now);
  dict.SetIntValue("Total", static_cast<long>(view.total));
  dict.SetIntValue("PageSize", static_cast<long>(kConsolePageRows));
  if (view.rows.empty()) {
    dict.ShowSection("Empty");
  } else {
    TemplateDictionary* range = dict.AddSectionDictionary("Range");
    // The offset counts from 0 and the shown range from 1: offset 100 with 25 rows reads 101 to
    // 125.
    range->SetIntValue("First", static_cast<long>(view.offset + 1));
    range->SetIntValue("Last", static_cast<long>(view.offset + view.rows.size()));
    TemplateDictionary* results = dict.AddSectionDictionary("Results");
    for (const OwedRow& r : view.rows) {
      TemplateDictionary* row = results->AddSectionDictionary("Row");
      row->SetValue("Since", consoleTime(r.since));
      // The path goes along, for a file whose events are not kept.
      row->SetValue("Href", "/files/" + fileIdText(r.fileId) + "?path=" + urlComponent(r.path));
      row->SetValue("Path", shownText(r.path));
      if (!r.quarantinedFrom.empty()) {
        row->AddSectionDictionary("From")->SetValue("Path", shownText(r.quarantinedFrom));
      }
      row->SetIntValue("Group", r.group);
      row->SetValue("Rule", numberOrDash(r.rule));
      row->SetValue("State", r.state);
      row->SetIntValue("Failures", r.failures);
      row->SetValue("NextRetry", consoleTime(r.nextRetry));
      row->SetValue("Error", shownText(r.error));
    }
  }
  // Both links stand outside the branch above, so a page without rows can still lead back when the
  // view carries a link.
  if (!view.prevHref.empty()) dict.AddSectionDictionary("Prev")->SetValue("Href", view.prevHref);
  if (!view.nextHref.empty()) dict.AddSectionDictionary("More")->SetValue("Href", view.nextHref);
  return impl_->expand(kOwed, dict);
}

std::string ConsoleHtml::rules(const RulesView& view, WallTime now) const {
  TemplateDictionary dict("rules");
  frame(&dict, "Rules", "NavRules", "/api/v1/rules", now);
  if (view.rows.empty()) {
    dict.ShowSection("Empty");
  } else {
    TemplateDictionary* results = dict.AddSectionDictionary("Results");
    for (const RuleRow& r : view.rows) {
      TemplateDictionary* row = results->AddSectionDictionary("Row");
      // Only failing files mark the row; files that merely wait do not.
      row->SetValue("Class", r.failing > 0 ? "row-owing" : "");
      row->SetIntValue("Group", r.group);
      for (const std::string& dir : r.sources) {
        row->AddSectionDictionary("Source")->SetValue("Dir", shownText(dir));
      }
      row->SetIntValue("Rule", static_cast<long>(r.rule));
      row->SetValue("Mode", r.mode);
      row->SetValue("Destination", shownText(r.destination));
      // SetIntValue takes a long, which has 32 bits on Windows. These running counters go through
      // to_string and keep their full width.
      row->SetValue("Today", std::to_string(r.handledToday));
      row->SetValue("SinceStart", std::to_string(r.handledSinceStart));
      row->SetValue("Failures", std::to_string(r.failuresSinceStart));
      row->SetIntValue("Waiting", static_cast<long>(r.waiting));
      row->SetIntValue("Failing", static_cast<long>(r.failing));
      // Exactly one of the two sections is shown, so the cell is filled either way.
      row->ShowSection(r.failing + r.waiting > 0 ? "OwedLink" : "NoOwed");
      row->SetValue("OldestOwed", consoleTime(r.oldestOwed));
    }
  }
  return impl_->expand(kRules, dict);
}

std::string ConsoleHtml::files(const FilesView& view, WallTime now) const {
  TemplateDictionary dict("files");
  frame(&dict, "Files", "NavFiles", "/api/v1/files", now);
  // What was typed comes back as typed, but as valid UTF-8 like any name.
  dict.SetValue("Query", shownText(view.search.text));
  dict.SetValue("Since", shownText(view.sinceText));
  dict.SetValue("Until", shownText(view.untilText));
  dict.SetIntValue("PageSize", static_cast<long>(kConsolePageRows));
  if (!view.problem.empty()) dict.AddSectionDictionary("Problem")->SetValue("Text", view.problem);
  // Missing history outranks the rest. A search with a problem and no rows opens neither Empty nor
  // Results, so a query that could not run is not reported as one that found nothing.
  if (!view.historyOn) {
    dict.ShowSection("NoHistory");
  } else if (view.rows.empty() && view.problem.empty()) {
    dict.ShowSection("Empty");
  } else if (!view.rows.empty()) {
    TemplateDictionary* results = dict.AddSectionDictionary("Results");
    results->SetIntValue("First", static_cast<long>(view.search.offset + 1));
    results->SetIntValue("Last", static_cast<long>(view.search.offset + view.rows.size()));
    for (const FileRow& f : view.rows) {
      TemplateDictionary* row = results->AddSectionDictionary("File");
      row->SetValue("LastAt", consoleTime(f.last.at));
      row->SetValue("Href", "/files/" + fileIdText(f.fileId));
      row->SetValue("Path", shownText(f.path));
      row->SetValue("LastKind", std::string(historyKindName(f.last.kind)));
      // Rule 0 is a valid key, so the test is for negative and not for zero.
      if (f.last.rule >= 0) {
        row->AddSectionDictionary("LastRule")->SetIntValue("Rule", static_cast<long>(f.last.rule));
      }
      if (!f.last.target.empty()) {
        row->AddSectionDictionary("LastTarget")->SetValue("Target", shownText(f.last.target));
      }
      addRuleStates(row, f.rules);
      if (!f.recorded) row->ShowSection("NoRecord");
      row->SetIntValue("Events", static_cast<long>(f.events));
    }
  }
  if (!view.nextHref.empty()) dict.AddSectionDictionary("More")->SetValue("Href", view.nextHref);
  return impl_->expand(kFiles, dict);
}

std::string ConsoleHtml::file(const FileView& view, WallTime now) const {
  TemplateDictionary dict("file");
  const std::string id = fileIdText(view.fileId);
  // Without a known path the title falls back to the id. The JSON link repeats `after` only when
  // it is above 0, so the first page has a plain address.
  frame(&dict, view.path.empty() ? "File " + id : "File", "NavFiles",
        "/api/v1/files/" + id + (view.after > 0 ? "?after=" + std::to_string(view.after) : ""),
        now);
  dict.SetValue("Path", shownText(view.path));
  dict.SetValue("Id", id);
  if (!view.historyOn) dict.ShowSection("NoHistory");
  // With history off, an absent event proves nothing, so a file is called unknown only when
  // history is on and neither events nor a record exist.
  if (view.historyOn && view.events.empty() && !view.record) dict.ShowSection("Unknown");
  if (!view.record && !view.path.empty()) dict.ShowSection("NoRecord");
  if (view.record) {
    TemplateDictionary* current = dict.AddSectionDictionary("Current");
    // The ledger's states become the same rows that the file list uses, so both pages word a state
    // alike.
    std::vector<RuleStateRow> rules;
    for (const RuleState& s : view.record->rules) rules.push_back(ruleStateRow(s));
    addRuleStates(current, rules);
    if (!view.record->quarantinedFrom.empty()) {
      current->AddSectionDictionary("Quarantined")
          ->SetValue("From", shownText(view.record->quarantinedFrom));
    }
  }
  if (!view.events.empty()) {
    TemplateDictionary* timeline = dict.AddSectionDictionary("Timeline");
    for (const HistoryEvent& e : view.events) {
      TemplateDictionary* row = timeline->AddSectionDictionary("Event");
      row->SetValue("At", consoleTime(e.at));
      row->SetValue("Kind", std::string(historyKindName(e.kind)));
      // Here a missing number leaves the cell empty instead of showing a dash. The byte count
      // below follows the same rule, and 0 bytes still shows as "0".
      row->SetValue("Rule", e.rule >= 0 ? std::to_string(e.rule) : std::string());
      row->SetValue("Target", shownText(e.target));
      row->SetValue("Bytes", e.bytes >= 0 ? std::to_string(e.bytes) : std::string());
      row->SetValue("Took", tookText(e.duration));
      if (e.until != WallTime{})
        row->AddSectionDictionary("Until")->SetValue("At", consoleTime(e.until));
      row->SetValue("Detail", shownText(e.detail));
      row->SetValue("Instance", shownText(e.instance));
    }
  }
  if (!view.nextHref.empty()) dict.AddSectionDictionary("More")->SetValue("Href", view.nextHref);
  return impl_->expand(kFile, dict);
}

}  // namespace dravel
