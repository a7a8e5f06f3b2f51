/*
 * Builds the process-wide metric set, registers the families that read it, and turns events from
 * the rest of the service into updates. Registration happens in the constructor, and the functions
 * registered there keep references or pointers into the set, which they follow at each scrape.
 * Events take the other way: the note functions and the pass token get the set from
 * serviceMetrics() and update its figures. Most are atomics; the damaged ledger's name is a string
 * and needs ledgerMu.
 */
#include "metrics/service_metrics.h"

#include "metrics/remote_metrics.h"
#include "metrics/service_identity.h"
#include "metrics/source_problems.h"
#include "platform/process_stats.h"

namespace dravel {
namespace {

// A plain integer fits the atomic fields kept for health, and the steady clock does not jump when
// the wall clock is set.
std::int64_t steadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The pointer to member picks which counter to show, so files, bytes and failures share one walk.
// The walk asks for the label sets at each scrape, so rules first used after registration appear
// as well.
void addRuleFamily(MetricsRegistry& r, const RuleSeriesSet& rules, const char* name,
                   const char* help, Counter RuleSeries::*member) {
  r.add(name, help, MetricType::kCounter, [&rules, member](std::vector<MetricSample>* out) {
    for (const RuleSeries* s : rules.all()) {
      out->push_back({{{"group", s->group}, {"rule", std::to_string(s->rule)}, {"mode", s->mode}},
                      static_cast<double>((s->*member).value())});
    }
  });
}

MetricLabels labelsOf(const RuleSeries& s) {
  return {{"group", s.group}, {"rule", std::to_string(s.rule)}, {"mode", s.mode}};
}

// Rules that have not delivered yet show no time rather than 1970.
void addLastSuccessFamily(MetricsRegistry& r, const RuleSeriesSet& rules) {
  r.add("dravel_rule_last_success_timestamp_seconds",
        "When a rule last handled a file (Unix time).", MetricType::kGauge,
        [&rules](std::vector<MetricSample>* out) {
          for (const RuleSeries* s : rules.all()) {
            // lastSuccess starts at 0 and is set when a file is handled, so 0 marks a rule without
            // a delivery.
            if (const double t = s->lastSuccess.value(); t > 0) out->push_back({labelsOf(*s), t});
          }
        });
}

void addLatencyFamily(MetricsRegistry& r, const RuleSeriesSet& rules) {
  r.add("dravel_delivery_latency_seconds",
        "Time from the listing or change event that queued a file to its delivery by a rule.",
        MetricType::kHistogram, [&rules](std::vector<MetricSample>* out) {
          // One series can give several samples here, told apart by their suffix, so the histogram
          // gets the output vector itself.
          for (const RuleSeries* s : rules.all()) s->latency.collect(labelsOf(*s), out);
        });
}

}  // namespace

ServiceMetrics::ServiceMetrics() {
  // Gives health a moment to count from even before noteServiceStart() or a pass has set one.
  lastPassEndNs = steadyNs(std::chrono::steady_clock::now());
  MetricsRegistry& r = registry;
  addRuleFamily(r, rules, "dravel_files_total", "Files a rule handled.", &RuleSeries::files);
  addRuleFamily(r, rules, "dravel_bytes_total", "Bytes of the files a rule handled.",
                &RuleSeries::bytes);
  addRuleFamily(r, rules, "dravel_failures_total", "Tries of a rule that reported an error.",
                &RuleSeries::failures);
  addLastSuccessFamily(r, rules);
  addLatencyFamily(r, rules);
  r.addCounter("dravel_passes_total", "Completed passes over the scan groups.", &passes);
  r.addGauge("dravel_pass_duration_seconds", "Length of the last completed pass.",
             &lastPassDuration);
  r.addGauge("dravel_last_pass_timestamp_seconds", "When the last completed pass ended.",
             &lastPassTimestamp);
  r.addCounter("dravel_files_listed_total", "Regular files seen in source directory listings.",
               &filesListed);
  r.addCounter("dravel_files_trusted_total",
               "Listed files a pass took as handled on the watch's word, without a status call.",
               &filesTrusted);
  r.addCounter("dravel_listings_held_total",
               "Listings of a source path that led to another directory than the one its "
               "records were made in, so that no record was pruned.",
               &listingsHeld);
  r.addGauge("dravel_busy_workers", "Workers handling a file.", &busyWorkers);
  r.addGauge("dravel_files_in_flight", "Files queued or being handled.", &filesInFlight);
  r.addCounter("dravel_fingerprint_bytes_read_total", "Bytes read to take fingerprints.",
               &fingerprintBytes);
  r.addCounter("dravel_sftp_shared_uploads_total",
               "Uploads whose parts went over two SSH sessions at once.", &sharedUploads);
  // Three counters form one family, told apart by the result label, which addCounter() with its
  // single unlabelled sample cannot express. All three samples are shown from the start, at 0.
  r.add("dravel_verify_total",
        "Deliveries read back at their destination and compared with the source, by result.",
        MetricType::kCounter, [this](std::vector<MetricSample>* out) {
          out->push_back({{{"result", "ok"}}, static_cast<double>(verifiedOk.value())});
          out->push_back({{{"result", "mismatch"}}, static_cast<double>(verifyMismatches.value())});
          out->push_back({{{"result", "error"}}, static_cast<double>(verifyErrors.value())});
        });
  r.addCounter("dravel_errors_reported_total", "Error records reported.", &errorsReported);
  r.addCounter("dravel_ledger_commits_total", "Batches of changes the persistent ledger committed.",
               &ledgerCommits);
  r.addCounter("dravel_stat_saves_total", "Statistics saves that succeeded.", &statSaves);
  r.addCounter("dravel_stat_save_failures_total", "Statistics saves that failed.",
               &statSaveFailures);
  r.addCounter("dravel_quarantined_total",
               "Files set aside into a quarantine directory after their quarantine_after failures.",
               &quarantined);
  r.addCounter("dravel_ledger_rewrites_total",
               "Times the ledger file was written anew after it was found damaged, removed or"
               " replaced.",
               &ledgerRewrites);
  r.addCounter("dravel_dir_worker_waits_total",
               "Copies and moves that waited because max_dir_workers others were acting on their"
               " destination directory.",
               &dirWorkerWaits);
  // An empty name means the ledger is whole, so this reads 1 until damage is noted. The string is
  // shared with the note functions, hence the lock.
  r.addGauge("dravel_ledger_whole", "1 while the ledger file holds every record written, else 0.",
             [this] {
               std::lock_guard lock(ledgerMu);
               return damagedLedger.empty() ? 1.0 : 0.0;
             });
  r.addCounter("dravel_history_events_total", "Events recorded in the per-file history.",
               &historyEvents);
  r.addCounter("dravel_history_pruned_total",
               "History events removed by retention (history_days, history_max_mb).",
               &historyPruned);
  r.addCounter("dravel_history_dropped_total",
               "History events not recorded because the ledger's writer fell behind.",
               &historyDropped);
  r.addGauge("dravel_history_bytes", "What the kept history events take, as retention counts it.",
             &historyBytes);
  r.addGauge("process_resident_memory_bytes", "Resident memory size in bytes.",
             [] { return static_cast<double>(processResidentBytes()); });
  r.addGauge("process_open_fds", "Number of open file descriptors.",
             [] { return static_cast<double>(processOpenDescriptors()); });
  r.addGauge("process_start_time_seconds", "Start time of the process since the Unix epoch.",
             &startTime);
  r.addGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
             [] { return static_cast<double>(processVirtualBytes()); });
  // addCounter() takes a Counter, but this total is read from a function, so it goes through add()
  // to keep the counter type.
  r.add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::kCounter, [](std::vector<MetricSample>* out) {
          out->push_back({{}, processCpuSeconds()});
        });
  // Not shown where the system sets no limit (Windows).
  if (processMaxDescriptors() >= 0) {
    // Whether there is a limit is tested once, at registration; its value is read anew at each
    // scrape.
    r.addGauge("process_max_fds", "Maximum number of open file descriptors.",
               [] { return static_cast<double>(processMaxDescriptors()); });
  }
  // Neither call may reach serviceMetrics(): when the constructor runs from there, the static is
  // still being initialised, and entering it again on the same thread is undefined.
  registerRemoteMetrics(r);
  registerServiceIdentityMetrics(r);
}

