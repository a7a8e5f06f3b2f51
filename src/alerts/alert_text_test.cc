#include "alerts/alert_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dravel {
namespace {

// 2027-01-04T06:00:00Z
const WallTime kAt = WallTime(std::chrono::seconds(1799042400));

AlertMessage message(const char* id, bool resolved, std::string summary, bool critical = false) {
  return AlertMessage{resolved, false,
                      Condition{id, critical, std::move(summary), "line 1\nline 2"},
                      kAt - std::chrono::minutes(5), kAt};
}

TEST(AlertTextTest, ShownUrlKeepsOnlySchemeHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example.org/services/T00/B00/XXXX", "https://hooks.example.org/..."},
      {"https://user:secret@hooks.example.org:8443/x?token=abc",
       "https://hooks.example.org:8443/..."},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"smtp://mail.example.org:587", "smtp://mail.example.org:587"},
      {"https://h.example.org?key=1", "https://h.example.org/..."},
      {"not a url", "..."},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shownUrl(url), shown) << url;
}

TEST(AlertTextTest, WebhookDocumentHoldsEveryAlert) {
  const auto doc = nlohmann::json::parse(webhookDocument(
      {message("rule:0:1", false, "rule failing"), message("ledger", true, "ledger", true)},
      "box1"));
  EXPECT_EQ(doc["source"], "dravel");
  EXPECT_EQ(doc["instance"], "box1");
  EXPECT_EQ(doc["digest"], true);
  ASSERT_EQ(doc["alerts"].size(), 2u);
  EXPECT_EQ(doc["alerts"][0]["id"], "rule:0:1");
  EXPECT_EQ(doc["alerts"][0]["status"], "firing");
  EXPECT_EQ(doc["alerts"][0]["severity"], "warning");
  EXPECT_EQ(doc["alerts"][0]["detail"], "line 1\nline 2");
  EXPECT_EQ(doc["alerts"][0]["since"], "2027-01-04T05:55:00Z");
  EXPECT_EQ(doc["alerts"][0]["at"], "2027-01-04T06:00:00Z");
  EXPECT_EQ(doc["alerts"][1]["status"], "resolved");
  EXPECT_EQ(doc["alerts"][1]["severity"], "critical");
}

TEST(AlertTextTest, BytesThatAreNotUtf8AreReplacedNotRefused) {
  const auto doc =
      nlohmann::json::parse(webhookDocument({message("q", false, "bad \xff name")}, "box1"));
  EXPECT_EQ(doc["alerts"][0]["summary"], "bad \xEF\xBF\xBD name");
}

TEST(AlertTextTest, MailSubjectsForOneAlertAndForADigest) {
  EXPECT_EQ(mailText({message("a", false, "rule failing")}, "box1").subject,
            "[dravel box1] FIRING (warning): rule failing");
  EXPECT_EQ(mailText({message("a", true, "rule failing")}, "box1").subject,
            "[dravel box1] RESOLVED: rule failing");
  EXPECT_EQ(mailText({message("a", false, "x"), message("b", true, "y"), message("c", false, "z")},
                     "box1")
                .subject,
            "[dravel box1] 3 alerts: 2 firing, 1 resolved");
}

TEST(AlertTextTest, MailMessageHasCrlfLinesAndAnEncodedSubjectWhenNotAscii) {
  MailText text{"файл\r\nBcc: x", "one\ntwo\n"};
  const std::string m = mailMessage("a@example.org", {"b@example.org", "c@example.org"},
                                    MailText{"plain", "one\ntwo\n"}, kAt);
  EXPECT_NE(m.find("Date: Mon, 04 Jan 2027 06:00:00 +0000\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("To: b@example.org, c@example.org\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: plain\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\r\n\r\none\r\ntwo\r\n"), std::string::npos) << m;
  const std::string encoded = mailMessage("a@example.org", {"b@example.org"}, text, kAt);
  // The line break in the subject cannot start a header of its own.
  EXPECT_NE(encoded.find("Subject: =?UTF-8?Q?=D1=84=D0=B0=D0=B9=D0=BB=0D=0ABcc:_x?=\r\n"),
            std::string::npos)
      << encoded;
  EXPECT_EQ(encoded.find("\r\nBcc:"), std::string::npos);
}

}  // namespace
}  // namespace dravel
