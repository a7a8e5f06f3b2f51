/*
 * Turns the operator's template text into a page by way of ctemplate. parse() stores the text in a
 * private cache under one fixed key and freezes it; render() fills a fresh dictionary from the
 * page data and expands the stored template with it. Parsing therefore has to succeed before
 * rendering gives any output. After that render() changes nothing in the object, so requests share
 * only the frozen cache.
 */
#include "http/page_template.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <sstream>

#include "http/time_text.h"
#include "platform/descriptor.h"

namespace dravel {
namespace {

// Switches on escaping of inserted values for HTML, so that a '<' in an error message appears as
// text.
constexpr std::string_view kAutoescapePragma = "{{%AUTOESCAPE context=\"HTML\"}}";
constexpr const char* kKey = "stat";

// ctemplate reports parse errors on std::cerr; this borrows the stream for the
// duration of a parse so the text can go into our error instead. Parsing
// happens once at start-up, before any other thread writes to std::cerr.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  // Runs before the members are destroyed, so std::cerr never points at a buffer that is gone.
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;
  std::string text() const { return buf_.str(); }

 private:
  // Must stay declared before `old_`: members are initialised in this order, and the initialiser
  // of `old_` already uses this buffer.
  std::ostringstream buf_;
  std::streambuf* old_;
};

// "ERROR: Template : ERROR: Illegal name ...\n" -> "Illegal name ..."; lines
// joined by "; ".
std::string tidyEngineMessage(const std::string& raw) {
  std::string out;
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) {
    // Each prefix is tried once, in this order; "ERROR: " is listed twice because it can occur
    // both before and after the template name.
    for (std::string_view prefix : {"ERROR: ", "Template : ", "ERROR: ", "Template: "}) {
      if (line.starts_with(prefix)) line.erase(0, prefix.size());
    }
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out.empty() ? "not a valid template" : out;
}

void setStat(ctemplate::TemplateDictionary* d, const dirStatInfo& s) {
  d->SetValue("Count", std::to_string(s.Count));
  d->SetValue("LastProcessingDate", momentText(s.LastProcessingDate));
  d->SetValue("TotalSize", std::to_string(s.TotalSize));
  d->SetValue("HumanReadableSize", s.HumanReadableSize());
}

}  // namespace

struct PageTemplate::Impl {
  ctemplate::TemplateCache cache;
  bool parsed = false;
};

PageTemplate::PageTemplate() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as std::unique_ptr needs that to delete it.
PageTemplate::~PageTemplate() = default;

Error PageTemplate::parse(std::string_view name, std::string_view text) {
  std::string full;
  if (!text.starts_with(kAutoescapePragma)) {
    full = kAutoescapePragma;
  }
  full += text;
  bool ok = false;
  std::string engineText;
  {
    // The block restores std::cerr as soon as the parse is over; the captured text has to be
    // fetched before that.
    CerrCapture capture;
    ok = impl_->cache.StringToTemplateCache(kKey, full, ctemplate::DO_NOT_STRIP);
    engineText = capture.text();
  }
  if (!ok) {
    return Error::msg("template: " + std::string(name) + ": " + tidyEngineMessage(engineText));
  }
  // ExpandNoLoad works only on a frozen cache.
  impl_->cache.Freeze();
  impl_->parsed = true;
  return Error();
}

Error PageTemplate::parseFile(const std::string& path) {
  std::string text;
  if (Error err = readFile(path, SIZE_MAX, &text, "open " + path); !err.ok()) return err;
  // The path doubles as the template's name in parse errors.
  return parse(path, text);
}

std::string PageTemplate::render(const statPageData& page) const {
  ctemplate::TemplateDictionary dict("statPageData");
  dict.SetValue("StatDate", page.StatDate);
  dict.SetValue("Version", page.Version);
  dict.SetValue("VersionDate", page.VersionDate);
  dict.SetValue("Uptime", durationText(page.Uptime));
  for (const dirStat& d : page.DirStatInfoList) {
    // Each added dictionary makes the template's section of that name appear once more, so the
    // rows keep the list's order.
    ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary("DirStatInfoList");
    entry->SetValue("Dir", d.Dir);
    setStat(entry, d.Stat);
    // The same figures are set on the row and in a nested section, so a template may name them
    // directly or inside "Stat".
    setStat(entry->AddSectionDictionary("Stat"), d.Stat);
  }
  // Exactly one of the two sections is shown; ctemplate leaves a section out unless it is asked
  // for.
  dict.ShowSection(page.DirStatInfoList.empty() ? "DirStatInfoListEmpty"
                                                : "DirStatInfoListNotEmpty");
  for (const errorHistoryItem& e : page.ErrorHistory) {
    ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary("ErrorHistory");
    entry->SetValue("Time", momentText(e.Time));
    entry->SetValue("Msg", e.Msg);
  }
  dict.ShowSection(page.ErrorHistory.empty() ? "ErrorHistoryEmpty" : "ErrorHistoryNotEmpty");
  if (page.Fleet.enabled) {
    ctemplate::TemplateDictionary* fleet = dict.AddSectionDictionary("Fleet");
    fleet->SetValue("Self", page.Fleet.self);
    fleet->ShowSection(page.Fleet.reachable ? "FleetReachable" : "FleetUnreachable");
    for (const FleetMember& m : page.Fleet.members) {
      ctemplate::TemplateDictionary* entry = fleet->AddSectionDictionary("FleetMember");
      entry->SetValue("Name", m.name);
      // Adding 0.5 before the cut rounds to the nearest second: 2.6 becomes 3.1 and then 3.
      entry->SetIntValue("LastSeen", static_cast<long>(m.lastSeenAgoS + 0.5));
      entry->SetIntValue("Claims", static_cast<long>(m.claimsHeld));
      entry->SetIntValue("Delivered", static_cast<long>(m.deliveredToday));
      if (m.name == page.Fleet.self) entry->ShowSection("IsSelf");
    }
  }
  std::string out;
  // Without a successful parse the page is an empty string.
  if (impl_->parsed) {
    // The result is not looked at: whatever was written goes to the client.
    (void)impl_->cache.ExpandNoLoad(kKey, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
  }
  return out;
}

}  // namespace dravel
