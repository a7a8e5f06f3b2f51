#include "ledger/stored_ledger.h"

#include <utility>

#include "logging/logger.h"
#include "metrics/service_metrics.h"

namespace dravel {

StoredLedger::StoredLedger(std::unique_ptr<LedgerStore> store, SharedRecords* shared,
                           WriteBehindOptions options)
    : store_(std::move(store)), shared_(shared), writer_(&sink_, std::move(options)) {}

StoredLedger::~StoredLedger() = default;

Error openStoredLedger(std::unique_ptr<LedgerStore> store, SharedRecords* shared,
                       WriteBehindOptions options, std::unique_ptr<StoredLedger>* out,
                       StoredHistoryOptions history) {
  out->reset();
  std::unique_ptr<StoredLedger> l(new StoredLedger(std::move(store), shared, std::move(options)));
  if (Error e = l->store_->load(&l->memory_); !e.ok()) return e;
  if (history.limits.maxAge.count() != 0) {
    l->history_ = newStoredHistory(&l->writer_, l->store_.get(), std::move(history.instance));
  }
  l->writer_.start();
  *out = std::move(l);
  return Error();
}

Error StoredLedger::Sink::write(const WriteBatch& batch, std::size_t* written) {
  Error err = l_->store_->write(batch, l_->memory_, written);
  if (err.ok()) serviceMetrics().ledgerCommits.add();
  return err;
}

bool StoredLedger::Sink::reachable() const { return l_->store_->reachable(); }

std::optional<LedgerRecord> StoredLedger::lookup(const std::string& path) const {
  if (shared_ == nullptr) return memory_.lookup(path);
  if (!shared_->stale(path)) {
    if (auto hit = memory_.lookup(path)) return hit;
    if (shared_->claimTells(path)) return std::nullopt;
  }
  if (!store_->reachable()) return std::nullopt;
  // Not known here: another instance may have handled it.
  std::optional<LedgerRecord> fetched = store_->fetch(path);
  if (!fetched) return std::nullopt;
  shared_->fetched(path);
  memory_.load(path, *fetched);
  return fetched;
}

void StoredLedger::store(const std::string& path, LedgerRecord record) {
  if (shared_ == nullptr) {
    // The writer reads the record from memory when it writes the path, so
    // the store gets the latest state whatever the order of the two locks.
    PendingChange change;
    change.intents = memory_.storeEndingIntents(path, std::move(record));
    writer_.queue(path, std::move(change));
    return;
  }
  PendingChange change;
  const bool keep = shared_->beforeStore(path, &record, &change);
  change.claimedPart().record = record;
  if (keep) {
    change.intents = memory_.storeEndingIntents(path, std::move(record));
  } else {
    memory_.erase(path);
    change.intents = true;
  }
  // After the memory table: the writer reads the intents from it.
  writer_.queue(path, std::move(change));
}

void StoredLedger::erase(const std::string& path) {
  PendingChange change;
  change.erase = true;
  // Read before the erase ends them; a racing intent of the path is queued
  // on its own.
  change.intents = memory_.anyIntents();
  if (shared_ != nullptr) {
    shared_->forget(path);
    writer_.queue(path, std::move(change));
    memory_.erase(path);
    return;
  }
  // As for a store: the memory table first, which the writer reads.
  memory_.erase(path);
  writer_.queue(path, std::move(change));
}

void StoredLedger::pruneDirectory(const std::string& dir, const ListedNames& present,
                                  std::chrono::steady_clock::time_point listedAt,
                                  const PruneGrace& grace) {
  const bool intents = memory_.anyIntents();
  for (MemoryLedger::Change& c : memory_.pruneDirectoryChanges(dir, present, listedAt, grace)) {
    // Another instance may have stored the path after this listing began:
    // a shared store removes the record only when it is older than the
    // listing.
    PendingChange change;
    change.prunedSince = listedAt;
    change.intents = intents;
    writer_.queue(std::move(c.path), std::move(change));
  }
}

std::size_t StoredLedger::settleListed(const std::string& dir, std::span<const DirEntry> entries,
                                       std::int32_t group, OwnsNothing ownsNothing,
                                       std::vector<char>* settled) {
  const std::size_t recorded = memory_.settleListed(dir, entries, group, ownsNothing, settled);
  // Only where listings settle files: where workers do, each looks at
  // every file as an instance alone would.
  if (shared_ != nullptr && settled != nullptr) {
    std::vector<char> known;
    memory_.settleListed(
        dir, entries, group,
        [](const RecordHead&, const FileIdentity&, std::int32_t) { return true; }, &known);
    shared_->settleShare(dir, entries, known, settled);
  }
  return recorded;
}

void StoredLedger::retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) {
  for (MemoryLedger::Change& c : memory_.retainChanges(exists)) {
    // In a fleet, rule rows of removed rules stay behind unread (the
    // instances share one configuration): only records of removed groups go.
    if (shared_ != nullptr && c.record) continue;
    PendingChange change;
    change.erase = !c.record;
    writer_.queue(std::move(c.path), std::move(change));
  }
}