// The language makes concurrent first callers wait until one of them has finished the
// construction.
ServiceMetrics& serviceMetrics() {
  static ServiceMetrics* const m = new ServiceMetrics;
  return *m;
}

// The wall clock gives the time shown, the steady clock the one health counts from. Call it before
// the first pass ends, or it overwrites that pass's end.
void noteServiceStart(std::chrono::system_clock::time_point wallNow) {
  ServiceMetrics& m = serviceMetrics();
  m.startTime.set(unixSeconds(wallNow));
  m.lastPassEndNs = steadyNs(std::chrono::steady_clock::now());
}

PassToken::PassToken() : start_(std::chrono::steady_clock::now()) { noteSourcePassBegun(); }

// Runs on whichever thread drops the last copy of the token. The length comes from the steady
// clock, so setting the wall clock during a pass does not distort it; the timestamp shown needs
// the wall clock.
PassToken::~PassToken() {
  ServiceMetrics& m = serviceMetrics();
  const auto end = std::chrono::steady_clock::now();
  const auto length = end - start_;
  m.lastPassDuration.set(std::chrono::duration<double>(length).count());
  m.lastPassTimestamp.set(unixSeconds(std::chrono::system_clock::now()));
  // The same length again for health, as whole nanoseconds: a pass of 1.5 s sets 1.5 above and
  // 1500000000 here.
  m.lastPassLengthNs = std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
  m.lastPassEndNs = steadyNs(end);
  // The figures are separate atomics, so a scrape at this moment may pair the new duration with
  // the old count.
  m.passes.add();
}

