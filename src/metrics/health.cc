/*
 * Decides whether the service is healthy by going through a fixed list of checks and reporting the
 * first that fails. serviceHealth gathers the live figures into a HealthInputs, and judgeHealth
 * decides from that alone, without a clock or shared state.
 */
#include "metrics/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "metrics/alert_feed.h"
#include "metrics/service_metrics.h"
#include "metrics/source_problems.h"

namespace dravel {

Health judgeHealth(const HealthInputs& in) {
  using std::chrono::seconds;
  const std::int64_t interval = std::max<std::int64_t>(in.rescanIntervalS, 1);
  // Three intervals of up to a year each cannot overflow the nanoseconds.
  const std::int64_t capped = std::min<std::int64_t>(interval, 365LL * 24 * 3600);
  // With an interval of 10 s and a last pass of 15 s, 45 s are allowed, so 40 s since the last
  // pass is still healthy.
  const std::chrono::nanoseconds allowed = seconds(3 * capped) + in.lastPassLength;
  if (in.sinceLastPassEnd > allowed) {
    return {false, fmt::format("no pass ended for {:.0f} s (allowed {:.0f} s)",
                               std::chrono::duration<double>(in.sinceLastPassEnd).count(),
                               std::chrono::duration<double>(allowed).count())};
  }
  if (!in.lastStatSaveOk) return {false, "the last statistics save failed"};
  if (!in.damagedLedger.empty()) {
    return {false, "the ledger " + in.damagedLedger + " is damaged or missing; writing it anew"};
  }
  if (!in.criticalAlert.empty()) return {false, "alert: " + in.criticalAlert};
  if (!in.sourceProblem.empty()) return {false, in.sourceProblem};
  return {true, "ok"};
}

Health serviceHealth() {
  ServiceMetrics& m = serviceMetrics();
  // The subtraction below holds only while lastPassEndNs is kept as nanoseconds of this same
  // steady clock, which does not jump when the wall time is set.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  HealthInputs in;
  in.sinceLastPassEnd = std::chrono::nanoseconds(now - m.lastPassEndNs.load());
  in.lastPassLength = std::chrono::nanoseconds(m.lastPassLengthNs.load());
  in.rescanIntervalS = m.rescanIntervalS.load();
  in.lastStatSaveOk = m.lastStatSaveOk.load();
  {
    // The name is a string, not a single figure like those loaded above, so it is copied under its
    // mutex.
    std::lock_guard lock(m.ledgerMu);
    in.damagedLedger = m.damagedLedger;
  }
  in.criticalAlert = criticalAlert();
  in.sourceProblem = sourceProblem();
  return judgeHealth(in);
}

}  // namespace dravel
