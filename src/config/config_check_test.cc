#include "config/config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "base/test_support.h"
#include "config/config_file.h"

namespace dravel {
namespace {

using Severity = ConfigFinding::Severity;
constexpr Severity kE = Severity::kError;
constexpr Severity kW = Severity::kWarning;

// Relative directories resolve against a scratch directory, patterns are
// left as written (the service's resolver is tested with the real binary).
class ConfigCheckTest : public ::testing::Test {
 protected:
  // Expects the text to decode; a decoding error fails the test, but the checks still run on what
  // was read.
  std::vector<ConfigFinding> check(const std::string& yaml) {
    Config cfg;
    ConfigSource source;
    Error e = decodeConfig(yaml, &cfg, &source);
    EXPECT_TRUE(e.ok()) << e.text();
    // Gives a file without loglevel the documented default, so that loglevel adds no finding of
    // its own to cases about something else.
    if (cfg.LogLevel.empty()) cfg.LogLevel = "Debug";
    CheckEnvironment env;
    env.absPath = [this](std::string_view dir, std::string* out) {
      *out = joinPath(dir_.path(), dir);
      return Error();
    };
    return checkConfig(cfg, source, env);
  }

  // The notes `dravel --check` adds for `yaml`, a formatted line each.
  std::string notes(const std::string& yaml) {
    Config cfg;
    ConfigSource source;
    Error e = decodeConfig(yaml, &cfg, &source);
    EXPECT_TRUE(e.ok()) << e.text();
    cfg.LogLevel = "Debug";
    CheckEnvironment env;
    env.notes = true;
    std::string out;
    for (const ConfigFinding& f : checkConfig(cfg, source, env)) {
      if (f.severity == Severity::kNote) out += formatFinding("fm.yaml", f, true) + "\n";
    }
    return out;
  }

