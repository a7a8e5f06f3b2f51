#include "config/mask.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/error_history.h"
#include "logging/logger.h"

namespace dravel {
namespace {

constexpr auto kNo = MaskResult::kNoMatch;
constexpr auto kYes = MaskResult::kMatch;
constexpr auto kBad = MaskResult::kMalformed;
constexpr auto kPosix = PathStyle::kPosix;
constexpr auto kWin = PathStyle::kWindows;

struct MaskCase {
  const char* mask;
  const char* name;
  PathStyle style;
  MaskResult want;
};

TEST(MatchMaskTest, Table) {
  const MaskCase cases[] = {
      // Case folding, across scripts and inside class ranges.
      {"*.TXT", "report.txt", kPosix, kYes},
      {"*.TXT", "REPORT.Txt", kPosix, kYes},
      {"[A-Z]*", "abc", kPosix, kYes},
      {"[a-z]*", "ABC", kPosix, kYes},
      {"ОТЧЁТ*.TXT", "отчёт-1.txt", kPosix, kYes},
      {"отчёт*", "ОТЧЁТ", kPosix, kYes},
      {"ΣΟΦΊΑ", "σοφία", kPosix, kYes},
      {"[а-я]*", "Жук", kPosix, kYes},
      {"\xC4\xB0", "i", kPosix, kYes},  // capital I with dot above lowers to i
      // Stars.
      {"*", "report.txt", kPosix, kYes},
      {"*", ".hidden", kPosix, kYes},
      {"**.txt", "a.txt", kPosix, kYes},
      {"*.csv", "a.csv.bak", kPosix, kNo},
      {"a*b*c", "aXbYc", kPosix, kYes},
      {"a*b", "abab", kPosix, kYes},
      {"a*b", "abac", kPosix, kNo},
      {"*a*", "bab", kPosix, kYes},
      {"*", "a/b", kPosix, kNo},
      {"*", "a\\b", kWin, kNo},
      {"*", "a\\b", kPosix, kYes},
      // Whole names only.
      {"report", "Report", kPosix, kYes},
      {"report", "report1", kPosix, kNo},
      {"report", "my-report", kPosix, kNo},
      // One character, not one byte.
      {"?.txt", "a.txt", kPosix, kYes},
      {"?.txt", "я.txt", kPosix, kYes},
      {"?.txt", "ab.txt", kPosix, kNo},
      {"a?b", "a/b", kPosix, kNo},
      // Classes: "^" negates, "!" does not.
      {"[!a]*", "!x", kPosix, kYes},
      {"[!a]*", "abc", kPosix, kYes},
      {"[!a]*", "bcd", kPosix, kNo},
      {"[^a]*", "bcd", kPosix, kYes},
      {"[^a]*", "abc", kPosix, kNo},
      {"[^a]*", "Abc", kPosix, kNo},
      {"[^a-c]x", "dx", kPosix, kYes},
      {"[z-a]x", "bx", kPosix, kNo},
      {"[a*]", "*", kPosix, kYes},
      {"[ab-]", "a", kPosix, kBad},
      // The empty mask matches nothing.
      {"", "a", kPosix, kNo},
      // Malformed masks, reported only when the comparison reaches them.
      {"[", "a", kPosix, kBad},
      {"[", "abc", kPosix, kBad},
      {"abc[", "abc", kPosix, kNo},
      {"abc[", "abcd", kPosix, kBad},
      {"abc[", "abd", kPosix, kNo},
      {"[]", "a", kPosix, kBad},
      {"[^]", "a", kPosix, kBad},
      {"[a", "a", kPosix, kBad},
      {"[a-", "a", kPosix, kBad},
      {"[a-]", "a", kPosix, kBad},
      {"[-a]", "a", kPosix, kBad},
      {"*[", "abc", kPosix, kBad},
      {"*x[", "abc", kPosix, kNo},
      {"[bad", "a.csv", kPosix, kBad},
      // Backslash: an escape in the POSIX style, ordinary in the Windows style.
      {"\\*.txt", "*.txt", kPosix, kYes},
      {"\\*.txt", "a.txt", kPosix, kNo},
      {"\\*.txt", "*.txt", kWin, kNo},
      {"\\[x]", "[x]", kPosix, kYes},
      {"[\\]]", "]", kPosix, kYes},
      {"[\\-]", "-", kPosix, kYes},
      {"a\\", "a", kPosix, kNo},
      {"a\\", "ab", kPosix, kBad},
      {"a\\", "a\\", kWin, kYes},
      {"a\\b", "a\\b", kWin, kYes},
      {"a\\b", "ab", kPosix, kYes},
      {"[\\]", "\\", kWin, kYes},
      // Invalid UTF-8 reads as U+FFFD on both sides.
      {"\xFF.txt", "\xFE.txt", kPosix, kYes},
      {"?", "\xFF", kPosix, kYes},
      {"??", "\xE0\x80", kPosix, kYes},
      {"??", "\xC0\x80", kPosix, kYes},        // overlong form
      {"???", "\xED\xA0\x80", kPosix, kYes},   // encoded surrogate
      {"\xEF\xBF\xBD", "\xFF", kPosix, kYes},  // U+FFFD itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchMask(c.mask, c.name, c.style), c.want)
        << "mask \"" << c.mask << "\" name \"" << c.name << "\" style "
        << (c.style == kPosix ? "posix" : "windows");
  }
}

// Collects the lines the main logger writes while a test runs.
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<Sink>(this);
    log.setSink(std::move(sink));
  }
  // Detaches the sink, which keeps a plain pointer to this capture, before mu_ and lines_ are
  // destroyed; a later log line must not reach them.
  ~LogCapture() { log.setSink(nullptr); }

