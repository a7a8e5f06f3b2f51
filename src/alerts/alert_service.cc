/*
 * Runs a detached thread that turns the state of the service into alerts. Each round gathers a
 * snapshot, has it judged into conditions, lets the tracker decide which messages are due, then
 * logs them, updates the metrics and health state and hands them to the outbox, which calls back
 * into send() and reported(). Other threads touch it in three places: adopt() swaps the
 * configuration under one mutex, metric readers take counts through atomics or a second mutex, and
 * delivering threads add arrivals to the tally through a global pointer.
 */
#include "alerts/alert_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "alerts/alert_clock.h"
#include "alerts/alert_text.h"
#include "alerts/alert_tracker.h"
#include "alerts/arrival_tally.h"
#include "alerts/outbox.h"
#include "alerts/sender.h"
#include "logging/logger.h"
#include "metrics/alert_feed.h"
#include "metrics/fleet_view.h"
#include "metrics/service_metrics.h"
#include "platform/descriptor.h"
#include "platform/file_system.h"
#include "platform/user_environment.h"

namespace dravel {
namespace {

// Slept after each round, so a slow send or judgement pushes the next round back instead of
// overlapping it.
constexpr std::chrono::seconds kTick{2};
constexpr std::chrono::hours kArrivalsKept{9 * 24};
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

// The one tally the delivering threads add to (through the metrics' plain
// function pointer).
std::atomic<ArrivalTally*> gTally{nullptr};

// A plain function can't carry the object, so it finds the tally through gTally. The acquire load
// pairs with the release store in the constructor, so a thread that sees the pointer also sees a
// built tally. The clock is read only when the tally is counting.
void tallyArrival(std::int32_t group, std::string_view name) {
  ArrivalTally* t = gTally.load(std::memory_order_acquire);
  if (t != nullptr && t->counting()) t->arrived(group, name, alertNow());
}

// A secret file's content without its final line break; read at every send,
// so a changed secret takes effect without a restart.
Error readSecret(const char* key, const std::string& path, std::string* out) {
  out->clear();
  // No path configured means an empty secret and success, so receivers without credentials take
  // the same road.
  if (path.empty()) return Error();
  if (Error err = readFile(path, kMaxSecretBytes, out, std::string(key) + " " + path); !err.ok()) {
    return err;
  }
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return Error();
}

// Reports the first problem found: failed writes, then a damaged file, then an unreachable shared
// database. An empty text means none.
std::string ledgerProblem() {
  std::string problem = ledgerWriteProblem();
  if (!problem.empty()) return problem;
  {
    ServiceMetrics& m = serviceMetrics();
    std::lock_guard lock(m.ledgerMu);
    if (!m.damagedLedger.empty()) return "the file " + m.damagedLedger + " is damaged or missing";
  }
  const FleetView fleet = fleetView();
  if (fleet.enabled && !fleet.reachable) return "the shared database does not answer";
  return "";
}

// Must never be destroyed once built: the detached thread, the metric callbacks and gTally all
// keep pointers into it.
class Service final : public AlertService {
 public:
  Service(std::shared_ptr<const Config> cfg, AlertSources sources)
      : sources_(std::move(sources)),
        tracker_(std::chrono::minutes(60)),
        outbox_([this](const AlertReceiver& r,
                       const std::vector<AlertMessage>& m) { return send(r, m); },
                [this](const std::string& receiver, std::size_t n, const Error& err,
                       std::chrono::seconds retryIn) { reported(receiver, n, err, retryIn); }),
        started_(alertNow()) {
    instance_ = cfg->InstanceName.empty() ? hostName() : cfg->InstanceName;
    if (instance_.empty()) instance_ = "dravel";
    // The order matters: run() uses the configuration without a null check, so adopt() comes
    // before the thread, and the tally is published before the listener that looks for it. The
    // thread starts last, when the other members are set.
    adopt(std::move(cfg));
    registerMetrics();
    gTally.store(&tally_, std::memory_order_release);
    setArrivalListener(&tallyArrival);
    std::thread([this] { run(); }).detach();
  }

  void adopt(std::shared_ptr<const Config> cfg) override {
    // Passed on before the move below, which leaves cfg empty.
    tally_.adopt(cfg);
    std::lock_guard lock(mu_);
    cfg_ = std::move(cfg);
    changed_ = true;
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<const Config> cfg;
      bool changed = false;
      {
        // Only the pointer and the flag are taken under the lock, so a reload never waits for a
        // round, and the round keeps its configuration alive even if adopt() replaces it
        // meanwhile. Of two reloads within one tick, only the later is seen.
        std::lock_guard lock(mu_);
        cfg = cfg_;
        changed = changed_;
        changed_ = false;
      }
      if (changed) {
        const AlertsConfig& a = cfg->Alerts;
        // At least one minute, so a configured 0 or a negative value becomes 1.
        tracker_.setRepeat(std::chrono::minutes(std::max<AlertInt>(a.RepeatMinutes, 1)));
        outbox_.setReceivers(a.Receivers);
        // Every receiver's series exists from the start, so rates begin at 0.
        std::lock_guard lock(countsMu_);
        for (std::size_t i = 0; i < a.Receivers.size(); ++i) {
          // try_emplace leaves an existing count alone, so a reload doesn't set a counter back to
          // zero.
          deliveries_.try_emplace({receiverName(a.Receivers[i], i), "ok"}, 0);
          deliveries_.try_emplace({receiverName(a.Receivers[i], i), "failed"}, 0);
        }
      }
      if (cfg->Alerts.Present) round(*cfg);
      std::this_thread::sleep_for(kTick);
    }
  }