  // Each test gets its own fixture object, and with it a new scratch directory.
  testutil::ScratchDir dir_;
};

std::string show(const std::vector<ConfigFinding>& fs) {
  std::string out;
  for (const auto& f : fs) out += formatFinding("fm.yaml", f, true) + "\n";
  return out;
}

constexpr const char* kGood = R"(rescaninterval: 5
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    rules:
      10:
        masks: ["*"]
        mode: copy
        dst_dir: out/%Y
        ifexists: skip
)";

TEST_F(ConfigCheckTest, SoundFileHasNoFindings) { EXPECT_EQ(show(check(kGood)), ""); }

TEST_F(ConfigCheckTest, EachFindingWithItsLine) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<ConfigFinding> expected;
  };
  const std::string top =
      "rescaninterval: 5\nscangroups:\n  - enabled: true\n    create_src: true\n"
      "    src_dirs: [in]\n    rules:\n      10:\n        masks: ['*']\n";
  // Lines 1-8 above; a rule's own keys start at line 9.
  const Case cases[] = {
      {"misspelt top-level key",
       "rescaninteval: 5\n",
       {{kE, 1, "rescaninteval: unknown key; did you mean rescaninterval?"},
        {kW, 1,
         "rescaninterval is 0: a pass every second, each one listing every source directory; "
         "add `rescaninterval: 10`"}}},
      {"unknown keys at every level",
       top + "        mode: copy\n        dst_dir: out\n        ifexists: skip\n"
             "        mdoe: move\n        SFTP: {folder: /x/, hots: h}\n"
             "    Enabled: true\n",
       {{kE, 12, "mdoe: unknown key; did you mean mode?"},
        {kE, 13, "hots: unknown key"},
        {kE, 14, "Enabled: unknown key; did you mean enabled?"}}},
      {"unknown mode",
       top + "        mode: mvoe\n        dst_dir: out\n",
       {{kE, 9, "mode \"mvoe\" is not copy, move, SFTP or exec; did you mean move?"}}},
      {"mode missing",
       top + "        dst_dir: out\n",
       {{kE, 7, "rule 10: mode is not set; it must be copy, move, SFTP or exec"}}},
      {"unknown ifexists",
       top + "        mode: copy\n        dst_dir: out\n        ifexists: overwrite\n",
       {{kE, 11,
         "ifexists \"overwrite\" is not skip or replace: an existing destination file is "
         "kept"}}},
      {"ifexists missing",
       top + "        mode: move\n        dst_dir: out\n",
       {{kW, 7,
         "rule 10: ifexists is not set; an existing destination file is kept, as with "
         "skip"}}},
      {"empty dst_dir",
       top + "        mode: copy\n        ifexists: skip\n        dst_dir: \"\"\n",
       {{kE, 11,
         "rule 10: dst_dir is empty: a copy rule would deliver into the working "
         "directory"}}},
      {"no masks",
       "rescaninterval: 5\nscangroups:\n  - rules:\n      7:\n        mode: exec\n"
       "        exec: 'true'\n",
       {{kW, 4, "rule 7 has no masks: it selects no file"}}},
      {"SFTP folder without slash",
       top + "        mode: SFTP\n        SFTP:\n          ip_server: h\n          folder: /up\n",
       {{kW, 12, "SFTP folder \"/up\" does not end in \"/\": files go to \"/upNAME\""}}},
      {"SFTP without server",
       top + "        mode: SFTP\n        SFTP: {folder: /up/}\n",
       {{kE, 10, "rule 10: SFTP ip_server is empty: the rule has no server"}}},
      {"exec without command",
       top + "        mode: exec\n",
       {{kE, 7, "rule 10: exec is empty: an exec rule needs a command"}}},
      {"verify on an exec rule",
       top + "        mode: exec\n        exec: 'true'\n        verify: true\n",
       {{kW, 11,
         "rule 10: verify has no effect on an exec rule: a command delivers nothing to "
         "read back"}}},
      {"rescaninterval zero and negative",
       "rescaninterval: -3\n",
       {{kW, 1,
         "rescaninterval is -3: a pass every second, each one listing every source directory; "
         "add `rescaninterval: 10`"}}},
      {"full_pass_every below 1",
       "rescaninterval: 1\nfull_pass_every: 0\n",
       {{kW, 2, "full_pass_every is 0: every pass looks at every file, as with 1"}}},
      {"prune_after below 0",
       "rescaninterval: 1\nprune_after: -5\n",
       {{kW, 2, "prune_after is -5: records of gone files go after three listings, as with 0"}}},
      {"history_days zero",
       "rescaninterval: 1\nhistory_days: 0\n",
       {{kW, 2,
         "history_days is 0: no per-file history is kept, `dravel history` and `dravel "
         "explain` find no past events"}}},
      {"history_max_mb below 1",
       "rescaninterval: 1\nhistory_max_mb: 0\n",
       {{kW, 2,
         "history_max_mb is 0: taken as 1, the least the history keeps (set history_days: 0 "
         "to keep none)"}}},
      {"max_dir_workers below 0",
       "rescaninterval: 1\nmax_dir_workers: -2\n",
       {{kW, 2, "max_dir_workers is -2: treated as 0, the measured default"}}},
      {"max_dir_workers set", "rescaninterval: 1\nmax_dir_workers: 3\n", {}},
      {"unknown loglevel",
       "rescaninterval: 1\nloglevel: verbose\n",
       {{kE, 2, "loglevel \"verbose\" is not DEBUG, INFO or ERROR: the service does not start"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(check(c.yaml)), show(c.expected)) << c.name;
  }
}

TEST_F(ConfigCheckTest, DirectoriesOnDisk) {
  const std::string in = joinPath(dir_.path(), "in");
  const std::string yaml = R"(rescaninterval: 5
scangroups:
  - enabled: true
    src_dirs:
      - in
      - there
    rules:
      1: {masks: ['*'], mode: copy, ifexists: skip, dst_dir: in}
      2: {masks: ['*'], mode: move, ifexists: skip, dst_dir: in/done}
      3: {masks: ['*'], mode: exec, exec: 'true', dst_dir: ./in}
      4: {masks: ['*'], mode: copy, ifexists: skip, dst_dir: inbox}
  - enabled: false
    src_dirs: [gone]
    rules:
      1: {masks: ['*'], mode: copy, ifexists: skip, dst_dir: gone}
)";
  std::filesystem::create_directory(in);
  const auto found = check(yaml);
  const std::vector<ConfigFinding> expected = {
      {kW, 6,
       "source directory " + joinPath(dir_.path(), "there") +
           " does not exist and create_src is false: it is skipped until it exists"},
      {kE, 8, "dst_dir " + in + " is a source directory of this group (line 5)"},
      {kW, 9,
       "dst_dir " + joinPath(in, "done") + " is inside the source directory " + in +
           " of this group (line 5)"},
      {kW, 10, "dst_dir " + in + " is a source directory of this group (line 5)"},
  };
  EXPECT_EQ(show(found), show(expected)) << "a disabled group is not looked at on disk; inbox "
                                            "is beside in, not inside";
}