  // Lines holding the mask error for `mask`.
  int reports(const std::string& mask) {
    // The closing bracket keeps "[bad" from also counting a longer mask with the same start.
    // Counts add up over the life of the capture.
    const std::string needle = "Ошибка проверки MASK (" + mask + "). syntax error in pattern";
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t lineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  struct Sink : LogSink {
    explicit Sink(LogCapture* c) : capture(c) {}
    Error write(std::string_view line) override {
      // Lines can come from several test threads at once, and the view need not outlive the call,
      // so the text is copied under the lock.
      std::lock_guard lock(capture->mu_);
      capture->lines_.emplace_back(line);
      return Error();
    }
    LogCapture* capture;
  };
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(MaskListTest, SelectionTriesEveryMaskAndReportsEachMalformedOne) {
  LogCapture capture;
  CopyRule rule;
  // "[bad" and "[worse" are never closed, and a class is parsed as soon as the name has a
  // character to compare, so both are malformed for each name used here.
  rule.Masks = {"*.csv", "[bad", "*.CSV", "[worse"};
  EXPECT_TRUE(match(rule, "a.csv"));
  EXPECT_EQ(capture.reports("[bad"), 1);
  EXPECT_EQ(capture.reports("[worse"), 1);

  EXPECT_FALSE(match(rule, "b.txt"));
  EXPECT_EQ(capture.reports("[bad"), 2) << "reported at every evaluation";

  // Masks are tried in list order, so the newest entry comes from the last malformed one.
  const auto history = errorHistory.Get();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().Msg, "Ошибка проверки MASK ([worse). syntax error in pattern");
}

TEST(MaskListTest, ExclusionStopsAtTheFirstMatch) {
  LogCapture capture;
  ScanGroup group;
  group.ExcludeMasks = {"*.csv", "[bad"};
  EXPECT_TRUE(matchExclude(group, "a.csv"));
  EXPECT_EQ(capture.reports("[bad"), 0);
  // With no match on "*.csv" the search goes on to "[bad", which is reported and counts as not
  // excluding.
  EXPECT_FALSE(matchExclude(group, "a.txt"));
  EXPECT_EQ(capture.reports("[bad"), 1);
}

TEST(MaskListTest, EmptyListsSelectAndExcludeNothing) {
  LogCapture capture;
  EXPECT_FALSE(match(CopyRule(), "a"));
  EXPECT_FALSE(needExclude("a", Config(), ScanGroup(), CopyRule()));
  EXPECT_EQ(capture.lineCount(), 0u);
}

TEST(MaskListTest, NeedExcludeAndNeedProcess) {
  LogCapture capture;
  Config startCfg;
  startCfg.GlobalExcludeMasks = {"*.tmp", "[top"};
  auto group = std::make_shared<ScanGroup>();
  group->ExcludeMasks = {"*.part", "[group"};
  CopyRule rule;
  rule.Masks = {"*"};
  rule.ExcludeMasks = {"secret*", "[rule"};

  // The top-level list excludes before the others are tried.
  EXPECT_TRUE(needExclude("x.tmp", startCfg, *group, rule));
  EXPECT_EQ(capture.reports("[top"), 0);
  EXPECT_EQ(capture.reports("[group"), 0);
  EXPECT_TRUE(needExclude("x.part", startCfg, *group, rule));
  EXPECT_EQ(capture.reports("[top"), 1);
  EXPECT_EQ(capture.reports("[group"), 0);
  EXPECT_TRUE(needExclude("Secret.doc", startCfg, *group, rule));
  EXPECT_FALSE(needExclude("x.doc", startCfg, *group, CopyRule()));

  EXPECT_TRUE(needProcess("report.csv", group.get(), startCfg, rule));
  EXPECT_FALSE(needProcess("SECRET.csv", group.get(), startCfg, rule));
  EXPECT_FALSE(needProcess("a.part", group.get(), startCfg, rule));

  // A rule that does not select the name never reaches the exclusion lists.
  const int before = capture.reports("[top");
  CopyRule none;
  none.Masks = {"*.xml"};
  EXPECT_FALSE(needProcess("report.csv", group.get(), startCfg, none));
  EXPECT_EQ(capture.reports("[top"), before);

  // A name without its group counts as a group without exclusions.
  EXPECT_TRUE(needProcess("a.part", nullptr, startCfg, rule));
}

TEST(MaskListTest, ConcurrentCallersGetTheirOwnResults) {
  LogCapture capture;
  Config startCfg;
  startCfg.GlobalExcludeMasks = {"*.TMP", "[oops"};
  ScanGroup group;
  group.ExcludeMasks = {"ФАЙЛ*"};
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start: no two threads write the same element,
  // so no lock is needed.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string keep = "файл" + std::to_string(t * 1000 + i) + ".txt";
        const std::string tmp = "x" + std::to_string(i) + ".tmp";
        // Three verdicts in turn: excluded by the group, excluded at the top level, kept. Lowered
        // text shared between threads could turn some of them wrong.
        if (!needExclude(keep, startCfg, group, CopyRule())) ++wrong[t];
        if (!needExclude(tmp, startCfg, group, CopyRule())) ++wrong[t];
        if (needExclude("plain" + std::to_string(i), startCfg, group, CopyRule())) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // "[oops" is reached for every name that "*.TMP" lets through.
  EXPECT_EQ(capture.reports("[oops"), 4 * 500 * 2);
}

}  // namespace
}  // namespace dravel