  void round(const Config& cfg) {
    // Judging, tracking, sending and forgetting all use this one time, so they agree on what is
    // due within a round.
    const WallTime now = alertNow();
    AlertSnapshot s;
    s.failingRules = failingRules();
    for (const std::string& path : quarantinedFiles()) {
      FileInfo info;
      // A quarantined file is dropped only when it is known to be gone; if its status can't be
      // read for another reason, it stays in the alert.
      if (!fileStatus(path, &info).isNotFound()) s.quarantined.push_back(path);
    }
    // The callback is optional; without it no target counts as backed off.
    if (sources_.backedOff) s.backedOff = sources_.backedOff(cfg);
    s.ledgerProblem = ledgerProblem();
    s.arrivedSince = [this](std::int32_t g, std::size_t i, WallTime since) {
      return tally_.countSince(g, i, since);
    };
    s.watchingSince = started_;
    const std::vector<AlertMessage> messages = tracker_.update(judgeConditions(cfg, s, now), now);
    for (const AlertMessage& m : messages) logMessage(m);
    firingWarning_.store(tracker_.firing(false), std::memory_order_relaxed);
    firingCritical_.store(tracker_.firing(true), std::memory_order_relaxed);
    setCriticalAlert(tracker_.criticalReason());
    // Queued before the pump so that new messages can go out in this round. The pump runs even
    // when nothing is new, because messages kept after a failed send wait there for their next
    // try.
    if (!messages.empty()) outbox_.queue(messages);
    outbox_.pump(now);
    tally_.forget(now - kArrivalsKept);
  }

  static void logMessage(const AlertMessage& m) {
    const Condition& c = m.condition;
    const std::string detail = c.detail.empty() ? "" : " (" + c.detail + ")";
    if (m.resolved) {
      log.infof("alert resolved [{}]: {}", c.id, c.summary);
    } else if (c.critical) {
      errorf("alert{} [{}] critical: {}{}", m.repeat ? " still firing" : "", c.id, c.summary,
             detail);
    } else {
      log.warningf("alert{} [{}]: {}{}", m.repeat ? " still firing" : "", c.id, c.summary, detail);
    }
  }

  Error send(const AlertReceiver& r, const std::vector<AlertMessage>& messages) {
    // A webhook takes precedence over mail when a receiver has both. A secret that can't be read
    // is returned like a failed send, before any connection is tried.
    if (!r.Webhook.empty()) {
      std::string token;
      if (Error err = readSecret("token_file", r.TokenFile, &token); !err.ok()) return err;
      return postWebhook(r.Webhook, token, r.CaFile, webhookDocument(messages, instance_));
    }
    std::string password;
    if (Error err = readSecret("password_file", r.PasswordFile, &password); !err.ok()) return err;
    const std::string message =
        mailMessage(r.From, r.To, mailText(messages, instance_), alertNow());
    return sendMail(r.Smtp, r.Login, password, r.CaFile, r.From, r.To, message);
  }

  // The outbox calls this with the outcome of a delivery. The lock covers only the counter, which
  // metric readers share, and is released before logging.
  void reported(const std::string& receiver, std::size_t n, const Error& err,
                std::chrono::seconds retryIn) {
    {
      std::lock_guard lock(countsMu_);
      ++deliveries_[{receiver, err.ok() ? "ok" : "failed"}];
    }
    if (err.ok()) {
      log.infof("alert receiver {}: sent {} alert message{}", receiver, n, n == 1 ? "" : "s");
    } else {
      log.warningf("alert receiver {}: {}; {} message{} kept, next try in {} s", receiver, err, n,
                   n == 1 ? "" : "s", retryIn.count());
    }
  }

  void registerMetrics() {
    MetricsRegistry& r = serviceMetrics().registry;
    r.add("dravel_alerts_firing", "Alerts firing now, by severity.", MetricType::kGauge,
          [this](std::vector<MetricSample>* out) {
            // Relaxed reads are enough: each number stands alone and no other data is reached
            // through it.
            out->push_back({{{"severity", "warning"}},
                            static_cast<double>(firingWarning_.load(std::memory_order_relaxed))});
            out->push_back({{{"severity", "critical"}},
                            static_cast<double>(firingCritical_.load(std::memory_order_relaxed))});
          });
    r.add("dravel_alert_deliveries_total",
          "Attempts to deliver alert messages to a receiver, by receiver and result.",
          MetricType::kCounter, [this](std::vector<MetricSample>* out) {
            std::lock_guard lock(countsMu_);
            for (const auto& [key, n] : deliveries_) {
              out->push_back(
                  {{{"receiver", key.first}, {"result", key.second}}, static_cast<double>(n)});
            }
          });
  }

  const AlertSources sources_;
  ArrivalTally tally_;
  AlertTracker tracker_;  // alerts thread only
  Outbox outbox_;         // alerts thread only
  const WallTime started_;
  std::string instance_;
  std::mutex mu_;
  std::shared_ptr<const Config> cfg_;  // guarded by mu_
  bool changed_ = false;               // guarded by mu_
  std::atomic<std::size_t> firingWarning_{0};
  std::atomic<std::size_t> firingCritical_{0};
  std::mutex countsMu_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> deliveries_;  // guarded by countsMu_
};

}  // namespace

// Sending is initialised before the constructor starts the thread that may use it. The caller gets
// a plain pointer for calling adopt() and must not delete it.
AlertService* startAlerts(std::shared_ptr<const Config> cfg, AlertSources sources) {
  initAlertSending();
  // Lives as long as the process, like the other service threads.
  return new Service(std::move(cfg), std::move(sources));
}

bool alertsCanSend() { return alertSendingAvailable(); }

}  // namespace dravel