TEST_F(ConfigCheckTest, RemovalOrderAndQuarantine) {
  const std::string in = joinPath(dir_.path(), "in");
  const std::string yaml = R"(rescaninterval: 5
scangroups:
  - enabled: true
    create_src: true
    src_dirs: [in]
    quarantine_dir: in/held
    quarantine_after: 3
    rules:
      1: {masks: ['*'], mode: copy, ifexists: skip, dst_dir: out}
      2: {masks: ['*'], mode: exec, exec: 'true'}
      3: {masks: ['*'], mode: move, ifexists: skip, dst_dir: archive}
      4: {masks: ['*'], mode: move, ifexists: skip, dst_dir: late, after_failed: proceed}
      5: {masks: ['*'], mode: move, ifexists: skip, dst_dir: odd, after_failed: prceed}
  - enabled: true
    create_src: true
    src_dirs: [other]
    quarantine_after: 2
    rules:
      1: {masks: ['*'], mode: move, ifexists: skip, dst_dir: done}
  - enabled: true
    create_src: true
    src_dirs: [third]
    quarantine_dir: held
    rules:
      1: {masks: ['*'], mode: copy, ifexists: skip, dst_dir: done}
      2: {masks: ['*'], mode: move, ifexists: skip, dst_dir: done2}
)";
  const std::vector<ConfigFinding> expected = {
      {kE, 6,
       "quarantine_dir " + joinPath(in, "held") +
           " is a source directory of this group or inside one (line 5): a file set aside would "
           "be handled again"},
      {kE, 13,
       "after_failed \"prceed\" is not wait or proceed: the rule waits; did you mean proceed?"},
      {kW, 17, "quarantine_after is set without quarantine_dir: no file is set aside"},
      {kW, 23, "quarantine_dir is set but quarantine_after is 0: no file is set aside"},
  };
  EXPECT_EQ(show(check(yaml)), show(expected)) << "notes only where asked for";

  // With notes, as `dravel --check` asks: which moves wait for which rules.
  EXPECT_EQ(notes(yaml),
            "fm.yaml:11: note: rule 3 (move) waits until rules 1, 2 delivered the file "
            "(after_failed: wait)\n"
            "fm.yaml:12: note: rule 4 (move) follows rules 1, 2, 3 even when they failed "
            "(after_failed: proceed): a file they still owe misses their destinations\n"
            "fm.yaml:13: note: rule 5 (move) waits until rules 1, 2, 3, 4 delivered the file "
            "(after_failed: wait)\n"
            "fm.yaml:26: note: rule 2 (move) waits until rule 1 delivered the file "
            "(after_failed: wait)\n");
}

