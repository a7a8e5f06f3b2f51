/*
 * Checks the language decision by passing the variables' values in as plain strings, so no
 * environment has to be set up, and checks that texts pass through unchanged before any switch to
 * Russian.
 */
#include "platform/cli_language.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(CliLanguage, DecidesFromTheVariablesAsGettextDoes) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool russian;
  };
  // An empty string stands for an unset variable. "rue_UA" is refused because its third character
  // is 'e', not '_', '.' or '@'; "de:ru:en" loses "de:" and then matches at "ru".
  const Case cases[] = {
      {"", "", "", "ru_RU.UTF-8", true},
      {"", "", "", "ru", true},
      {"", "", "", "ru_UA.UTF-8@latin", true},
      {"", "", "", "C", false},
      {"", "", "", "C.UTF-8", false},
      {"", "", "", "en_US.UTF-8", false},
      {"", "", "", "", false},
      {"", "", "", "rue_UA", false},
      {"", "C", "", "ru_RU.UTF-8", false},           // LC_ALL wins
      {"", "", "ru_RU.UTF-8", "en_US.UTF-8", true},  // LC_MESSAGES before LANG
      {"", "en_US.UTF-8", "ru_RU.UTF-8", "", false},
      {"ru", "", "", "en_US.UTF-8", true},  // LANGUAGE first
      {"de:ru:en", "", "", "en_US.UTF-8", true},
      {"en:ru", "", "", "en_US.UTF-8", true},  // en has no catalog: the text as written
      {"en", "", "", "ru_RU.UTF-8", false},    // LANGUAGE alone decides
      {"de", "", "", "ru_RU.UTF-8", false},
      {"ru", "", "", "C", false},  // the C locale translates nothing
      {"ru", "", "", "", false},
  };
  for (const Case& c : cases) {
    // A failed row does not end the loop, so the streamed values tell which one it was.
    EXPECT_EQ(localeNamesRussian(c.language, c.lcAll, c.lcMessages, c.lang), c.russian)
        << "LANGUAGE=" << c.language << " LC_ALL=" << c.lcAll << " LC_MESSAGES=" << c.lcMessages
        << " LANG=" << c.lang;
  }
}

// Relies on no earlier useTerminalLanguage() call in this process having turned Russian on.
TEST(CliLanguage, TextsStayAsWrittenUntilTheCommandLineAsks) {
  EXPECT_STREQ(cliText("unknown option "), "unknown option ");
  // The string_view makes this compare characters; two plain pointers would be compared by
  // address.
  EXPECT_EQ(cliMessage("x"), std::string_view("x"));
}

}  // namespace
}  // namespace dravel
