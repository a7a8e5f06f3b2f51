/*
 * Drives the console through `serve`, the way a request would reach it, and checks status codes,
 * headers and fragments of the body. `ask` sends one request and returns the reply, and
 * `failingRecord` supplies a ledger entry with one failing rule. The console keeps a plain pointer
 * to the ledger, so tests that use one create it first and keep it alive until the end.
 */
#include "http/console.h"

#include <gtest/gtest.h>

#include "http/console_text.h"

namespace dravel {
namespace {

HttpReply ask(const Console& console, std::string path, std::string query = "",
              std::string method = "GET") {
  HttpReply reply;
  // The return value says whether the console took the path, so even an error reply such as 404 or
  // 405 must come with true.
  EXPECT_TRUE(
      console.serve(HttpRequest{std::move(method), std::move(path), std::move(query)}, &reply));
  return reply;
}

LedgerRecord failingRecord() {
  LedgerRecord r;
  r.takenAt = WallTime(std::chrono::seconds(1'800'000'000));
  RuleState s;
  s.key = 1;
  s.failures = 2;
  s.nextRetry = WallTime(std::chrono::seconds(1'800'000'100));
  s.lastError = "no space";
  r.rules = {s};
  return r;
}

TEST(ConsoleTest, LeavesOtherPathsToThePage) {
  const Console console(ConsoleSources{});
  HttpReply reply;
  // Near misses such as /filesx and /owed.html show that a console path is not matched by its
  // prefix alone.
  for (const char* path : {"/", "/favicon.ico", "/filesx", "/owed.html", "/metrics"}) {
    EXPECT_FALSE(console.serve(HttpRequest{"GET", path, ""}, &reply)) << path;
  }
}

TEST(ConsoleTest, AnswersOnlyGetAndHead) {
  const Console console(ConsoleSources{});
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const HttpReply r = ask(console, "/owed", "", method);
    EXPECT_EQ(r.status, 405u) << method;
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(),
                        std::pair<std::string, std::string>{"Allow", "GET, HEAD"}),
              r.headers.end());
  }
  EXPECT_EQ(ask(console, "/owed", "", "HEAD").status, 200u);
}

TEST(ConsoleTest, AFileWithoutHistoryIsFoundOnlyByItsOwnPath) {
  std::unique_ptr<Ledger> ledger = newMemoryLedger();  // no history
  ledger->store("/in/a.txt", failingRecord());
  ConsoleSources sources;
  sources.ledger = ledger.get();
  const Console console(std::move(sources));
  // The id is computed from the path, so it can be known without a history.
  const std::string id = fileIdText(historyFileId("/in/a.txt"));

  // Without a history the id cannot be turned back into a path; the request therefore names the
  // path too, percent-encoded.
  const HttpReply own = ask(console, "/api/v1/files/" + id, "path=%2Fin%2Fa.txt");
  EXPECT_EQ(own.status, 200u) << own.body;
  EXPECT_NE(own.body.find("\"error\":\"no space\""), std::string::npos) << own.body;
  EXPECT_NE(own.body.find("\"history\":false"), std::string::npos) << own.body;

  // A path that is not the one the id stands for shows nothing of it.
  const std::string other = fileIdText(historyFileId("/in/b.txt"));
  const HttpReply wrong = ask(console, "/api/v1/files/" + other, "path=%2Fin%2Fa.txt");
  EXPECT_EQ(wrong.status, 404u);
  EXPECT_EQ(wrong.body.find("no space"), std::string::npos) << wrong.body;

  const HttpReply files = ask(console, "/files", "q=a.txt");
  EXPECT_EQ(files.status, 200u);
  EXPECT_NE(files.body.find("The history is off"), std::string::npos);
  const HttpReply owed = ask(console, "/api/v1/owed");
  EXPECT_NE(owed.body.find("\"total\":1"), std::string::npos) << owed.body;
}

TEST(ConsoleTest, RefusesBadIdsAndTimes) {
  // Passing limits gives this ledger a history, so the time range is examined.
  std::unique_ptr<Ledger> ledger = newMemoryLedger(HistoryLimits{});
  ConsoleSources sources;
  sources.ledger = ledger.get();
  const Console console(std::move(sources));
  EXPECT_EQ(ask(console, "/files/xyz").status, 404u);
  // Seventeen digits, one more than a 64-bit id has in hexadecimal.
  EXPECT_EQ(ask(console, "/api/v1/files/12345678901234567").status, 404u);
  const HttpReply bad = ask(console, "/api/v1/files", "since=yesterday");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("not a time"), std::string::npos) << bad.body;
  EXPECT_EQ(ask(console, "/api/v1/files", "since=2027-01-03").status, 200u);
  // An unknown API version is still answered by the console, with 404, rather than left to another
  // page.
  EXPECT_EQ(ask(console, "/api/v2/files").status, 404u);
}

}  // namespace
}  // namespace dravel