TEST_F(ConfigCheckTest, RemoteSourcesAreCheckedForSyntaxOnly) {
  const std::string yaml = R"(rescaninterval: 5
scangroups:
  - enabled: true
    src_dirs:
      - sftp://bob@sftp.example.org:2222/out/%Y
      - sftp://bob:hunter2@sftp.example.org/out
      - sftp://sftp.example.org/out
    remote_after: recycle
    source_sftp: {password_file: /etc/p}
    rules:
      1: {masks: ['*'], mode: copy, dst_dir: in, ifexists: skip}
      2: {masks: ['*'], mode: move, dst_dir: in2, ifexists: skip}
  - enabled: true
    src_dirs: [local]
    create_src: true
    remote_after: delete
    rules:
      1: {masks: ['*'], mode: copy, dst_dir: o, ifexists: skip}
)";
  const std::vector<ConfigFinding> expected = {
      {kE, 6,
       "remote source directory 2: holds a password: give it in password_file (or use key_file "
       "or agent) in source_sftp"},
      {kE, 7, "remote source directory 3: names no login: sftp://login@host:port/path"},
      {kE, 8,
       "remote_after \"recycle\" is not keep, delete or move:/remote/dir: remote files are "
       "kept"},
      {kW, 16, "remote_after is set but no src_dirs entry is an sftp:// URL: it has no effect"},
  };
  const std::vector<ConfigFinding> found = check(yaml);
  EXPECT_EQ(show(found), show(expected));
  // Nothing is looked for on the local disk under an sftp:// name, and the
  // password is never repeated.
  EXPECT_EQ(show(found).find("hunter2"), std::string::npos);
  EXPECT_EQ(show(found).find("does not exist"), std::string::npos);

  EXPECT_EQ(notes(yaml),
            "fm.yaml:9: note: source_sftp has no known_hosts: the server's key is checked "
            "against ~/.ssh/known_hosts\n"
            "fm.yaml:12: note: rule 2 (move) waits until rule 1 delivered the file "
            "(after_failed: wait)\n"
            "fm.yaml:12: note: rule 2 (move) moves the fetched copy out of staging_dir; the "
            "remote file is left to remote_after\n");
}

TEST_F(ConfigCheckTest, AliasedRuleIsReportedOnce) {
  const std::string yaml = R"(rescaninterval: 5
base: &r {masks: ['*'], mode: mvoe, dst_dir: out}
scangroups:
  - rules: {1: *r, 2: *r}
)";
  const auto found = check(yaml);
  EXPECT_EQ(show(found), show({{kE, 2, "base: unknown key"},
                               {kE, 2,
                                "mode \"mvoe\" is not copy, move, SFTP or exec; did you "
                                "mean move?"}}));
}

TEST_F(ConfigCheckTest, LaterDuplicateKeyGivesTheLine) {
  const auto found = check(
      "rescaninterval: 5\nscangroups:\n  - rules:\n      1:\n"
      "        masks: ['*']\n        mode: mvoe\n        dst_dir: o\n"
      "        ifexists: skip\n        mode: xcopy\n");
  EXPECT_EQ(show(found),
            show({{kE, 9, "mode \"xcopy\" is not copy, move, SFTP or exec; did you mean copy?"},
                  {kW, 9,
                   "scangroups[0].rules[1].mode is given twice (first on line 6): this one counts, "
                   "the first is ignored"}}));
}

TEST(DecodeErrorFindingsTest, SplitsTheDecoderErrors) {
  Config cfg;
  Error typeErrors = decodeConfig("enable_http: 'yes'\nrescaninterval: [1]\n", &cfg);
  EXPECT_EQ(decodeErrorFindings(typeErrors),
            (std::vector<ConfigFinding>{{kE, 1, "cannot unmarshal !!str `yes` into bool"},
                                        {kE, 2, "cannot unmarshal !!seq into int"}}));
  Error syntax = decodeConfig("a: [b\n", &cfg);
  ASSERT_EQ(decodeErrorFindings(syntax).size(), 1u);
  EXPECT_EQ(decodeErrorFindings(syntax)[0].line, 2) << syntax.text();
  EXPECT_EQ(decodeErrorFindings(Error::msg("open fm.yaml: No such file or directory")),
            (std::vector<ConfigFinding>{{kE, 0, "open fm.yaml: No such file or directory"}}));
  EXPECT_EQ(formatFinding("fm.yaml", {kE, 0, "x"}, true), "fm.yaml: error: x");
  EXPECT_EQ(formatFinding("fm.yaml", {kW, 3, "y"}, false), "fm.yaml:3: y");
}

TEST(CheckConfigFileTest, RefusedFileStillNamesUnknownKeys) {
  testutil::ScratchDir dir;
  const std::string name = dir / "fm.yaml";
  testutil::writeFile(name, "rescaninteval: 5\nenable_http: 'yes'\n");
  EXPECT_EQ(checkConfigFile(name, {}),
            (std::vector<ConfigFinding>{
                {kE, 1, "rescaninteval: unknown key; did you mean rescaninterval?"},
                {kE, 2, "enable_http: expected true or false, got the string \"yes\""}}));
}

}  // namespace
}  // namespace dravel
