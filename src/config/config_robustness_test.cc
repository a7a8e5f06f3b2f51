// Damaged configuration files must give an error or a configuration, never a
// crash or a hang. The variations are drawn from a fixed seed, so a failure
// reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/config_file.h"

namespace dravel {
namespace {

// Mixes many YAML forms (a hex number, flow and block collections, an anchor with a merge, literal
// and folded texts, a second document) so that cuts and edits reach many parts of the decoder.
const char kSample[] = R"(max_scan_threads: 2
rescaninterval: 0x3c
loglevel: info
enable_http: yes
listen: :8080
excludemasks: ["*.tmp", '~*']
defaults: &d {mode: copy, ifexists: skip}
scangroups:
  - enabled: true
    src_dirs:
      - incoming/%Y-%m-%d
    rules:
      10: {<<: *d, masks: ["*.csv"], dst_dir: archive/%Y/%m}
      -1:
        masks: [a, b]
        mode: SFTP
        SFTP: {ip_server: 127.0.0.1, port: 22, login: u, password: "p w", folder: /in/}
      20: |
        literal
      30: >-
        folded
---
second: document
)";

// Either outcome passes, but an error must begin with "yaml: "; rfind with position 0 matches only
// at the start.
void expectSane(const std::string& text) {
  Config cfg;
  Error e = decodeConfig(text, &cfg);
  if (!e.ok()) {
    EXPECT_EQ(e.text().rfind("yaml: ", 0), 0u) << e.text();
  }
}

TEST(ConfigRobustnessTest, SampleDecodes) {
  Config cfg;
  // Both type errors come back in one message, so decoding goes on after the first. The literal
  // text keeps its final newline, while ">-" strips it from the folded one.
  Error e = decodeConfig(kSample, &cfg);
  // Rules 20 and 30 are texts where a rule mapping belongs.
  EXPECT_EQ(
      e.text(),
      "yaml: unmarshal errors:\n  line 18: cannot unmarshal !!str `literal\n` into main.CopyRule\n"
      "  line 20: cannot unmarshal !!str `folded` into main.CopyRule");
}

TEST(ConfigRobustnessTest, TruncatedFiles) {
  const std::string sample = kSample;
  // Runs from the empty text up to and including the whole sample.
  for (std::size_t n = 0; n <= sample.size(); ++n) expectSane(sample.substr(0, n));
}

TEST(ConfigRobustnessTest, MutatedFiles) {
  const std::string sample = kSample;
  const std::string specials = "[]{}:,-&*!|>'\"%@`#?<\n\t \\\x00\xff\xc3\xef\xbb\xbf~0x.e+";
  std::mt19937 rng(20190927);
  // Gives an index from 0 to n - 1. n must not be 0, as n - 1 would wrap round; the edit loop
  // therefore stops once the text is empty.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = sample;
    const int edits = 1 + static_cast<int>(pick(8));
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = pick(text.size());
      switch (pick(5)) {
        case 0:
          text[at] = specials[pick(specials.size())];
          break;
        case 1:
          text.insert(at, 1, specials[pick(specials.size())]);
          break;
        case 2:
          // Removes 1 to 10 bytes, fewer near the end because erase stops there, and can leave the
          // text empty.
          text.erase(at, 1 + pick(10));
          break;
        case 3: {  // repeat a piece elsewhere
          const std::string piece = text.substr(pick(text.size()), 1 + pick(40));
          text.insert(at, piece);
          break;
        }
        default:
          text[at] = static_cast<char>(pick(256));
          break;
      }
    }
    // Names the round in any failure reported inside expectSane, which knows only the text.
    SCOPED_TRACE("round " + std::to_string(round));
    expectSane(text);
  }
}

}  // namespace
}  // namespace dravel
