#include "config/config.h"

namespace dravel {

RuleMode ruleModeOf(std::string_view mode) {
  if (mode == "copy") return RuleMode::kCopy;
  if (mode == "move") return RuleMode::kMove;
  if (mode == "SFTP") return RuleMode::kSftp;
  if (mode == "exec") return RuleMode::kExec;
  return RuleMode::kUnknown;
}

std::vector<ConfigInt> ScanGroup::getRuleKeys() const {
  // The map is ordered by key already, negative numbers first.
  std::vector<ConfigInt> keys;
  keys.reserve(Rules.size());
  for (const auto& [key, rule] : Rules) keys.push_back(key);
  return keys;
}

}  // namespace dravel
