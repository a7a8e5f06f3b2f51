/*
 * Runs isPostgresLedger over a table of names: a scheme counts only at the very start, so an empty
 * name or a path containing one stays a file name.
 */
#include <gtest/gtest.h>

#include "ledger/ledger.h"

namespace dravel {
namespace {

TEST(LedgerSelectTest, StateFileSelectsTheBackendByScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"postgresql://u@db/ledger", true},
      {"postgres://db", true},
      {"dravel.db", false},
      {"", false},
      {"host=db dbname=x", false},  // keyword strings are file names: documented
      {"/var/lib/dravel/postgresql://x", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isPostgresLedger(text), want) << text;
}

}  // namespace
}  // namespace dravel
