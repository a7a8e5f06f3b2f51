// The operator's page template (stat.tmpl), parsed once and rendered per
// request with contextual auto-escaping always on: every value is escaped for
// the place it stands in (element text, attribute, URL, script).
//
// Names the template sees (variables {{Name}}, sections {{#Name}}..{{/Name}}):
//   StatDate, Version, VersionDate, Uptime
//   DirStatInfoList            one section entry per directory, sorted by Dir:
//     Dir
//     Stat                     section holding Count, LastProcessingDate,
//                              TotalSize, HumanReadableSize
//     Count, LastProcessingDate, TotalSize, HumanReadableSize
//                              the same values, set on the entry itself too
//   DirStatInfoListEmpty       section shown when no directory was handled today
//   DirStatInfoListNotEmpty    section shown when at least one was
//   ErrorHistory               one section entry per error, oldest first: Time, Msg
//   ErrorHistoryEmpty          section shown when there are no errors
//   ErrorHistoryNotEmpty       section shown when there is at least one
//
// Thread safety: after parse() succeeds, render() may be called from any
// number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/stat_page.h"

namespace dravel {

class PageTemplate {
 public:
  PageTemplate();
  ~PageTemplate();
  PageTemplate(const PageTemplate&) = delete;
  PageTemplate& operator=(const PageTemplate&) = delete;

  // Parses the template text; `name` is used in the error text. HTML
  // auto-escaping is switched on by putting its pragma in front of the text
  // unless the text already starts with it. Call once, before render().
  Error parse(std::string_view name, std::string_view text);

  // Reads and parses the file `path`.
  Error parseFile(const std::string& path);

  // Renders the page. If rendering stops half-way the output so far is
  // returned, as a client would receive it.
  std::string render(const statPageData& page) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravel
