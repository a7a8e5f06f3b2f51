// The parameters of a console request's query (`q=*.txt&since=...`).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace dravel {

class QueryParams {
 public:
  // Splits `query` (still percent-encoded, '+' for a space) at '&' and '=';
  // the first of repeated names counts. A malformed escape leaves the value
  // as sent.
  explicit QueryParams(std::string_view query);

  // The value of `name`; "" when absent.
  std::string get(const std::string& name) const;
  // The value as a count; `fallback` when absent or not a number.
  std::size_t count(const std::string& name, std::size_t fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace dravel
