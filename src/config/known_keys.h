// The one table of the keys each record of fm.yaml knows, and the nearest
// known key to a misspelt one. Keys planned for features still on their way
// are listed too, so a file written for them is not reported as misspelt.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dravel {

// The records of the configuration file, outermost first.
enum class ConfigRecord {
  kConfig,
  kScanGroup,
  kCopyRule,
  kSFTPupload,
  kAlerts,
  kAlertReceiver,
  kAlertCondition,
  kExpect,
};

// Where a key of the record stands, for findings: "at the top level",
// "in a scan group", "in a rule", "in an SFTP block".
std::string_view recordPlace(ConfigRecord record);

std::span<const std::string_view> knownKeys(ConfigRecord record);
bool isKnownKey(ConfigRecord record, std::string_view key);

// The known key of `record` nearest to `key` by edit distance (a swap of two
// neighbours counts as one edit, letter case is ignored), or empty when none
// is near enough to be the likely meaning.
std::string closestKey(ConfigRecord record, std::string_view key);

// The nearest of `candidates` to `word` under the same measure; empty when
// none is near enough.
std::string closestWord(std::span<const std::string_view> candidates, std::string_view word);

// The finding text for a key `record` does not know, e.g.
// "rescaninteval: unknown key; did you mean rescaninterval?".
std::string unknownKeyMessage(ConfigRecord record, std::string_view key);

}  // namespace dravel
