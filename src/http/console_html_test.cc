/*
 * Renders the console's views from hand-made data and searches the resulting HTML and JSON for
 * text that must or must not appear. One awkward file name runs through most cases, so each output
 * format has to deal with markup, quotes and a stray byte.
 */
#include "http/console_html.h"

#include <gtest/gtest.h>

#include "http/console_json.h"
#include "http/console_text.h"

namespace dravel {
namespace {

// A name with markup, both quotes, an ampersand and a byte that is not UTF-8.
const std::string kNasty = "/in/<b>\"it's\"&\xff.txt";

// The name sits in both the path and the error, so two cells are exercised. nextHref stays empty,
// which the JSON test expects as null.
OwedView nastyOwed() {
  OwedView v;
  OwedRow r;
  r.path = kNasty;
  r.fileId = historyFileId(kNasty);
  r.rule = 1;
  r.state = "failing";
  r.failures = 2;
  r.error = "open <" + kNasty + ">: denied";
  v.rows = {r};
  v.total = 1;
  return v;
}

TEST(ConsoleHtmlTest, ValuesAreEscapedForTheirPlace) {
  const ConsoleHtml html;
  const std::string page = html.owed(nastyOwed(), WallTime{});
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_EQ(page.find('\xff'), std::string::npos);
  // Element text: markup and quotes as entities, the odd byte as \xFF.
  EXPECT_NE(page.find("/in/&lt;b&gt;&quot;it&#39;s&quot;&amp;\\xFF.txt"), std::string::npos)
      << page;
  // The link carries the path as one percent-encoded query value.
  EXPECT_NE(page.find("?path=%2Fin%2F%3Cb%3E%22it%27s%22%26%FF.txt\""), std::string::npos) << page;
}

TEST(ConsoleHtmlTest, EveryPageRendersWhole) {
  const ConsoleHtml html;
  FilesView files;
  files.historyOn = true;
  // The leading quote and bracket would close an attribute value, and the script tag would then
  // stand as markup if the search box did not escape it.
  files.search.text = "\"><script>x</script>";
  FileView file;
  file.historyOn = true;
  file.path = kNasty;
  HistoryEvent e;
  e.kind = HistoryKind::kFailed;
  e.detail = "<oops>";
  file.events = {e};
  // The temporary list of strings lives until the loop ends, so the references stay valid.
  for (const std::string& page :
       {html.owed(OwedView{}, WallTime{}), html.rules(RulesView{}, WallTime{}),
        html.files(files, WallTime{}), html.file(file, WallTime{})}) {
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 200);
    EXPECT_NE(page.find("</html>"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"/console.css\""), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<oops>"), std::string::npos) << page;
  }
}

TEST(ConsoleJsonTest, TextsAreValidJsonStrings) {
  const std::string text = owedJson(nastyOwed());
  // Markup stays as it is in JSON. The backslash that shownText writes is itself escaped, so \xFF
  // appears with two backslashes.
  EXPECT_NE(text.find(R"("path":"/in/<b>\"it's\"&\\xFF.txt")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("total":1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("next":null)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"file_id\":\"" + fileIdText(historyFileId(kNasty)) + "\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace dravel