Error StoredLedger::flush(std::size_t* unwritten) { return writer_.flush(unwritten); }

std::vector<CommandIntent> StoredLedger::intents(const std::string& path) const {
  return memory_.intents(path);
}

Error StoredLedger::recordIntent(const std::string& path, CommandIntent intent) {
  memory_.loadIntent(path, std::move(intent));
  PendingChange change;
  change.intents = true;
  writer_.queue(path, std::move(change));
  return writer_.flush();
}

void StoredLedger::noteIntent(const std::string& path, CommandIntent intent) {
  memory_.loadIntent(path, std::move(intent));
  PendingChange change;
  change.intents = true;
  writer_.queue(path, std::move(change));
}

std::size_t StoredLedger::records() const { return memory_.records(); }

std::size_t StoredLedger::owed() const { return memory_.owed(); }

void StoredLedger::queueChange(const std::string& path, PendingChange change) {
  writer_.queue(path, std::move(change));
}

std::vector<Redelivery> StoredLedger::pendingRedeliveries() {
  std::vector<Redelivery> found;
  const Error err = store_->redeliveryRequests(&found);
  // The empty path names no record: queuing it only wakes the writer, whose
  // next batch writes the whole table anew.
  if (store_->wantsRewrite()) writer_.queue(std::string());
  std::lock_guard lock(redeliveryMu_);
  if (!err.ok()) {
    if (!readFailing_) errorln("Redelivery requests cannot be read:", err);
    readFailing_ = true;
    return {};
  }
  readFailing_ = false;
  // A request applied earlier stays in the store until the writer commits
  // its deletion. Ids are never given twice, so one no longer found is gone
  // for good.
  std::unordered_set<std::int64_t> still;
  std::erase_if(found, [&](const Redelivery& r) {
    if (unseen_.count(r.id) == 0) return false;
    still.insert(r.id);
    return true;
  });
  unseen_.swap(still);
  return found;
}

void StoredLedger::applyRedelivery(const Redelivery& request) {
  std::optional<LedgerRecord> record = memory_.lookup(request.path);
  const std::string rule = request.rule ? std::to_string(*request.rule) : "all";
  if (history_ != nullptr) {
    HistoryEvent e;
    e.kind = HistoryKind::kRedeliveryRequested;
    e.path = request.path;
    e.at = request.requestedAt;
    e.rule = request.rule.value_or(-1);
    if (record) {
      e.fingerprint = record->hash;
      e.group = record->group;
    }
    history_->record(std::move(e));
  }
  if (record) {
    if (request.rule) {
      RuleState cleared;
      cleared.key = *request.rule;
      record->ruleFor(*request.rule) = cleared;
      memory_.store(request.path, std::move(*record));
    } else {
      memory_.erase(request.path);
    }
  }
  // Held commands too: the operator asked for the rule to run again.
  memory_.endIntents(request.path, request.rule);
  PendingChange change;
  change.intents = true;
  {
    std::lock_guard lock(redeliveryMu_);
    unseen_.insert(request.id);
  }
  // Queuing the path (even one without a record: writing it changes
  // nothing) has the writer delete the request with the change.
  writer_.queue(request.path, std::move(change), request.id);
  if (record) {
    log.infow("Файл будет обработан заново по запросу", "rule", rule, "src", request.path);
  } else {
    log.infow("Запрос повторной обработки: файла нет в журнале доставок", "rule", rule, "src",
              request.path);
  }
}

}  // namespace dravel
