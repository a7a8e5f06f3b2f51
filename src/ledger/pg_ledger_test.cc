#include <gtest/gtest.h>

#include "ledger/ledger.h"

namespace dravel {
namespace {

TEST(PostgresLedgerTest, RedactedConnectionStringsNameThePlaceOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://u:secret@db.example:5433/ledger?sslmode=require",
       "postgresql://u@db.example:5433/ledger"},
      {"postgresql://db/ledger?password=secret&user=u", "postgresql://u@db/ledger"},
      {"postgres://%2Fvar%2Frun%2Fpostgresql/ledger", "postgresql:///var/run/postgresql/ledger"},
      {"postgresql://u:secret@[", "(an unreadable connection string)"},
  };
  for (const auto& [in, want] : cases) {
    const std::string out = redactConninfo(in);
    EXPECT_EQ(out, want) << in;
    EXPECT_EQ(out.find("secret"), std::string::npos) << in;
  }
}

}  // namespace
}  // namespace dravel