// The returned copy counts as a holder too: a caller that keeps it holds the pass open after the
// scans have let go.
std::shared_ptr<PassToken> beginPass() { return std::make_shared<PassToken>(); }

void noteErrorReported() { serviceMetrics().errorsReported.add(); }

void noteVerify(VerifyResult result) {
  ServiceMetrics& m = serviceMetrics();
  switch (result) {
    case VerifyResult::kOk:
      m.verifiedOk.add();
      break;
    case VerifyResult::kMismatch:
      m.verifyMismatches.add();
      break;
    case VerifyResult::kError:
      m.verifyErrors.add();
      break;
  }
}

void noteStatSave(bool ok) {
  ServiceMetrics& m = serviceMetrics();
  (ok ? m.statSaves : m.statSaveFailures).add();
  // The flag tells the latest save alone, while the counters keep totals: a failure followed by a
  // success leaves it true with one failure still counted.
  m.lastStatSaveOk = ok;
}

void noteLedgerDamaged(const std::string& path) {
  ServiceMetrics& m = serviceMetrics();
  // A scrape may be reading the string on another thread. A second damaged path replaces the
  // first, as one name is kept.
  std::lock_guard lock(m.ledgerMu);
  m.damagedLedger = path;
}

void noteLedgerWhole(bool rewritten) {
  ServiceMetrics& m = serviceMetrics();
  // With false the name is still cleared below, but no rewrite is counted. The counter is atomic
  // and needs no lock.
  if (rewritten) m.ledgerRewrites.add();
  std::lock_guard lock(m.ledgerMu);
  m.damagedLedger.clear();
}

void noteRuleOutcome(std::string_view group, std::int64_t rule, std::string_view mode, bool handled,
                     bool failed, std::int64_t bytes,
                     std::optional<std::chrono::nanoseconds> latency) {
  // Leaves before get(), which would otherwise make a series of zeros for a rule that has only
  // skipped files.
  if (!handled && !failed) return;
  RuleSeries& s = serviceMetrics().rules.get(group, rule, mode);
  if (handled) {
    s.files.add();
    // One reading serves both the day count and the stamp, so they agree even around midnight.
    const auto now = std::chrono::system_clock::now();
    s.handledToday.add(localDayNumber(now));
    s.lastSuccess.set(unixSeconds(now));
    // The size is signed and the counter is not: without the test, -1 would be cast to 2^64 - 1
    // and wreck the total.
    if (bytes > 0) s.bytes.add(static_cast<std::uint64_t>(bytes));
    // Without a known latency the file still counts, so the histogram's count can be lower than
    // files.
    if (latency) s.latency.observe(*latency);
  }
  // Not an else branch: a try may be handled and failed at once and then counts in both.
  if (failed) s.failures.add();
}

}  // namespace dravel
