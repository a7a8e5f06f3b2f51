/*
 * Answers the operator's console: serve() maps a path to a page, and the same handler yields HTML
 * or, under /api/v1, JSON. Each handler fills a view from the ledger, its history or the
 * configuration, then passes it to one of the two renderers, so both formats show the same data.
 * Replies go out through reply(), which adds the common headers. Handlers are const; what they
 * share is the owed snapshot, guarded by owedMu_, and the process-wide request counters.
 */
#include "http/console.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "http/console_html.h"
#include "http/console_json.h"
#include "http/console_model.h"
#include "http/console_query.h"
#include "http/console_templates.h"
#include "http/console_text.h"
#include "metrics/day_counter.h"
#include "metrics/service_metrics.h"

namespace dravel {
namespace {

// What one page may gather of the owed records before it sorts them.
constexpr std::size_t kOwedGatherLimit = 100000;

constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr const char* kCssType = "text/css; charset=utf-8";

// Requests answered, by what was asked: shown on /metrics.
enum Page : std::size_t { kFiles, kFile, kOwed, kRules, kStyle, kRefused, kNotFound, kPages };
// Indexed by Page, so the order must follow the enum; a page added there without a name here would
// leave a null pointer at the end.
constexpr std::array<const char*, kPages> kPageNames = {
    "files", "file", "owed", "rules", "stylesheet", "method_not_allowed", "not_found"};
struct RequestCounts {
  std::array<Counter, kPages> html;
  std::array<Counter, kPages> json;
};

RequestCounts& requestCounts() {
  static RequestCounts* const counts = [] {
    auto* c = new RequestCounts;
    serviceMetrics().registry.add("dravel_console_requests_total",
                                  "Requests the operator's console answered.", MetricType::kCounter,
                                  [c](std::vector<MetricSample>* out) {
                                    // Every scrape gives 14 samples, 7 pages in 2 formats,
                                    // including those still at zero.
                                    for (std::size_t i = 0; i < kPages; ++i) {
                                      out->push_back({{{"page", kPageNames[i]}, {"format", "html"}},
                                                      static_cast<double>(c->html[i].value())});
                                      out->push_back({{{"page", kPageNames[i]}, {"format", "json"}},
                                                      static_cast<double>(c->json[i].value())});
                                    }
                                  });
    return c;
  }();
  return *counts;
}

void count(Page page, bool json) {
  (json ? requestCounts().json : requestCounts().html)[page].add();
}

// Nothing on a console page comes from elsewhere or runs: no scripts at all,
// styles and forms from this server only, never framed.
HttpReply reply(unsigned status, const char* type, std::string body) {
  // Takes the body by value and moves it on, so a rendered page is not copied again here.
  HttpReply r{status, type, std::move(body)};
  r.headers = {{"Content-Security-Policy",
                "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                "base-uri 'none'; frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Cache-Control", "no-store"}};
  return r;
}

HttpReply problem(unsigned status, bool json, const std::string& text) {
  if (json) {
    std::string body = "{\"error\":\"";
    for (char c : text) {
      if (c == '"' || c == '\\') body += '\\';
      body += c;
    }
    return reply(status, kJsonType, body + "\"}\n");
  }
  return reply(status, "text/plain; charset=utf-8", text + "\n");
}

// How long one gathering of the owed records serves.
constexpr std::chrono::seconds kOwedFresh{1};

std::string withOffset(std::string_view base, std::size_t offset) {
  return std::string(base) + "?offset=" + std::to_string(offset);
}

}  // namespace

// Touching the counters here registers them as soon as a console exists, so the metric is there
// before the first request.
Console::Console(ConsoleSources sources)
    : sources_(std::move(sources)), html_(std::make_unique<ConsoleHtml>()) {
  (void)requestCounts();
}

Console::~Console() = default;

// Returns a shared snapshot, gathered again once it is a second old. The lock is held while
// gathering, so requests arriving together wait and share one pass over the ledger. A reader keeps
// its snapshot alive through the pointer even after a newer one replaces it. Without a ledger the
// list is empty, not null.
std::shared_ptr<const std::vector<OwedRow>> Console::owedNow() const {
  std::lock_guard lock(owedMu_);
  // The steady clock, so that setting the wall clock neither freezes the snapshot nor ages it
  // early.
  const auto t = std::chrono::steady_clock::now();
  if (owedRows_ == nullptr || t - owedAt_ >= kOwedFresh) {
    std::vector<OwedRow> rows;
    if (sources_.ledger != nullptr) {
      rows = owedRows(sources_.ledger->needingAttention(kOwedGatherLimit));
    }
    owedRows_ = std::make_shared<const std::vector<OwedRow>>(std::move(rows));
    owedAt_ = t;
  }
  return owedRows_;
}

WallTime Console::now() const {
  return sources_.now ? sources_.now() : WallTime(std::chrono::system_clock::now());
}

// Returns false, with `out` untouched and nothing counted, for a path outside /api/ that is not
// the console's, leaving the caller to answer it. Everything under /api/ is answered here, unknown
// paths with a JSON 404.
bool Console::serve(const HttpRequest& request, HttpReply* out) const {
  std::string_view path = request.path;
  const bool json = path.starts_with("/api/");
  if (json) {
    if (!path.starts_with("/api/v1/")) {
      count(kNotFound, true);
      *out = problem(404, true, "not found: the console's API is under /api/v1/");
      return true;
    }
    // Keeps the slash after the version, so "/api/v1/files" becomes "/files" and both formats
    // share the matching below.
    path.remove_prefix(std::string_view("/api/v1").size());
  }
  // "/files/" becomes "/files", the list, before the test for a single file's prefix; a lone "/"
  // stays as it is.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  Page page = kNotFound;
  std::string_view id;
  if (path == "/files") {
    page = kFiles;
  } else if (path.starts_with("/files/")) {
    page = kFile;
    id = path.substr(std::string_view("/files/").size());
  } else if (path == "/owed") {
    page = kOwed;
  } else if (path == "/rules") {
    page = kRules;
  } else if (path == "/console.css" && !json) {
    page = kStyle;
  } else if (!json) {
    return false;
  }
  // Checked after the path, so other methods on foreign paths still return false above, while a
  // POST to an unknown API path gets 405, not 404.
  if (request.method != "GET" && request.method != "HEAD") {
    count(kRefused, json);
    *out = problem(405, json, "the console is read-only: only GET and HEAD are answered");
    out->headers.emplace_back("Allow", "GET, HEAD");
    return true;
  }
  count(page, json);
  switch (page) {
    case kFiles:
      *out = files(request, json);
      break;
    case kFile:
      *out = file(request, id, json);
      break;
    case kOwed:
      *out = owed(request, json);
      break;
    case kRules:
      *out = rules(json);
      break;
    case kStyle:
      *out = reply(200, kCssType, std::string(consoleStylesheet()));
      break;
    // Only unknown API paths get here, "/api/v1/console.css" among them, since the stylesheet has
    // no JSON form.
    default:
      *out = problem(404, json, "not found");
  }
  return true;
}

HttpReply Console::owed(const HttpRequest& request, bool json) const {
  const QueryParams params(request.query);
  // Held to the end of the handler: `all` refers into this snapshot, which another request may
  // replace in the meantime.
  const std::shared_ptr<const std::vector<OwedRow>> owedRows = owedNow();
  const std::vector<OwedRow>& all = *owedRows;
  OwedView view;
  view.total = all.size();
  // An offset past the end is clamped: with 250 rows, offset 900 becomes 250, giving an empty page
  // that still links back. It also keeps the iterators below in range.
  view.offset = std::min(params.count("offset", 0), all.size());
  const std::size_t end = std::min(all.size(), view.offset + kConsolePageRows);
  view.rows.assign(all.begin() + static_cast<std::ptrdiff_t>(view.offset),
                   all.begin() + static_cast<std::ptrdiff_t>(end));
  const std::string base = json ? "/api/v1/owed" : "/owed";
  if (end < all.size()) view.nextHref = withOffset(base, end);
  if (view.offset > 0) {
    // The subtraction is unsigned, so an offset within the first page's length goes to 0 instead
    // of wrapping round.
    view.prevHref =
        withOffset(base, view.offset > kConsolePageRows ? view.offset - kConsolePageRows : 0);
  }
  return json ? reply(200, kJsonType, owedJson(view))
              : reply(200, kHtmlType, html_->owed(view, now()));
}

// Without a configuration the page is still answered with 200, only without rows.
HttpReply Console::rules(bool json) const {
  RulesView view;
  std::shared_ptr<const Config> cfg = sources_.config ? sources_.config() : nullptr;
  if (cfg) {
    // The snapshot's temporary pointer lasts to the end of this statement, which keeps the rows
    // alive during the call. `cfg` likewise holds the configuration should it be replaced
    // meanwhile.
    view.rows = ruleRows(*cfg, *owedNow(), serviceMetrics().rules, localDayNumber(now()));
  }
  return json ? reply(200, kJsonType, rulesJson(view))
              : reply(200, kHtmlType, html_->rules(view, now()));
}

// Searches the history by text and time range. The times are kept as typed as well as parsed, so
// that the page and the link to the next one can repeat them.
HttpReply Console::files(const HttpRequest& request, bool json) const {
  const QueryParams params(request.query);
  FilesView view;
  view.search.text = params.get("q");
  view.sinceText = params.get("since");
  view.untilText = params.get("until");
  view.search.offset = params.count("offset", 0);
  for (auto [text, into] : {std::pair{&view.sinceText, &view.search.since},
                            std::pair{&view.untilText, &view.search.until}}) {
    // An empty bound leaves the search's default. If both are malformed, the message about `until`
    // replaces the one about `since`.
    if (text->empty()) continue;
    if (std::optional<WallTime> t = parseConsoleTime(*text)) {
      *into = *t;
    } else {
      view.problem = "not a time: \"" + shownText(*text) +
                     "\" (write 2027-01-03, 2027-01-03 11:15 or 2027-01-03T11:15:02)";
    }
  }
  History* history = sources_.ledger != nullptr ? sources_.ledger->history() : nullptr;
  view.historyOn = history != nullptr;
  // A malformed time skips the query altogether, so the reply carries the problem and no rows.
  if (history != nullptr && view.problem.empty()) {
    HistoryFilePage page;
    if (Error e = history->files(historyQueryOf(view.search), view.search.offset, &page); !e.ok()) {
      view.problem = "the history cannot be read: " + e.text();
    }
    for (const HistoryFile& f : page.files) {
      // The history supplies the file, the ledger its present record, looked up by path for each
      // row.
      view.rows.push_back(fileRow(f, sources_.ledger->lookup(f.path)));
    }
    // An offset of 0 means there is no further page, so no link is made.
    if (page.nextOffset > 0) {
      view.nextOffset = page.nextOffset;
      // `q` is written even when empty, so every later parameter can simply start with "&".
      std::string href = json ? "/api/v1/files?q=" : "/files?q=";
      href += urlComponent(view.search.text);
      if (!view.sinceText.empty()) href += "&since=" + urlComponent(view.sinceText);
      if (!view.untilText.empty()) href += "&until=" + urlComponent(view.untilText);
      href += "&offset=" + std::to_string(page.nextOffset);
      view.nextHref = std::move(href);
    }
  }
  const unsigned status = view.problem.empty() ? 200 : 400;
  return json ? reply(status, kJsonType, filesJson(view))
              : reply(status, kHtmlType, html_->files(view, now()));
}

// Shows one file's events, a page at a time, with its present ledger record. The id alone is not
// enough for the ledger, which is asked by path, so the path must first be found from the events
// or the link.
HttpReply Console::file(const HttpRequest& request, std::string_view id, bool json) const {
  const std::optional<std::uint64_t> fileId = parseFileId(id);
  if (!fileId) {
    count(kNotFound, json);
    return problem(404, json, "not found: a file's id is 16 hexadecimal digits");
  }
  const QueryParams params(request.query);
  FileView view;
  view.fileId = *fileId;
  view.after = static_cast<std::int64_t>(params.count("after", 0));
  History* history = sources_.ledger != nullptr ? sources_.ledger->history() : nullptr;
  view.historyOn = history != nullptr;
  if (history != nullptr) {
    HistoryPage page;
    if (Error e = history->timeline(*fileId, view.after, &page); !e.ok()) {
      view.problem = "the history cannot be read: " + e.text();
    }
    view.events = std::move(page.events);
    view.next = page.next;
  }
  // Events take precedence over a path named in the query, which is read only when this leaves the
  // path empty.
  if (!view.events.empty()) view.path = view.events.front().path;
  // Without events (history off, or gone) a link may name the path; it
  // counts only when it is the one the id stands for.
  if (view.path.empty()) {
    const std::string named = params.get("path");
    // Hashing the name back to the id stops a link from showing one file's record under another
    // file's id.
    if (!named.empty() && historyFileId(named) == *fileId) view.path = named;
  }
  if (!view.path.empty() && sources_.ledger != nullptr) {
    view.record = sources_.ledger->lookup(view.path);
  }
  if (view.next > 0) {
    // `next` comes back as `after` in the following request, where timeline() carries on from it.
    view.nextHref = std::string(json ? "/api/v1/files/" : "/files/") + fileIdText(*fileId) +
                    "?after=" + std::to_string(view.next);
  }
  const bool known = !view.path.empty();
  // A history that failed to read gives 500 even if the path is known. An unknown path gives 404,
  // yet the view is still rendered, so the reader gets the usual page and not a bare error.
  const unsigned status = !view.problem.empty() ? 500 : known ? 200 : 404;
  return json ? reply(status, kJsonType, fileJson(view))
              : reply(status, kHtmlType, html_->file(view, now()));
}

}  // namespace dravel
