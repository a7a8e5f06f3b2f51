// The worker's walk over one item, against a memory ledger, fake deliveries
// that record what ran, a fake claim broker, a fixed clock and real files in
// a scratch directory.
#include "pipeline/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/test_support.h"
#include "metrics/service_metrics.h"
#include "pipeline/transfer_delivery.h"
#include "platform/file_system.h"
#include "process/md5.h"
#include "process/paths.h"

namespace dravel {
namespace {

using std::chrono::seconds;

// The fixed clock: an hour ahead of the files' times, so fingerprints
// taken "now" are reused; tests move it on by hand.
Moment gNow;
Moment fixedNow() { return gNow; }
std::chrono::steady_clock::time_point fixedSteady() {
  return std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
}

// Records each delivery as "<rule key> <mode>" and answers as told.
class FakeDelivery final : public Delivery {
 public:
  FakeDelivery(const char* mode, std::vector<std::string>* ran) : mode_(mode), ran_(ran) {}
  DeliveryResult deliver(const DeliveryJob& job) override {
    ran_->push_back(std::to_string(keyOf(job)) + " " + mode_);
    DeliveryResult r;
    r.kind = failing_.count(keyOf(job)) != 0 ? DeliveryResult::Kind::kFailed
                                             : DeliveryResult::Kind::kDelivered;
    r.target = job.dst;
    r.contentUnsure = unsure;
    return r;
  }
  bool unsure = false;  // answers that no fingerprint stands for what was sent
  void failFor(ConfigInt key) { failing_.insert({key, true}); }
  void succeedFor(ConfigInt key) { failing_.erase(key); }

 private:
  ConfigInt keyOf(const DeliveryJob& job) const {
    for (const auto& [k, r] : job.item->scangroup->Rules) {
      if (&r == job.rule) return k;
    }
    return -1;
  }
  const char* mode_;
  std::vector<std::string>* ran_;
  std::map<ConfigInt, bool> failing_;
};

// Grants what it is not told otherwise; `onClaim` runs at every claim (a
// concurrent writer, say).
class FakeClaims final : public ClaimBroker {
 public:
  Claim claim(const std::string&, std::int64_t ruleKey, const std::string&,
              const FileIdentity&) override {
    if (onClaim) onClaim();
    auto it = answers.find(ruleKey);
    return it == answers.end() ? Claim{} : it->second;
  }
  bool claimsByContent() const override { return false; }
  void releaseClaims(const std::string& path) override { released.push_back(path); }

  std::map<std::int64_t, Claim> answers;
  std::function<void()> onClaim;
  std::vector<std::string> released;
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    gNow = Moment{};
    gNow.wall = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now() +
                                                                 std::chrono::hours(1));
    std::filesystem::create_directories(dir_ / "src");
    std::filesystem::create_directories(dir_ / "out");
    cfg_.RescanInterval = 10;
    cfg_.RetryMaxInterval = 600;
    group_ = std::make_shared<ScanGroup>();
    deliveries_ = Deliveries{&copy_, &move_, &sftp_, &exec_};
    ctx_.cfg = &cfg_;
    ctx_.processing = &inFlight_;
    ctx_.ledger = ledger_.get();
    ctx_.destinations = &destinations_;
    ctx_.claims = &claims_;
    ctx_.deliveries = &deliveries_;
    ctx_.now = fixedNow;
    ctx_.steadyNow = fixedSteady;
  }

  void addRule(ConfigInt key, const char* mode, const char* mask = "*") {
    CopyRule r;
    r.Masks = {mask};
    r.Mode = mode;
    r.Kind = ruleModeOf(mode);
    r.DstDir = dir_ / "out";
    r.IfExists = "replace";
    group_->Rules[key] = r;
  }

  // Writes the source file and handles it once.
  void handle(const std::string& content = "payload") {
    if (!std::filesystem::exists(src())) testutil::writeFile(src(), content);
    handleAgain();
  }
  void handleAgain() {
    inFlight_.add(src());
    handleItem(ctx_, processingItem{"a.txt", src(), group_, 7, &cfg_});
    EXPECT_FALSE(inFlight_.check(src())) << "the in-flight mark is released";
  }

  std::string src() const { return dir_ / "src/a.txt"; }
  std::string out() const { return dir_ / "out"; }
  FileIdentity identityNow() const {
    FileInfo info;
    EXPECT_TRUE(linkStatus(src(), &info).ok());
    return info.identity;
  }
  RetryPolicy policy() const { return RetryPolicy{seconds(10), seconds(600)}; }

