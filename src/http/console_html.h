// The console's pages as HTML: the compiled-in templates, parsed once, with
// contextual auto-escaping (every value escaped for the place it stands in:
// element text, attribute, URL).
//
// Thread safety: after the constructor, every method may be called from any
// number of threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "http/console_model.h"

namespace dravel {

class ConsoleHtml {
 public:
  // Parses the templates; one that does not parse is a fault of the build
  // and throws.
  ConsoleHtml();
  ~ConsoleHtml();
  ConsoleHtml(const ConsoleHtml&) = delete;
  ConsoleHtml& operator=(const ConsoleHtml&) = delete;

  std::string owed(const OwedView& view, WallTime now) const;
  std::string rules(const RulesView& view, WallTime now) const;
  std::string files(const FilesView& view, WallTime now) const;
  std::string file(const FileView& view, WallTime now) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravel
