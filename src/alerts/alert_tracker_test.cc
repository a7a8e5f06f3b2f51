#include "alerts/alert_tracker.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const WallTime t0 = WallTime(std::chrono::hours(24 * 365 * 57));

Condition cond(const char* id, bool critical = false) {
  return Condition{id, critical, std::string("summary of ") + id, ""};
}

// One letter per message: F firing, R repeat, D resolved ("done").
std::string kinds(const std::vector<AlertMessage>& ms) {
  std::string out;
  for (const AlertMessage& m : ms) {
    out += m.resolved ? 'D' : m.repeat ? 'R' : 'F';
    out += m.condition.id;
    out += ' ';
  }
  return out;
}

TEST(AlertTrackerTest, FiresOnceRepeatsAfterTheIntervalAndResolves) {
  AlertTracker t(minutes(60));
  const std::vector<Condition> a = {cond("a")};
  EXPECT_EQ(kinds(t.update(a, t0)), "Fa ");
  EXPECT_EQ(kinds(t.update(a, t0 + seconds(2))), "");
  EXPECT_EQ(kinds(t.update(a, t0 + minutes(59))), "");
  EXPECT_EQ(kinds(t.update(a, t0 + minutes(60))), "Ra ");
  EXPECT_EQ(kinds(t.update({}, t0 + minutes(61))), "Da ");
  EXPECT_EQ(kinds(t.update({}, t0 + minutes(62))), "");
}

TEST(AlertTrackerTest, AFlappingConditionSendsAtMostOneFiringPerInterval) {
  AlertTracker t(minutes(60));
  const std::vector<Condition> a = {cond("a")};
  EXPECT_EQ(kinds(t.update(a, t0)), "Fa ");
  EXPECT_EQ(kinds(t.update({}, t0 + minutes(1))), "Da ");
  // Holds again within the hour: held back, and so is its resolution.
  EXPECT_EQ(kinds(t.update(a, t0 + minutes(2))), "");
  EXPECT_EQ(t.firing(false), 1u);
  EXPECT_EQ(kinds(t.update({}, t0 + minutes(3))), "");
  EXPECT_EQ(kinds(t.update(a, t0 + minutes(4))), "");
  // Still holding once the hour is over: now it is said.
  EXPECT_EQ(kinds(t.update(a, t0 + minutes(60))), "Fa ");
}

TEST(AlertTrackerTest, ConditionsAreTrackedApartAndCriticalOnesGiveTheReason) {
  AlertTracker t(minutes(60));
  EXPECT_EQ(kinds(t.update({cond("a"), cond("ledger", true)}, t0)), "Fa Fledger ");
  EXPECT_EQ(t.firing(false), 1u);
  EXPECT_EQ(t.firing(true), 1u);
  EXPECT_EQ(t.criticalReason(), "summary of ledger");
  EXPECT_EQ(kinds(t.update({cond("a")}, t0 + seconds(2))), "Dledger ");
  EXPECT_EQ(t.criticalReason(), "");
  EXPECT_EQ(t.firing(true), 0u);
}

}  // namespace
}  // namespace dravel
