#include "config/config.h"

namespace dravel {

std::vector<ConfigInt> ScanGroup::getRuleKeys() const {
  // The map is ordered by key already, negative numbers first.
  std::vector<ConfigInt> keys;
  keys.reserve(Rules.size());
  for (const auto& [key, rule] : Rules) keys.push_back(key);
  return keys;
}

}  // namespace dravel
