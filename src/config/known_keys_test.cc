/*
 * Checks the key tables and the suggestions built on them, without reading a configuration file.
 * The cases cover the nearest-key search, the three forms of the unknown-key message, and the
 * presence and uniqueness of keys in the tables. Several expectations depend on the edit limit and
 * on the order of the records, so changing either can fail them.
 */
#include "config/known_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dravel {
namespace {

TEST(KnownKeysTest, ClosestKeySuggestsLikelyMeaningsOnly) {
  struct Case {
    ConfigRecord record;
    const char* typed;
    const char* expected;  // "" for no suggestion
  };
  // Rows sit on both sides of the limit of one edit per three letters: "loglvl" has 6 letters and
  // is exactly 2 edits from loglevel, while "x" and "" are allowed 1 edit and reach no rule key.
  // "ScanGroups" and "sftp" differ from their keys in case alone, which costs nothing.
  const Case cases[] = {
      {ConfigRecord::kConfig, "rescaninteval", "rescaninterval"},    // a letter left out
      {ConfigRecord::kConfig, "rescaninterrval", "rescaninterval"},  // one too many
      {ConfigRecord::kConfig, "loglvl", "loglevel"},                 // two left out
      {ConfigRecord::kConfig, "max_scan_thread", "max_scan_threads"},
      {ConfigRecord::kConfig, "ScanGroups", "scangroups"},  // case alone
      {ConfigRecord::kCopyRule, "mdoe", "mode"},            // two letters swapped
      {ConfigRecord::kCopyRule, "dst-dir", "dst_dir"},
      {ConfigRecord::kCopyRule, "sftp", "SFTP"},
      {ConfigRecord::kCopyRule, "exec_timout", "exec_timeout"},  // a key still to come
      {ConfigRecord::kScanGroup, "Enabled", "enabled"},
      {ConfigRecord::kScanGroup, "src_dir", "src_dirs"},
      {ConfigRecord::kSFTPupload, "foldr", "folder"},
      {ConfigRecord::kSFTPupload, "keyfile", "key_file"},
      {ConfigRecord::kConfig, "colour", ""},  // nothing alike
      {ConfigRecord::kCopyRule, "x", ""},
      {ConfigRecord::kCopyRule, "", ""},
      {ConfigRecord::kScanGroup, "masks", ""},  // a rule's key, not near
  };
  for (const Case& c : cases) {
    EXPECT_EQ(closestKey(c.record, c.typed), c.expected) << c.typed;
  }
}

TEST(KnownKeysTest, UnknownKeyMessages) {
  EXPECT_EQ(unknownKeyMessage(ConfigRecord::kConfig, "rescaninteval"),
            "rescaninteval: unknown key; did you mean rescaninterval?");
  // With 5 letters one edit is allowed, and excludemasks is 7 away, so the search moves on to
  // other records. An expect rule has masks too; the rule is named because it comes first in the
  // list of records.
  EXPECT_EQ(unknownKeyMessage(ConfigRecord::kScanGroup, "masks"),
            "masks: unknown key in a scan group; it belongs in a rule");
  EXPECT_EQ(unknownKeyMessage(ConfigRecord::kConfig, "ip_server"),
            "ip_server: unknown key at the top level; it belongs in an SFTP block");
  // Neither near a rule key nor known to another record, so the message carries no hint.
  EXPECT_EQ(unknownKeyMessage(ConfigRecord::kCopyRule, "colour"), "colour: unknown key");
}

TEST(KnownKeysTest, TableHoldsTodaysAndAnnouncedKeys) {
  // Keys the decoder reads today and keys of features on their way: none of
  // them may ever be reported as unknown.
  const std::pair<ConfigRecord, const char*> keys[] = {
      {ConfigRecord::kConfig, "scangroups"},
      {ConfigRecord::kConfig, "log_max_age"},
      {ConfigRecord::kConfig, "metrics_listen"},
      {ConfigRecord::kConfig, "state_file"},
      {ConfigRecord::kConfig, "retry_max_interval"},
      {ConfigRecord::kConfig, "instance_name"},
      {ConfigRecord::kConfig, "claim_lease"},
      {ConfigRecord::kConfig, "prune_after"},
      {ConfigRecord::kScanGroup, "min_age"},
      {ConfigRecord::kScanGroup, "create_src"},
      {ConfigRecord::kCopyRule, "exec_timeout"},
      {ConfigRecord::kCopyRule, "verify"},
      {ConfigRecord::kCopyRule, "SFTP"},
      {ConfigRecord::kSFTPupload, "known_hosts"},
      {ConfigRecord::kSFTPupload, "key_file"},
      {ConfigRecord::kSFTPupload, "key_passphrase"},
      {ConfigRecord::kSFTPupload, "key_passphrase_file"},
      {ConfigRecord::kSFTPupload, "agent"},
      {ConfigRecord::kSFTPupload, "password_file"},
      {ConfigRecord::kSFTPupload, "max_connections"},
  };
  for (const auto& [record, key] : keys) EXPECT_TRUE(isKnownKey(record, key)) << key;
  // closestKey would still offer SFTP for this spelling, as it ignores case; the lookup must not,
  // or the wrong spelling would go unreported.
  EXPECT_FALSE(isKnownKey(ConfigRecord::kCopyRule, "sftp")) << "key case is exact";
  for (ConfigRecord r : {ConfigRecord::kConfig, ConfigRecord::kScanGroup, ConfigRecord::kCopyRule,
                         ConfigRecord::kSFTPupload}) {
    // insert reports false for a value already in the set, so a key listed twice in one table
    // fails and is printed. The set is made anew per record, because records may share keys, as
    // excludemasks shows.
    std::set<std::string_view> seen;
    for (std::string_view k : knownKeys(r)) EXPECT_TRUE(seen.insert(k).second) << k;
  }
}

}  // namespace
}  // namespace dravel
