// The command intents a ledger holds (CommandIntent), by path: few at any
// time, so kept apart from the packed records. Not locked: its owner's lock
// guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/ledger.h"

namespace dravel {

class IntentTable {
 public:
  bool empty() const { return byPath_.empty(); }
  bool has(const std::string& path) const { return !empty() && byPath_.count(path) != 0; }
  // By ascending rule key.
  std::vector<CommandIntent> of(const std::string& path) const;
  // Adds `intent`, replacing the one of its rule.
  void put(const std::string& path, CommandIntent intent);
  // Ends the intents of `path` (of `rule` only when given), held ones too;
  // false when none ended.
  bool end(const std::string& path, std::optional<std::int64_t> rule = std::nullopt);
  // A record of `path` goes from `before` (null: none) to `after`: ends the
  // intents of the rules whose state changed, an outcome stored, but the
  // held ones. False when none ended.
  bool endChanged(const std::string& path, const LedgerRecord* before, const LedgerRecord& after);

 private:
  std::unordered_map<std::string, std::vector<CommandIntent>> byPath_;
};

}  // namespace dravel
