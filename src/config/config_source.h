// Where the settings of a decoded configuration file stand, for findings that
// name their line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/known_keys.h"

namespace dravel {

struct UnknownKey {
  ConfigRecord record = ConfigRecord::kConfig;  // the record the key stands in
  std::string key;
  int line = 0;
};

// A value of the wrong type, in the words of its key.
struct TypeProblem {
  int line = 0;
  std::string text;  // `scangroups[0].src_dirs: expected a list of strings, got the string "in"`
};

// A key a mapping gives more than once: the later counts.
struct DuplicateKey {
  std::string path;  // "scangroups[0].rules[10].mode"
  int line = 0;      // of the later one
  int firstLine = 0;
};

struct ConfigSource {
  // Line (from 1) of every decoded value by its dotted path: "rescaninterval",
  // "scangroups.0" (the group), "scangroups.0.src_dirs.1",
  // "scangroups.0.rules.10" (the rule's key), "scangroups.0.rules.10.SFTP.folder".
  // A key given twice keeps the line of the one that counts.
  std::map<std::string, int> lines;
  int rootLine = 1;  // the top-level mapping
  std::vector<UnknownKey> unknownKeys;
  std::vector<TypeProblem> typeProblems;  // filled when decoding fails on types
  std::vector<DuplicateKey> duplicateKeys;
  // The warning for a secret in the file that others than the service's
  // group may read; empty when it is kept as it should be.
  std::string exposedSecret;

  // The line of `path`, or `fallback` when the file does not set it.
  int lineOf(const std::string& path, int fallback) const {
    auto it = lines.find(path);
    return it == lines.end() ? fallback : it->second;
  }
};

}  // namespace dravel
