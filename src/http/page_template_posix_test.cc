/*
 * Tests the page template from parsing to rendered text, on small inline templates, on files in a
 * temporary directory and on the template shipped with the program. Most inline cases go through
 * one helper that parses the text and renders a hand-filled page record, so the expected strings
 * show which template name reads which field. The rest pin down escaping by context, the wording
 * of parse errors and the handling of files that cannot be read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/page_template.h"

namespace dravel {
namespace {

using std::chrono::seconds;

// The numbers are chosen for their readable forms: 3072 bytes is 3 * 1024 and shows as 3KB, and
// 93787 seconds is 26 * 3600 + 3 * 60 + 7, shown as 26h3m7s. The error history stays empty and the
// processing dates keep their defaults, which the expected texts rely on.
statPageData samplePage() {
  statPageData p;
  p.StatDate = "2019-09-27";
  p.Version = "Build 49 by Zorvek";
  p.VersionDate = "2019-09-27";
  dirStat d;
  d.Dir = "/data/in";
  d.Stat.Count = 2;
  d.Stat.TotalSize = 3072;
  p.DirStatInfoList.push_back(d);
  d.Dir = "/data/out";
  d.Stat.Count = 1;
  d.Stat.TotalSize = 5;
  p.DirStatInfoList.push_back(d);
  p.Uptime = seconds(93787);
  return p;
}

// A parse failure is recorded without stopping, so the caller's own comparison is still reported
// after it.
std::string renderWith(const std::string& text, const statPageData& page) {
  PageTemplate t;
  const Error e = t.parse("stat.tmpl", text);
  EXPECT_TRUE(e.ok()) << e.text();
  return t.render(page);
}

// Count is read once inside the Stat section and once on the directory entry itself, so both ways
// of writing a template are held to the same value. The untouched LastProcessingDate comes out as
// the year 1 moment.
TEST(PageTemplateTest, NamesReachTheRecord) {
  const std::string out = renderWith(
      "{{StatDate}}|{{Version}}|{{VersionDate}}|{{Uptime}}|"
      "{{#DirStatInfoList}}[{{Dir}} {{#Stat}}{{Count}} {{TotalSize}} {{HumanReadableSize}} "
      "{{LastProcessingDate}}{{/Stat}} {{Count}}]{{/DirStatInfoList}}"
      "{{#DirStatInfoListEmpty}}none{{/DirStatInfoListEmpty}}|"
      "{{#DirStatInfoListNotEmpty}}some{{/DirStatInfoListNotEmpty}}|"
      "{{#ErrorHistoryEmpty}}no errors{{/ErrorHistoryEmpty}}"
      "{{#ErrorHistoryNotEmpty}}errors{{/ErrorHistoryNotEmpty}}",
      samplePage());
  EXPECT_EQ(out,
            "2019-09-27|Build 49 by Zorvek|2019-09-27|26h3m7s|"
            "[/data/in 2 3072 3KB 0001-01-01 00:00:00 +0000 UTC 2]"
            "[/data/out 1 5 5B 0001-01-01 00:00:00 +0000 UTC 1]|some|no errors");
}

TEST(PageTemplateTest, FleetSectionOnlyInFleetMode) {
  const std::string text =
      "{{#Fleet}}{{#FleetUnreachable}}down {{/FleetUnreachable}}"
      "{{#FleetMember}}[{{Name}}{{#IsSelf}}*{{/IsSelf}} {{Claims}} {{Delivered}} "
      "{{LastSeen}}]{{/FleetMember}}{{/Fleet}}.";
  statPageData page;
  // A default record has the fleet switched off, so the whole section vanishes and only the final
  // dot is left.
  EXPECT_EQ(renderWith(text, page), ".");
  page.Fleet.enabled = true;
  page.Fleet.reachable = true;
  page.Fleet.self = "b";
  // Each member is given as name, age in seconds, claims and deliveries, while the template prints
  // the age last. Ages are rounded to the nearest second: 1.4 and 0.6 both print as 1. Only the
  // member whose name equals self gets the star.
  page.Fleet.members = {{"a", 1.4, 3, 120}, {"b", 0.6, 0, 7}, {"<c>", 30, 1, 0}};
  EXPECT_EQ(renderWith(text, page), "[a 3 120 1][b* 0 7 1][&lt;c&gt; 1 0 30].");
  // An unreachable fleet still opens the outer section, so the page can say that it is down
  // instead of looking like a single instance.
  page.Fleet.reachable = false;
  page.Fleet.members.clear();
  EXPECT_EQ(renderWith(text, page), "down .");
}

// Each list has a pair of opposite sections, and with no entries only the Empty one may appear. A
// zero uptime must print as 0s, not as nothing.
TEST(PageTemplateTest, EmptyListsShowTheirEmptySections) {
  statPageData page;
  const std::string out = renderWith(
      "{{#DirStatInfoList}}x{{/DirStatInfoList}}{{#DirStatInfoListEmpty}}no "
      "files{{/DirStatInfoListEmpty}}"
      "{{#DirStatInfoListNotEmpty}}table{{/DirStatInfoListNotEmpty}}"
      "{{#ErrorHistory}}y{{/ErrorHistory}}{{#ErrorHistoryEmpty}}, no errors{{/ErrorHistoryEmpty}}"
      "{{#ErrorHistoryNotEmpty}}list{{/ErrorHistoryNotEmpty}} {{Uptime}}",
      page);
  EXPECT_EQ(out, "no files, no errors 0s");
}

TEST(PageTemplateTest, ErrorHistoryInOrderWithTimes) {
  statPageData page;
  errorHistoryItem e;
  e.Msg = "first\n";
  page.ErrorHistory.push_back(e);
  e.Msg = "second";
  // Only the second entry gets a monotonic reading, so only its time carries the m=+1.500000000
  // suffix; the wall part stays at the zero moment in both.
  e.Time.mono = std::chrono::nanoseconds(1'500'000'000);
  page.ErrorHistory.push_back(e);
  const std::string out = renderWith("{{#ErrorHistory}}[{{Time}}|{{Msg}}]{{/ErrorHistory}}", page);
  // The HTML escaper turns white space such as the reporter's final line feed
  // into a plain space, which reads the same on the page.
  EXPECT_EQ(out,
            "[0001-01-01 00:00:00 +0000 UTC|first ]"
            "[0001-01-01 00:00:00 +0000 UTC m=+1.500000000|second]");
}

// One message is placed in element text, in a quoted attribute and in a script string, and a
// directory name in a link, because each place needs different escaping. The angle bracket becomes
// &lt; in the first two but \x3c inside the script.
TEST(PageTemplateTest, ValuesAreEscapedForTheirContext) {
  statPageData page;
  errorHistoryItem e;
  e.Msg = "<script>alert(\"x\")</script> & co";
  page.ErrorHistory.push_back(e);
  dirStat d;
  d.Dir = "javascript:alert(1)";
  page.DirStatInfoList.push_back(d);
  const std::string out = renderWith(
      "<p>{{#ErrorHistory}}{{Msg}}{{/ErrorHistory}}</p>"
      "<a title=\"{{#ErrorHistory}}{{Msg}}{{/ErrorHistory}}\" "
      "href=\"{{#DirStatInfoList}}{{Dir}}{{/DirStatInfoList}}\">x</a>"
      "<script>var m = \"{{#ErrorHistory}}{{Msg}}{{/ErrorHistory}}\";</script>",
      page);
  // The template has a script element of its own, so the search includes the start of the message,
  // which must not survive unescaped anywhere.
  EXPECT_EQ(out.find("<script>alert"), std::string::npos) << out;
  EXPECT_EQ(out.find("javascript:"), std::string::npos) << out;
  EXPECT_NE(out.find("<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co</p>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("title=\"&lt;script&gt;alert(&quot;x&quot;)"), std::string::npos) << out;
  // Escaping characters would not disarm a javascript: address, so the whole value is replaced by
  // a bare #.
  EXPECT_NE(out.find("href=\"#\""), std::string::npos) << out;
  EXPECT_NE(out.find("var m = \"\\x3cscript\\x3ealert(\\x22x\\x22)"), std::string::npos) << out;
}

TEST(PageTemplateTest, AnExistingPragmaIsNotDoubled) {
  statPageData page;
  page.StatDate = "<d>";
  EXPECT_EQ(renderWith("{{%AUTOESCAPE context=\"HTML\"}}<b>{{StatDate}}</b>", page),
            "<b>&lt;d&gt;</b>");
}

TEST(PageTemplateTest, BrokenTemplatesAreErrorsWithTheEngineText) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{#DirStatInfoList}}open", "File ended before all sections were closed"},
      {"{{Stat.Count}}", "Illegal name"},
      {"<a href={{Dir}}>", "must be enclosed in quotes"},
      // Escaping cannot be switched off by a pragma of the operator's own.
      {"{{%AUTOESCAPE context=\"TEXT\"}}{{Dir}}", "Pragma"},
  };
  for (const auto& c : cases) {
    PageTemplate t;
    const Error e = t.parse("stat.tmpl", c.text);
    ASSERT_FALSE(e.ok()) << c.text;
    // The prefix carries the name given to parse(), and the text must be a single line so that it
    // fits one log record.
    EXPECT_TRUE(e.text().starts_with("template: stat.tmpl: ")) << e.text();
    EXPECT_NE(e.text().find(c.want), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find('\n'), std::string::npos) << e.text();
  }
}

class PageTemplateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dravel-http-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PageTemplateFileTest, ReadsTheFile) {
  const std::string path = dir_ + "/stat.tmpl";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path) << "<h1>{{StatDate}}</h1>";
  PageTemplate t;
  ASSERT_TRUE(t.parseFile(path).ok());
  statPageData page;
  page.StatDate = "2019-09-27";
  EXPECT_EQ(t.render(page), "<h1>2019-09-27</h1>");
}

TEST_F(PageTemplateFileTest, MissingOrUnreadableFileIsAnError) {
  PageTemplate t;
  const Error missing = t.parseFile(dir_ + "/stat.tmpl");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.text().find("stat.tmpl"), std::string::npos) << missing.text();
  // A missing file has to stay recognisable as such, not just as some failure.
  EXPECT_TRUE(missing.isNotFound()) << missing.text();

  // A directory exists and on POSIX systems may even open for reading; the failure then comes only
  // from the read, which must be reported too.
  std::filesystem::create_directory(dir_ + "/dir.tmpl");
  const Error isDir = PageTemplate().parseFile(dir_ + "/dir.tmpl");
  ASSERT_FALSE(isDir.ok());
  EXPECT_NE(isDir.text().find("dir.tmpl"), std::string::npos) << isDir.text();
}

}  // namespace
}  // namespace dravel

namespace dravel {
namespace {

// The template shipped in examples/ must stay valid and show every value.
TEST(BundledTemplateTest, ParsesAndShowsDirectoriesAndErrors) {
  // Three steps up from this source file (http, src, root) lead to the project root, so the test
  // needs the source tree at run time and breaks if the file moves to another depth.
  const std::string path =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "examples" /
      "stat.tmpl";
  PageTemplate t;
  const Error e = t.parseFile(path);
  ASSERT_TRUE(e.ok()) << e.text();

  statPageData page = samplePage();
  errorHistoryItem item;
  item.Msg = "Ошибка копирования файла /in/<b>&\"x\" нет доступа\n";
  page.ErrorHistory.push_back(item);
  const std::string out = t.render(page);
  EXPECT_TRUE(out.starts_with("<!DOCTYPE html>")) << out.substr(0, 100);
  EXPECT_NE(out.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
  std::size_t rows = 0;
  // The search resumes one character past each hit; the sample page has two directories, so two
  // rows are expected.
  for (std::size_t p = out.find("class=\"dir-row\""); p != std::string::npos;
       p = out.find("class=\"dir-row\"", p + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 2u);
  EXPECT_NE(out.find("/data/in"), std::string::npos);
  EXPECT_NE(out.find("3KB"), std::string::npos);
  EXPECT_NE(out.find("26h3m7s"), std::string::npos);
  EXPECT_NE(out.find("Build 49 by Zorvek"), std::string::npos);
  EXPECT_NE(out.find("/in/&lt;b&gt;&amp;&quot;x&quot; нет доступа"), std::string::npos) << out;
  // Neither of the two texts for empty lists may appear while both lists have entries; the empty
  // page below must show both.
  EXPECT_EQ(out.find("Ошибок нет"), std::string::npos);
  EXPECT_EQ(out.find("Сегодня файлов ещё не было"), std::string::npos);
  // No external resources: nothing is fetched from elsewhere.
  EXPECT_EQ(out.find("http://"), std::string::npos);
  EXPECT_EQ(out.find("https://"), std::string::npos);

  const std::string empty = t.render(statPageData{});
  EXPECT_NE(empty.find("Сегодня файлов ещё не было"), std::string::npos);
  EXPECT_NE(empty.find("Ошибок нет"), std::string::npos);
  // This looks for the bare class name, so even a style rule mentioning it would fail the test.
  EXPECT_EQ(empty.find("dir-row"), std::string::npos);
}

}  // namespace
}  // namespace dravel