  // A record of the file as it is now, handled, whose fingerprint (not the
  // file's real one) stands for it, with rule `key` owed and due.
  LedgerRecord owedRecord(ConfigInt key) {
    LedgerRecord rec;
    rec.hash = "0123456789abcdef0123456789abcdef";
    rec.handled = true;
    rec.identity = identityNow();
    rec.takenAt = gNow.wall;
    rec.ruleFor(key).failures = 1;
    rec.ruleFor(key).nextRetry = gNow.wall - seconds(1);
    return rec;
  }

  testutil::ScratchDir dir_{"dravel-worker"};
  Config cfg_;
  std::shared_ptr<ScanGroup> group_;
  std::unique_ptr<Ledger> ledger_ = newMemoryLedger();
  processingCache inFlight_;
  DestinationBackoff destinations_;
  FakeClaims claims_;
  std::vector<std::string> ran_;
  FakeDelivery copy_{"copy", &ran_}, move_{"move", &ran_}, sftp_{"SFTP", &ran_},
      exec_{"exec", &ran_};
  Deliveries deliveries_;
  WorkerContext ctx_;
};

TEST_F(WorkerTest, RulesRunInKeyOrderAndTheirOutcomesAreRecorded) {
  addRule(3, "copy");
  addRule(-1, "exec");
  addRule(2, "SFTP", "*.xml");  // does not select the file
  addRule(1, "copy");
  handle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"-1 exec", "1 copy", "3 copy"}));
  auto rec = ledger_->lookup(src());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->handled);
  EXPECT_EQ(rec->hash.size(), 32u) << "the content was read for its fingerprint";
  ASSERT_EQ(rec->rules.size(), 3u);
  for (const RuleState& s : rec->rules) {
    EXPECT_EQ(s.deliveredAt, gNow.wall) << s.key;
    EXPECT_FALSE(s.owed()) << s.key;
  }
  EXPECT_EQ(rec->rule(2), nullptr);
  EXPECT_EQ(claims_.released, std::vector<std::string>{src()});

  // Handled once: the next look skips every rule.
  ran_.clear();
  handleAgain();
  EXPECT_TRUE(ran_.empty());
}

TEST_F(WorkerTest, AMoveEndsTheRuleLoopAndLeavesNoRecord) {
  addRule(1, "move");
  addRule(2, "copy");
  ledger_->store(src(), LedgerRecord{});  // a stale record of the path
  handle();
  EXPECT_EQ(ran_, std::vector<std::string>{"1 move"});
  EXPECT_FALSE(ledger_->lookup(src())) << "a path moved away keeps no record";
}

TEST_F(WorkerTest, AnOwedRuleIsRetriedAloneWhenDue) {
  addRule(1, "copy");
  addRule(2, "copy");
  copy_.failFor(2);
  handle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"1 copy", "2 copy"}));
  auto rec = ledger_->lookup(src());
  ASSERT_TRUE(rec && rec->rule(2));
  EXPECT_EQ(rec->rule(2)->failures, 1);
  const WallTime due = policy().nextRetry(gNow.wall, 1);
  EXPECT_EQ(rec->rule(2)->nextRetry, due);

  // Not due yet: nothing runs, nothing changes.
  ran_.clear();
  handleAgain();
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(ledger_->lookup(src()), rec);

  // Due: only the owed rule runs, and its record is cleared.
  copy_.succeedFor(2);
  gNow.wall = due;
  handleAgain();
  EXPECT_EQ(ran_, std::vector<std::string>{"2 copy"});
  rec = ledger_->lookup(src());
  ASSERT_TRUE(rec && rec->rule(2));
  EXPECT_FALSE(rec->rule(2)->owed());
  EXPECT_EQ(rec->rule(2)->deliveredAt, due);
}

TEST_F(WorkerTest, AMoveWaitsUntilEveryEarlierRuleDelivered) {
  addRule(1, "copy");
  addRule(2, "copy");
  addRule(3, "move");
  copy_.failFor(2);
  handle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"1 copy", "2 copy"})) << "the move waits";
  auto rec = ledger_->lookup(src());
  ASSERT_TRUE(rec && rec->rule(2) && rec->rule(3));
  EXPECT_EQ(rec->rule(2)->failures, 1);
  EXPECT_TRUE(rec->rule(3)->waiting()) << "the move is owed, with no retry time of its own";

  // Rule 2 not due yet: the move still waits, and nothing changes.
  ran_.clear();
  handleAgain();
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(ledger_->lookup(src()), rec);

  // Rule 2 delivers at its retry; the move follows at once.
  copy_.succeedFor(2);
  gNow.wall = rec->rule(2)->nextRetry;
  handleAgain();
  EXPECT_EQ(ran_, (std::vector<std::string>{"2 copy", "3 move"}));
  EXPECT_FALSE(ledger_->lookup(src())) << "moved away";
}

