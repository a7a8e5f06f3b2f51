/*
 * Splits a query string into decoded names and values once, in the constructor; the getters then
 * read that map and give a default for a missing name.
 */
#include "http/console_query.h"

#include <charconv>

#include "http/request_path.h"

namespace dravel {
namespace {

std::string decoded(std::string_view raw) {
  std::string plus(raw);
  // Plus signs are replaced before percent decoding, so a real plus sent as %2B survives.
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  std::string out;
  if (!percentDecode(plus, &out)) return plus;
  return out;
}

}  // namespace

QueryParams::QueryParams(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = decoded(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1));
    values_.try_emplace(name, value);
  }
}

std::string QueryParams::get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::size_t QueryParams::count(const std::string& name, std::size_t fallback) const {
  const std::string v = get(name);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Parsing must consume the whole text: 12x stops early and gives the fallback, as do -1 and an
  // overflow.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return fallback;
  return n;
}

}  // namespace dravel
