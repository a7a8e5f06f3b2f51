/*
 * Runs decodeConfig on YAML texts and compares the resulting Config, or the exact error text, with
 * what is expected. Most tests are tables: a loop puts each entry into a small file, decodes it
 * and checks either the fields or the message. The Config passed in often holds a marker value
 * beforehand, which shows whether a rejected file left it alone and an accepted one replaced it.
 * The tables go from single scalars over whole files to the limits on aliases and nesting. Because
 * messages are compared as whole strings, a change of wording, line number or order of errors
 * shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config_file.h"

namespace dravel {
namespace {

// Builds the complete message from its entries: the heading, then each entry on a new line after
// two spaces. Entries must be listed in the order the decoder meets them.
std::string unmarshal(const std::vector<std::string>& entries) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : entries) text += "\n  " + e;
  return text;
}

// How one plain or quoted scalar reads as an integer setting, a truth value
// and a text, in both widths of integer settings.
struct ScalarCase {
  // May be empty, which makes the setting null.
  std::string value;  // as written after "key: "
  // The integer width passed to decodeConfig, not a property of the text.
  int bits;
  // Expected integer, or the error entry (after "line 1: ") for an int field.
  std::optional<std::int64_t> asInt;
  // Looked at when asInt is empty; otherwise left as "".
  std::string intError;
};

// Fixes which spellings count as numbers. A leading zero means octal, so `010` is 8 while `09` is
// a string. A float is cut toward zero: `-2.9` gives -2 and `1.5E-1`, which is 0.15, gives 0. An
// exponent needs its sign, so `1e+3` is 1000 but `1e3` is a string. The range is checked after the
// cut, which is why `2147483647.9` fits 32 bits and `2147483648.5` does not.
TEST(DecodeConfigTest, IntegerForms) {
  const ScalarCase cases[] = {
      {"10", 64, 10, ""},
      {"0x1F", 64, 31, ""},
      {"0x_1f", 64, 31, ""},
      {"010", 64, 8, ""},
      {"0b101", 64, 5, ""},
      {"-0b101", 64, -5, ""},
      {"-12", 64, -12, ""},
      {"+7", 64, 7, ""},
      {"0", 64, 0, ""},
      {"-0", 64, 0, ""},
      {"1_000", 64, 1000, ""},
      {"2.9", 64, 2, ""},
      {"-2.9", 64, -2, ""},
      {".5", 64, 0, ""},
      {"1.", 64, 1, ""},
      {"1_000.5", 64, 1000, ""},
      {"1e+3", 64, 1000, ""},
      {"1.5E-1", 64, 0, ""},
      {"~", 64, 0, ""},
      {"null", 64, 0, ""},
      {"Null", 64, 0, ""},
      {"NULL", 64, 0, ""},
      {"", 64, 0, ""},
      {"1e3", 64, std::nullopt, "cannot unmarshal !!str `1e3` into int"},
      {"\"4\"", 64, std::nullopt, "cannot unmarshal !!str `4` into int"},
      {"'4'", 64, std::nullopt, "cannot unmarshal !!str `4` into int"},
      {"yes", 64, std::nullopt, "cannot unmarshal !!bool `yes` into int"},
      {"09", 64, std::nullopt, "cannot unmarshal !!str `09` into int"},
      {"0x", 64, std::nullopt, "cannot unmarshal !!str `0x` into int"},
      {"1:30", 64, std::nullopt, "cannot unmarshal !!str `1:30` into int"},
      {".inf", 64, std::nullopt, "cannot unmarshal !!float `.inf` into int"},
      {".nan", 64, std::nullopt, "cannot unmarshal !!float `.nan` into int"},
      {"2019-09-27", 64, std::nullopt, "cannot unmarshal !!timestamp `2019-09-27` into int"},
      {"2001-12-14t21:59:43.10-05:00", 64, std::nullopt,
       "cannot unmarshal !!timestamp `2001-12...` into int"},
      {"2001-12-14 21:59:43 Z", 64, std::nullopt,
       "cannot unmarshal !!timestamp `2001-12...` into int"},
      {"2001-12-14x", 64, std::nullopt, "cannot unmarshal !!str `2001-12...` into int"},
      {"[1]", 64, std::nullopt, "cannot unmarshal !!seq into int"},
      {"{a: 1}", 64, std::nullopt, "cannot unmarshal !!map into int"},
      // Range of the 32-bit build.
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"0x7fffffff", 32, 2147483647, ""},
      {"2147483647.9", 32, 2147483647, ""},
      {"2147483648", 32, std::nullopt, "cannot unmarshal !!int `2147483648` into int"},
      {"-2147483649", 32, std::nullopt, "cannot unmarshal !!int `-214748...` into int"},
      {"3000000000", 32, std::nullopt, "cannot unmarshal !!int `3000000000` into int"},
      {"2147483648.5", 32, std::nullopt, "cannot unmarshal !!float `2147483...` into int"},
      // Range of the 64-bit build.
      {"3000000000", 64, 3000000000LL, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, std::nullopt, "cannot unmarshal !!int `9223372...` into int"},
      {"99999999999999999999999", 64, std::nullopt, "cannot unmarshal !!int `9999999...` into int"},
      {"1e+30", 64, std::nullopt, "cannot unmarshal !!float `1e+30` into int"},
  };
  for (const auto& c : cases) {
    // A build holds integer settings of its own width at most: the wider
    // cases run on the 64-bit build.
    if (c.bits > kNativeIntBits) continue;
    // Names the entry in a failure message, as the loop gives every case the same source line.
    SCOPED_TRACE(c.value + " in " + std::to_string(c.bits) + " bits");
    Config cfg;
    // A marker no case expects. It tells a field set to 0, as null does, from one that was never
    // written.
    cfg.RescanInterval = 12345;
    Error e = decodeConfig("rescaninterval: " + c.value + "\n", &cfg, c.bits);
    if (c.asInt) {
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(cfg.RescanInterval, *c.asInt);
    } else {
      EXPECT_EQ(e.text(), unmarshal({"line 1: " + c.intError}));
      EXPECT_EQ(cfg.RescanInterval, 12345) << "a rejected file changes nothing";
    }
  }
}

// Covers the YAML 1.1 truth words in their three usual spellings. Mixed case such as `tRUE` is a
// plain string, and quoted words or the numbers 0 and 1 are no truth values either.
TEST(DecodeConfigTest, TruthValues) {
  const char* trueWords[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                             "True", "TRUE", "on",  "On",  "ON"};
  const char* falseWords[] = {"n",     "N",     "no",  "No",  "NO", "false",
                              "False", "FALSE", "off", "Off", "OFF"};
  for (const char* w : trueWords) {
    Config cfg;
    ASSERT_TRUE(decodeConfig(std::string("enable_http: ") + w, &cfg).ok()) << w;
    EXPECT_TRUE(cfg.EnableHTTP) << w;
  }
  for (const char* w : falseWords) {
    Config cfg;
    // The field is set to yes first, because false is also what an untouched field would show. The
    // repeated key proves that the word was really decoded.
    ASSERT_TRUE(decodeConfig(std::string("enable_http: yes\nenable_http: ") + w, &cfg).ok()) << w;
    EXPECT_FALSE(cfg.EnableHTTP) << w;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"\"true\"", "!!str `true`"},
      {"1", "!!int `1`"},
      {"0", "!!int `0`"},
      {"tRUE", "!!str `tRUE`"},
      {"enabled", "!!str `enabled`"},
      {"[]", "!!seq"},
  };
  for (auto [value, shown] : bad) {
    Config cfg;
    // The table gives the middle part of the message; a list such as `[]` is shown by its tag
    // alone, without its contents.
    EXPECT_EQ(decodeConfig(std::string("enable_http: ") + value, &cfg).text(),
              unmarshal({std::string("line 1: cannot unmarshal ") + shown + " into bool"}));
  }
}

// A text setting keeps the characters as written, whatever type they would otherwise have: `0x10`
// stays "0x10" and `yes` stays "yes". Only an unquoted null gives the empty string; `'~'` is the
// character itself.
TEST(DecodeConfigTest, TextsTakeAnyScalar) {
  const std::pair<const char*, const char*> cases[] = {
      {"22", "22"},
      {"\"22\"", "22"},
      {"yes", "yes"},
      {"0x10", "0x10"},
      {"1e3", "1e3"},
      {"\"null\"", "null"},
      {"'~'", "~"},
      {"\"\"", ""},
      {":8080", ":8080"},
      {"~", ""},
      {"", ""},
      {"Вход", "Вход"},
      {"a b  c", "a b  c"},
      {"!!str 12", "12"},
      {"|-\n  two\n  lines", "two\nlines"},
  };
  for (auto [value, want] : cases) {
    Config cfg;
    // Makes the cases that expect "" meaningful, as the old text must be gone after decoding.
    cfg.Listen = "before";
    Error e = decodeConfig(std::string("listen: ") + value + "\n", &cfg);
    ASSERT_TRUE(e.ok()) << value << ": " << e.text();
    EXPECT_EQ(cfg.Listen, want) << value;
  }
  Config cfg;
  // Two bad values on two lines give two entries, so the first does not end decoding.
  EXPECT_EQ(decodeConfig("listen: [a]\nloglevel: {a: b}\n", &cfg).text(),
            unmarshal({"line 1: cannot unmarshal !!seq into string",
                       "line 2: cannot unmarshal !!map into string"}));
}

// Structural cases: the whole file, its result or its exact error.
struct FileCase {
  // Shown by the loop's trace when a case fails.
  const char* name;
  const char* yaml;
  std::string error;  // empty: must decode
  // May be empty, as in the cases that expect an error; the loop tests it before the call.
  std::function<void(const Config&)> check;
};

// Looks in the first group. Both lookups use at(), so a missing group or rule throws and fails the
// test instead of yielding a default rule.
const CopyRule& ruleOf(const Config& c, ConfigInt key) { return c.ScanGroups.at(0).Rules.at(key); }

// The line numbers in the expected errors count the `\n` in the YAML strings, which do not match
// the way the literals are split across source lines. Adding a line to a text means renumbering
// its errors.
TEST(DecodeConfigTest, Files) {
  const FileCase cases[] = {
      {"empty file", "", "",
       [](const Config& c) {
         EXPECT_TRUE(c.ScanGroups.empty());
         EXPECT_EQ(c.LogLevel, "");  // readConfig turns this into "Debug"
         EXPECT_EQ(c.MaxCopyThreads, 0);
       }},
      {"comments only", "# nothing here\n", "",
       [](const Config& c) { EXPECT_TRUE(c.ScanGroups.empty()); }},
      {"document of null", "---\n~\n", "", [](const Config& c) { EXPECT_EQ(c.MaxScanThreads, 0); }},
      {"top level not a mapping", "- a\n- b\n",
       unmarshal({"line 1: cannot unmarshal !!seq into main.Config"}), nullptr},
      {"top level scalar", "hello world, friend",
       unmarshal({"line 1: cannot unmarshal !!str `hello w...` into main.Config"}), nullptr},
      {"value cut at 11 bytes, kept at 10",
       "rescaninterval: abcdefghij\nlog_max_age: abcdefghijk\n",
       unmarshal({"line 1: cannot unmarshal !!str `abcdefghij` into int",
                  "line 2: cannot unmarshal !!str `abcdefg...` into int"}),
       nullptr},
      {"unknown keys at every level and exact key case",
       "Loglevel: info\nfoo: {bar: [1]}\nscangroups:\n  - Enabled: true\n    what: 1\n    rules:\n"
       "      1:\n        sftp: {ip_server: h}\n        Mode: copy\n        extra: [x]\n        "
       "SFTP: {nope: 1, port: 22}\n",
       "",
       [](const Config& c) {
         // `Loglevel` differs from `loglevel` in case, so it is an unknown key and sets nothing.
         EXPECT_EQ(c.LogLevel, "");
         ASSERT_EQ(c.ScanGroups.size(), 1u);
         EXPECT_FALSE(c.ScanGroups[0].Enabled);
         // The rule has a lower-case `sftp` block and an `SFTP` one. The server stands in the
         // first, which is ignored, while the port below comes from the second.
         EXPECT_EQ(ruleOf(c, 1).SFTP.IPServer, "");
         EXPECT_EQ(ruleOf(c, 1).SFTP.Port, "22");
         EXPECT_EQ(ruleOf(c, 1).Mode, "");
       }},
      {"rule key order and forms",
       "scangroups:\n- rules:\n    10: {mode: a}\n    9: {mode: b}\n    -1: {mode: c}\n    010: "
       "{mode: d}\n    0x20: {}\n    2.5: ~\n",
       "",
       [](const Config& c) {
         // The keys come out in numeric order, not file order. `010` is octal 8, `0x20` is 32, and
         // `2.5` is cut to 2, where a null value still makes a rule.
         EXPECT_EQ(c.ScanGroups[0].getRuleKeys(), (std::vector<ConfigInt>{-1, 2, 8, 9, 10, 32}));
         EXPECT_EQ(ruleOf(c, 8).Mode, "d");
         // "d" is no known mode; decoding accepts it and marks the kind as unknown instead of
         // reporting an error.
         EXPECT_EQ(ruleOf(c, 8).Kind, RuleMode::kUnknown);
         EXPECT_EQ(ruleOf(c, -1).Mode, "c");
       }},
      {"rule keys that are not integers",
       "scangroups:\n- rules:\n    a: {}\n    \"1\": {}\n    ~: {}\n    [1]: {}\n    2: x\n",
       unmarshal({"line 3: cannot unmarshal !!str `a` into int",
                  "line 4: cannot unmarshal !!str `1` into int",
                  "line 5: cannot unmarshal !!null `~` into int",
                  "line 6: cannot unmarshal !!seq into int",
                  "line 7: cannot unmarshal !!str `x` into main.CopyRule"}),
       nullptr},
      {"lists must be sequences",
       "excludemasks: '*.tmp'\nscangroups:\n  - src_dirs: incoming\n    excludemasks: {a: b}\n    "
       "rules: [1]\n  - 5\n",
       unmarshal({"line 1: cannot unmarshal !!str `*.tmp` into []string",
                  "line 3: cannot unmarshal !!str `incoming` into []string",
                  "line 4: cannot unmarshal !!map into []string",
                  "line 5: cannot unmarshal !!seq into map[int]main.CopyRule",
                  "line 6: cannot unmarshal !!int `5` into main.ScanGroup"}),
       nullptr},
      {"flow and block lists, null items",
       "excludemasks: ['*.tmp', \"~*\"]\nscangroups:\n  - src_dirs:\n      - a\n      - ~\n      - "
       "'b c'\n  - ~\n",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.GlobalExcludeMasks, (std::vector<std::string>{"*.tmp", "~*"}));
         // The second item is null and still counts as a group.
         ASSERT_EQ(c.ScanGroups.size(), 2u);
         // The null item becomes an empty string and keeps its place, so the positions of later
         // items do not shift.
         EXPECT_EQ(c.ScanGroups[0].SrcDirs, (std::vector<std::string>{"a", "", "b c"}));
         EXPECT_TRUE(c.ScanGroups[1].SrcDirs.empty());
       }},
      {"duplicate keys: the later scalar or list replaces",
       "loglevel: info\nloglevel: error\nexcludemasks: [a, b]\nexcludemasks: [c]\nlisten: "
       "x\nlisten:\n",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.LogLevel, "error");
         // The second list replaces the first; the two are not joined.
         EXPECT_EQ(c.GlobalExcludeMasks, (std::vector<std::string>{"c"}));
         // `listen:` without a value is null and clears the "x" from the line above it.
         EXPECT_EQ(c.Listen, "");
       }},
      {"duplicate rules add and replace by number; duplicate SFTP replaces named keys",
       "scangroups:\n- rules:\n    1: {mode: copy, dst_dir: a}\n    2:\n      mode: SFTP\n"
       "      SFTP: {ip_server: h, port: 22, login: u}\n      SFTP: {port: 2222}\n"
       "  rules:\n    1: {mode: move}\n    3: {mode: exec}\n",
       "",
       [](const Config& c) {
         // The second `rules` mapping brings 1 and 3; rule 2 from the first one stays.
         EXPECT_EQ(c.ScanGroups[0].getRuleKeys(), (std::vector<ConfigInt>{1, 2, 3}));
         EXPECT_EQ(ruleOf(c, 1).Mode, "move");
         EXPECT_EQ(ruleOf(c, 1).DstDir, "") << "a rule given again is replaced whole";
         // The second SFTP block names the port alone, so server and login remain from the first.
         EXPECT_EQ(ruleOf(c, 2).SFTP.IPServer, "h");
         EXPECT_EQ(ruleOf(c, 2).SFTP.Login, "u");
         EXPECT_EQ(ruleOf(c, 2).SFTP.Port, "2222");
       }},
      {"login keys of an SFTP block",
       "scangroups:\n- rules:\n    1:\n      SFTP: {key_file: /k/id_ed25519, key_passphrase: pp, "
       "key_passphrase_file: /k/pp,\n"
       "              password_file: /k/pw, agent: yes, max_connections: 4}\n    2: {SFTP: {agent: "
       "~, max_connections: ~}}\n"
       "    3: {SFTP: {agent: 1, max_connections: many}}\n",
       unmarshal({"line 7: cannot unmarshal !!int `1` into bool",
                  "line 7: cannot unmarshal !!str `many` into int"}),
       nullptr},
      {"login keys decoded",
       "scangroups:\n- rules:\n    1:\n      SFTP: {key_file: /k/id_ed25519, key_passphrase: pp, "
       "key_passphrase_file: /k/pp,\n"
       "              password_file: /k/pw, agent: yes, max_connections: 4}\n    2: {SFTP: {agent: "
       "~, max_connections: ~}}\n",
       "",
       [](const Config& c) {
         const SFTPupload& s = ruleOf(c, 1).SFTP;
         EXPECT_EQ(s.KeyFile, "/k/id_ed25519");
         EXPECT_EQ(s.KeyPassphrase, "pp");
         EXPECT_EQ(s.KeyPassphraseFile, "/k/pp");
         EXPECT_EQ(s.PasswordFile, "/k/pw");
         EXPECT_TRUE(s.Agent);
         EXPECT_EQ(s.MaxConnections, 4);
         // A null truth value reads as false and is no type error.
         EXPECT_FALSE(ruleOf(c, 2).SFTP.Agent);
         EXPECT_EQ(ruleOf(c, 2).SFTP.MaxConnections, 0) << "null sets the default again";
       }},
      {"verify decoded, off unless set",
       "scangroups:\n- rules:\n    1: {mode: copy, verify: true}\n    2: {mode: SFTP}\n"
       "    3: {mode: move, verify: no}\n",
       "",
       [](const Config& c) {
         EXPECT_TRUE(ruleOf(c, 1).Verify);
         // Rule 2 does not name the key and rule 3 sets it to no; both end up false.
         EXPECT_FALSE(ruleOf(c, 2).Verify);
         EXPECT_FALSE(ruleOf(c, 3).Verify);
       }},
      {"anchors, aliases and merge keys",
       "defaults: &d {mode: copy, ifexists: skip, SFTP: {login: u, port: 22}}\n"
       "other: &o {dst_dir: o, mode: move, exec: e}\n"
       "dirs: &dirs [in1, in2]\n"
       "scangroups:\n- src_dirs: *dirs\n  rules:\n"
       "    1: {dst_dir: one, <<: *d, mode: exec}\n"
       "    2: {<<: [*o, *d], SFTP: {port: 2222}}\n"
       "    3: *o\n",
       "",
       [](const Config& c) {
         // The anchor sits under `dirs`, a key the decoder does not know. The value is ignored
         // there but can still be used through its alias.
         EXPECT_EQ(c.ScanGroups[0].SrcDirs, (std::vector<std::string>{"in1", "in2"}));
         // Here the merge key stands before `mode` and after `dst_dir`, so both orders are covered
         // together with the destination check below.
         EXPECT_EQ(ruleOf(c, 1).Mode, "exec") << "the mapping's own key wins over a merge";
         EXPECT_EQ(ruleOf(c, 1).Kind, RuleMode::kExec);
         // Rule 1 does not name this key, so the merged value remains.
         EXPECT_EQ(ruleOf(c, 1).IfExists, "skip");
         EXPECT_EQ(ruleOf(c, 1).DstDir, "one");
         EXPECT_EQ(ruleOf(c, 2).Mode, "move") << "the earlier merged mapping wins";
         EXPECT_EQ(ruleOf(c, 2).Exec, "e");
         // The first mapping in the list has no such key, so the value of the second shows
         // through.
         EXPECT_EQ(ruleOf(c, 2).IfExists, "skip");
         // Own and merged SFTP blocks combine key by key: the login comes from the merged block,
         // and the port 22 given there is replaced by 2222.
         EXPECT_EQ(ruleOf(c, 2).SFTP.Login, "u");
         EXPECT_EQ(ruleOf(c, 2).SFTP.Port, "2222");
         // An alias can stand for a whole rule, without a merge key.
         EXPECT_EQ(ruleOf(c, 3).DstDir, "o");
       }},
      {"merge into rules and at the top level",
       "base: &b {rescaninterval: 5, loglevel: info}\nr: &r {7: {mode: copy}}\n<<: *b\nloglevel: "
       "error\n"
       "scangroups:\n- rules: {<<: *r, 8: {mode: move}}\n",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.RescanInterval, 5);
         // The merged mapping says info; the file's own key wins.
         EXPECT_EQ(c.LogLevel, "error");
         // Rule numbers merge like other keys, so 7 from the anchor joins 8.
         EXPECT_EQ(c.ScanGroups[0].getRuleKeys(), (std::vector<ConfigInt>{7, 8}));
       }},
      {"merge of something that is not a mapping", "a: &a [1]\n<<: *a\n",
       "yaml: line 1: map merge requires map or sequence of maps as the value", nullptr},
      {"quoted << is an ordinary key", "\"<<\": {loglevel: x}\n", "",
       [](const Config& c) { EXPECT_EQ(c.LogLevel, ""); }},
      {"unknown anchor", "listen: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced",
       nullptr},
      {"an alias may not name its own ancestor", "a: &a {b: *a}\n",
       "yaml: line 1: unknown anchor 'a' referenced", nullptr},
      {"first document only", "loglevel: info\n---\nloglevel: error\n---\n[ broken\n", "",
       [](const Config& c) { EXPECT_EQ(c.LogLevel, "info"); }},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBFlisten: x\n", "",
       [](const Config& c) { EXPECT_EQ(c.Listen, "x"); }},
      {"syntax error: unclosed flow sequence", "excludemasks: [a, b\n",
       "yaml: line 2: did not find expected ',' or ']'", nullptr},
      {"syntax error: bad indentation", "scangroups:\n  - enabled: true\n src_dirs: [a]\n",
       "yaml: line 3: did not find expected key", nullptr},
      {"syntax error: tab indentation", "a: 1\n\tb: 2\n",
       "yaml: line 2: found a tab character that violates indentation", nullptr},
      {"invalid UTF-8", "listen: ok\nloglevel: \xFF\n", "yaml: line 2: invalid leading UTF-8 octet",
       nullptr},
      {"type errors are all collected with their lines",
       "enable_http: \"yes\"\nmax_copy_threads: \"4\"\nscangroups:\n  - enabled: \"yes\"\n    "
       "create_src: 1\n"
       "    rules:\n      1:\n        masks: '*'\n        SFTP: [a]\n",
       unmarshal({"line 1: cannot unmarshal !!str `yes` into bool",
                  "line 2: cannot unmarshal !!str `4` into int",
                  "line 4: cannot unmarshal !!str `yes` into bool",
                  "line 5: cannot unmarshal !!int `1` into bool",
                  "line 8: cannot unmarshal !!str `*` into []string",
                  "line 9: cannot unmarshal !!seq into main.SFTPupload"}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // An error must leave this text in place; the cases that decode have their own checks for
    // `listen`.
    cfg.Listen = "untouched";
    Error e = decodeConfig(c.yaml, &cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(e.ok()) << e.text();
      if (c.check) c.check(cfg);
    } else {
      // Compares the whole message, so an additional or missing entry fails as well.
      EXPECT_EQ(e.text(), c.error);
      EXPECT_EQ(cfg.Listen, "untouched");
    }
  }
}

// Widens ASCII to UTF-16 by adding a zero byte, before the character for big endian and after it
// for little endian: `l` becomes 00 6C or 6C 00. Other characters would need a real conversion.
std::string utf16(std::string_view ascii, bool bigEndian) {
  // The byte-order mark, U+FEFF, in the byte order that follows it.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char ch : ascii) {
    if (bigEndian) out += '\0';
    out += ch;
    if (!bigEndian) out += '\0';
  }
  return out;
}

TEST(DecodeConfigTest, Utf16WithByteOrderMark) {
  for (bool be : {false, true}) {
    Config cfg;
    Error e = decodeConfig(utf16("listen: ':8080'\nrescaninterval: 010\n", be), &cfg);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(cfg.Listen, ":8080");
    // The octal form gives 8 here as in UTF-8, so the scalar rules apply after the conversion.
    EXPECT_EQ(cfg.RescanInterval, 8);
  }
}

// Decodes a complete, ordinary configuration and checks the settings one by one. It is the place
// to see how the levels fit together: settings, group, rules by number, and an SFTP block within a
// rule.
TEST(DecodeConfigTest, WorkedExample) {
  const char* yaml = R"(max_scan_threads: 2
max_copy_threads: 4
rescaninterval: 60
loglevel: info
log_filename: logs/service.log
log_max_size: 10
log_max_backups: 5
log_max_age: 30
enable_http: yes
listen: :8080
excludemasks:
  - "*.tmp"
  - "~*"
scangroups:
  - enabled: true
    create_src: true
    src_dirs:
      - incoming/%Y-%m-%d
    excludemasks: ["*.part"]
    rules:
      10:
        masks: ["*.csv", "*.txt"]
        mode: copy
        dst_dir: archive/%Y/%m
        ifexists: skip
      20:
        masks: ["*.csv"]
        mode: SFTP
        dst_dir: outbox
        SFTP:
          ip_server: 192.0.2.10
          port: 22
          login: upload
          password: s3cret
          folder: /incoming/
      30:
        masks: ["*"]
        mode: move
        dst_dir: processed/%Y%m%d
        ifexists: replace
)";
  Config c;
  Error e = decodeConfig(yaml, &c);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(c.MaxScanThreads, 2);
  EXPECT_EQ(c.MaxCopyThreads, 4);
  EXPECT_EQ(c.RescanInterval, 60);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogFilename, "logs/service.log");
  EXPECT_EQ(c.LogMaxSize, 10);
  EXPECT_EQ(c.LogMaxBackups, 5);
  EXPECT_EQ(c.LogMaxAge, 30);
  EXPECT_TRUE(c.EnableHTTP);
  // Plain text may begin with a colon when no space follows it.
  EXPECT_EQ(c.Listen, ":8080");
  // The masks at the top level and those of the group go to different fields and are not joined.
  EXPECT_EQ(c.GlobalExcludeMasks, (std::vector<std::string>{"*.tmp", "~*"}));
  ASSERT_EQ(c.ScanGroups.size(), 1u);
  const ScanGroup& g = c.ScanGroups[0];
  EXPECT_TRUE(g.Enabled);
  EXPECT_TRUE(g.CreateSrc);
  EXPECT_EQ(g.SrcDirs, (std::vector<std::string>{"incoming/%Y-%m-%d"}));
  EXPECT_EQ(g.ExcludeMasks, (std::vector<std::string>{"*.part"}));
  EXPECT_EQ(g.getRuleKeys(), (std::vector<ConfigInt>{10, 20, 30}));
  const CopyRule& r10 = g.Rules.at(10);
  EXPECT_EQ(r10.Masks, (std::vector<std::string>{"*.csv", "*.txt"}));
  EXPECT_EQ(r10.Mode, "copy");
  // Kind is not a key of the file; it is derived from the text of `mode`.
  EXPECT_EQ(r10.Kind, RuleMode::kCopy);
  EXPECT_EQ(r10.DstDir, "archive/%Y/%m");
  EXPECT_EQ(r10.IfExists, "skip");
  const CopyRule& r20 = g.Rules.at(20);
  EXPECT_EQ(r20.Mode, "SFTP");
  EXPECT_EQ(r20.Kind, RuleMode::kSftp);
  EXPECT_EQ(r20.DstDir, "outbox");
  EXPECT_EQ(r20.SFTP.IPServer, "192.0.2.10");
  // The port is a text setting, so the plain number 22 arrives as a string.
  EXPECT_EQ(r20.SFTP.Port, "22");
  EXPECT_EQ(r20.SFTP.Login, "upload");
  EXPECT_EQ(r20.SFTP.Password, "s3cret");
  EXPECT_EQ(r20.SFTP.Folder, "/incoming/");
  // The key is absent from the file and the field stays empty.
  EXPECT_EQ(r20.SFTP.KnownHosts, "");
  const CopyRule& r30 = g.Rules.at(30);
  EXPECT_EQ(r30.Masks, (std::vector<std::string>{"*"}));
  EXPECT_EQ(r30.Mode, "move");
  EXPECT_EQ(r30.Kind, RuleMode::kMove);
  EXPECT_EQ(r30.DstDir, "processed/%Y%m%d");
  EXPECT_EQ(r30.IfExists, "replace");
}

TEST(DecodeConfigTest, AliasExpansionIsBounded) {
  // Each level merges the previous one ten times: 10^12 merges if expanded.
  std::string yaml = "l0: &l0 {rescaninterval: 1}\n";
  for (int i = 1; i <= 12; ++i) {
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 10; ++j) yaml += (j ? ", *l" : "*l") + std::to_string(i - 1);
    yaml += "]}\n";
  }
  yaml += "<<: *l12\n";
  Config cfg;
  EXPECT_EQ(decodeConfig(yaml, &cfg).text(), "yaml: line 7: document contains excessive aliasing");

  // Plain reuse of an anchor stays well within the bound.
  std::string groups =
      "base: &g {enabled: true, rules: {1: {mode: copy, masks: [a, b]}, 2: {mode: "
      "move}}}\nscangroups:\n";
  // The anchored group has 17 nodes, so 2,000 aliases add 34,000.
  for (int i = 0; i < 2000; ++i) groups += "  - *g\n";
  Error e = decodeConfig(groups, &cfg);
  ASSERT_TRUE(e.ok()) << e.text();
  ASSERT_EQ(cfg.ScanGroups.size(), 2000u);
  // The last group is checked in depth, to show that each alias yields a complete copy of the
  // rules.
  EXPECT_EQ(cfg.ScanGroups[1999].Rules.at(1).Masks, (std::vector<std::string>{"a", "b"}));
}

// What aliases add is capped in nodes and in scalar bytes, each counted as if
// written out; the error names the line of the alias that passes a cap.
TEST(DecodeConfigTest, AliasCapsTable) {
  // 1,048,576 bytes, so that 32 references come to exactly 32 MiB.
  const std::string mib(std::size_t{1} << 20, 'x');
  // A list of `items` plain scalars, anchored, then referenced `refs` times,
  // one alias a line from line 3 on.
  auto nodes = [](int items, int refs) {
    // The list itself is a node too: 999 items make 1,000 nodes a reference, and 1,000 references
    // make a million.
    std::string yaml = "base: &l [";
    for (int i = 0; i < items; ++i) yaml += i ? ",a" : "a";
    yaml += "]\nuses:\n";
    for (int i = 0; i < refs; ++i) yaml += "  - *l\n";
    return yaml;
  };
  // A 1 MiB string in excludemasks, then `refs` aliases of it.
  auto bytes = [&](int refs, bool oneLine) {
    std::string yaml = "excludemasks:" + std::string(oneLine ? " [&s " : "\n  - &s ") + mib;
    for (int i = 0; i < refs; ++i) yaml += oneLine ? ", *s" : "\n  - *s";
    return yaml + (oneLine ? "]\n" : "\n");
  };
  std::string tinyRefs;  // 100,000 aliases of a one-byte scalar
  // Used after `&s` has been redefined as one byte. Counted at the old size of 1 MiB they would
  // pass the cap at once; at the new size they add 100,000 bytes and as many nodes.
  for (int i = 0; i < 100000; ++i) tinyRefs += i ? ",*s" : "*s";
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      // 1,000 nodes (the list and its 999 items) a reference.
      {"nodes at the cap", nodes(999, 1000), ""},
      {"nodes past the cap", nodes(999, 1001),
       "yaml: line 1003: document contains excessive aliasing"},
      {"bytes at the cap", bytes(32, false), ""},
      {"bytes past the cap", bytes(33, false),
       "yaml: line 35: document contains excessive aliasing"},
      // 1 MiB referenced 10,000 times: 10 GB if copied out.
      {"the one-line bomb", bytes(10000, true),
       "yaml: line 1: document contains excessive aliasing"},
      // Anchors are counted as they stand when referenced: a redefined one
      // counts its new size.
      {"a redefined anchor", "a: &s " + mib + "\nb: &s x\nc: [" + tinyRefs + "]\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Listen = "kept";
    const Error e = decodeConfig(c.yaml, &cfg);
    EXPECT_EQ(e.text(), c.error);
    if (c.error.empty()) {
      // None of the accepted texts sets `listen`, so the old value must give way to the default: a
      // decoded file replaces the Config whole.
      EXPECT_EQ(cfg.Listen, "");
    } else {
      EXPECT_EQ(cfg.Listen, "kept") << "no part of a refused file is used";
    }
  }
  Config cfg;
  ASSERT_TRUE(decodeConfig(bytes(32, false), &cfg).ok());
  // The anchored string and its 32 aliases make 33 items.
  ASSERT_EQ(cfg.GlobalExcludeMasks.size(), 33u);
  // Index 32 is the last alias, which must hold the full text.
  EXPECT_EQ(cfg.GlobalExcludeMasks[32], mib);
}

TEST(DecodeConfigTest, NestingDepthIsBounded) {
  // The brackets are never closed, but the depth limit is reached long before the end of the input
  // could be reported.
  const std::string deep(200000, '[');
  Config cfg;
  // `a` is an unknown key whose value is not decoded, so the limit must already apply while the
  // text is parsed.
  EXPECT_EQ(decodeConfig("a: " + deep, &cfg).text(), "yaml: line 1: exceeded max depth of 1000");
  // Moderate nesting under an unknown key is fine.
  EXPECT_TRUE(decodeConfig("a: " + std::string(50, '[') + std::string(50, ']') + "\n", &cfg).ok());
}

}  // namespace
}  // namespace dravel