TEST_F(WorkerTest, AMoveSettlesForRulesThatSkippedOrProceedsWhenToldTo) {
  struct Case {
    const char* name;
    const char* afterFailed;
    bool earlierFails;  // rule 1 fails; otherwise its name is taken and it skips
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a skip by ifexists counts as delivered", "", false, {"2 move"}},
      {"proceed moves after a failure", "proceed", true, {"1 copy", "2 move"}},
      {"wait does not", "wait", true, {"1 copy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran_.clear();
    group_->Rules.clear();
    std::filesystem::remove(src());
    std::filesystem::remove(std::filesystem::path(out()) / "a.txt");
    addRule(1, "copy");
    addRule(2, "move");
    group_->Rules[2].AfterFailed = c.afterFailed;
    group_->Rules[1].IfExists = "skip";
    if (c.earlierFails) {
      copy_.failFor(1);
    } else {
      copy_.succeedFor(1);
      testutil::writeFile((std::filesystem::path(out()) / "a.txt").string(), "there");
    }
    handle();
    EXPECT_EQ(ran_, c.want);
  }
}

TEST_F(WorkerTest, AClaimHeldElsewherePassesTheRuleBy) {
  addRule(1, "copy");
  addRule(2, "exec");
  claims_.answers[1] = ClaimBroker::Claim{ClaimBroker::Kind::kHeld, "other-host"};
  handle();
  EXPECT_EQ(ran_, std::vector<std::string>{"2 exec"});
  auto rec = ledger_->lookup(src());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->rule(1), nullptr) << "the holder records rule 1, not we";
  ASSERT_NE(rec->rule(2), nullptr);
  EXPECT_EQ(claims_.released, std::vector<std::string>{src()});
}

TEST_F(WorkerTest, ADestinationInBackoffDefersWithoutReadingTheFile) {
  addRule(1, "copy");
  testutil::writeFile(src(), "payload");
  ledger_->store(src(), owedRecord(1));
  // The directory as the worker names it (native separators on Windows).
  std::string dst;
  ASSERT_TRUE(getAbsPath(out(), "", &dst).ok());
  const WallTime due = destinations_.failed(dst, gNow.wall, policy());
  handleAgain();
  EXPECT_TRUE(ran_.empty());
  auto rec = ledger_->lookup(src());
  ASSERT_TRUE(rec && rec->rule(1));
  EXPECT_EQ(rec->hash, owedRecord(1).hash) << "the file was not read again";
  EXPECT_EQ(rec->rule(1)->nextRetry, due) << "the rule waits for its destination";
  EXPECT_EQ(rec->rule(1)->failures, 1);
}

TEST_F(WorkerTest, AFileChangedBetweenLookAndCopyIsNotRecorded) {
  addRule(1, "copy");
  testutil::writeFile(src(), "payload");
  const LedgerRecord before = owedRecord(1);
  ledger_->store(src(), before);
  // The file grows after the worker looked at it, before the copy opens it.
  claims_.onClaim = [&] { std::ofstream(src(), std::ios::binary | std::ios::app) << " and more"; };
  handleAgain();
  EXPECT_TRUE(ran_.empty()) << "the changed file is left for the next pass";
  EXPECT_EQ(ledger_->lookup(src()), before) << "nothing of the change is recorded";
}

TEST_F(WorkerTest, TheHistoryTellsEachOutcomeOnceAndTheFileOncePerIdentity) {
  ledger_ = newMemoryLedger(HistoryLimits{});
  ctx_.ledger = ledger_.get();
  addRule(1, "copy");
  addRule(2, "copy");
  copy_.failFor(2);
  auto kinds = [&] {
    std::vector<std::string> out;
    HistoryPage page;
    HistoryQuery q;
    q.path = src();
    EXPECT_TRUE(ledger_->history()->query(q, &page).ok());
    for (const HistoryEvent& e : page.events) {
      out.push_back(std::string(historyKindName(e.kind)) +
                    (e.rule >= 0 ? " " + std::to_string(e.rule) : std::string()));
    }
    return out;
  };
  handle();
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"seen", "delivered 1", "failed 2", "waiting-retry 2"}));
  HistoryPage page;
  HistoryQuery last;
  last.newestFirst = true;
  last.limit = 1;
  ASSERT_TRUE(ledger_->history()->query(last, &page).ok());
  EXPECT_EQ(page.events.at(0).until, ledger_->lookup(src())->rule(2)->nextRetry)
      << "the retry time the record got";

  // Looked at again before the retry is due: nothing new to tell.
  handleAgain();
  EXPECT_EQ(kinds().size(), 4u);

  // Due and delivered: that rule's delivery alone.
  gNow.wall += std::chrono::hours(1);
  copy_.succeedFor(2);
  handleAgain();
  EXPECT_EQ(kinds().back(), "delivered 2");
  EXPECT_EQ(kinds().size(), 5u);

  // New content at the path: seen anew, handled by both rules.
  testutil::writeFile(src(), "another payload");
  handleAgain();
  const std::vector<std::string> all = kinds();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.end()),
            (std::vector<std::string>{"seen", "delivered 1", "delivered 2"}));
}

// A large copy publishes without waiting for the fingerprint, which it
// takes alongside; a small or verified one takes it first. Either way the
// record holds the MD5 of the content delivered.
TEST_F(WorkerTest, ARealCopyRecordsTheFingerprintOfWhatItDelivered) {
  struct Case {
    const char* name;
    std::size_t size;
    bool verify;
  };
  const std::vector<Case> cases = {
      {"small", 4096, false},
      {"large", static_cast<std::size_t>(kAlongsideFingerprintSize) * 3 + 17, false},
      {"large, verified", static_cast<std::size_t>(kAlongsideFingerprintSize) * 2 + 5, true},
  };
  const std::unique_ptr<Delivery> realCopy = newCopyDelivery();
  deliveries_.copy = realCopy.get();
  addRule(1, "copy");
  for (const Case& c : cases) {
    group_->Rules[1].Verify = c.verify;
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    std::filesystem::remove(src());
    ledger_->erase(src());
    testutil::writeFile(src(), content);
    inFlight_.add(src());
    handleItem(ctx_,
               processingItem{"a.txt", src(), group_, static_cast<std::int64_t>(c.size), &cfg_});
    EXPECT_EQ(testutil::readFile(out() + "/a.txt"), content) << c.name;
    std::string want;
    ASSERT_TRUE(hash_file_md5(src(), &want).ok());
    auto rec = ledger_->lookup(src());
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->hash, want) << c.name;
    EXPECT_EQ(rec->identity, identityNow()) << c.name;
    ASSERT_NE(rec->rule(1), nullptr) << c.name;
    EXPECT_FALSE(rec->rule(1)->owed()) << c.name;
  }
}

// A delivery whose fingerprint cannot stand for what it sent leaves nothing
// recorded, and ends the rule loop: the file is handled again.
TEST_F(WorkerTest, ADeliveryUnsureOfItsContentLeavesTheFileToBeHandledAgain) {
  addRule(1, "copy");
  addRule(2, "exec");
  copy_.unsure = true;
  handle();
  EXPECT_EQ(ran_, std::vector<std::string>{"1 copy"});
  EXPECT_FALSE(ledger_->lookup(src()));
  copy_.unsure = false;
  ran_.clear();
  handleAgain();
  EXPECT_EQ(ran_, (std::vector<std::string>{"1 copy", "2 exec"}));
  EXPECT_TRUE(ledger_->lookup(src()));
}

// A delivery's latency counts from the sighting that queued the item to
// the moment its rule delivered, on the workers' running clock; a failure
// or an item of unknown sighting adds none.
TEST_F(WorkerTest, EachDeliveryCountsItsLatencyFromTheItemsSighting) {
  group_->Name = "latency-of-the-worker";
  addRule(1, "copy");
  addRule(2, "exec");
  exec_.failFor(2);
  testutil::writeFile(src(), "payload");
  processingItem item{"a.txt", src(), group_, 7, &cfg_};
  item.seenAt = fixedSteady() - std::chrono::milliseconds(1500);
  inFlight_.add(src());
  handleItem(ctx_, item);
  ASSERT_EQ(ran_, (std::vector<std::string>{"1 copy", "2 exec"}));

  RuleSeries& copied = serviceMetrics().rules.get(group_->Name, 1, "copy");
  RuleSeries& failed = serviceMetrics().rules.get(group_->Name, 2, "exec");
  std::vector<MetricSample> samples;
  copied.latency.collect({}, &samples);
  std::map<std::string, double> byLe;
  for (const MetricSample& m : samples) {
    if (m.suffix == "_bucket") byLe[m.labels.back().second] = m.value;
    if (m.suffix == "_sum") {
      EXPECT_DOUBLE_EQ(m.value, 1.5);
    }
  }
  EXPECT_EQ(byLe.at("1"), 0);
  EXPECT_EQ(byLe.at("2.5"), 1);
  EXPECT_EQ(failed.latency.count(), 0u);
  EXPECT_EQ(failed.failures.value(), 1u);

  // Changed content, queued by something that did not say when it saw it.
  testutil::writeFile(src(), "another payload");
  gNow.wall += std::chrono::hours(1);
  exec_.succeedFor(2);
  ran_.clear();
  handleAgain();
  ASSERT_EQ(ran_, (std::vector<std::string>{"1 copy", "2 exec"}));
  EXPECT_EQ(copied.files.value(), 2u);
  EXPECT_EQ(copied.latency.count(), 1u);
  EXPECT_EQ(failed.latency.count(), 0u);
  EXPECT_GT(failed.lastSuccess.value(), 0);
}

}  // namespace
}  // namespace dravel
