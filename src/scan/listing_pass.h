// One complete listing of a source directory, taken batch by batch as the
// directory gives its entries. Where listings settle files, the ledger
// settles every slice of entries as it fills: an unchanged file that owes
// nothing is decided there, without a trip through the queue and a worker,
// and is let go at once, so an idle pass over a directory of millions of
// files holds a slice and the names' hashes, not the whole listing. Where
// workers settle them, each writes its records for every file. What is left
// is queued in name order.
//
// A pass that trusts the watch lists without looking at the files: one the
// ledger settles on its record alone costs no status call; the others are
// looked at here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "platform/file_system.h"
#include "scan/source_scan.h"

namespace dravel {

class ListingPass {
 public:
  // All three outlive the pass.
  ListingPass(const ScanContext& ctx, const std::string& fullSrcDir,
              const std::shared_ptr<const ScanGroup>& scangroup);
  ListingPass(const ListingPass&) = delete;
  ListingPass& operator=(const ListingPass&) = delete;

  // Whether this listing may leave the files unlooked at: see EventWitness.
  bool trustWatch() const;

  // How the directory's next batch is read: the files are looked at unless
  // the watch is trusted (`trusted`), and their status calls shared while
  // most files the listing finds are handed on, not settled from the ledger.
  ListingOptions nextBatch(bool trusted) const {
    return ListingOptions{.lookAtFiles = !trusted, .shareStatus = backlog_};
  }

  void add(DirEntry&& entry);
  bool listedAny() const { return entries_ > 0; }

  // After the last entry: unless `mayPrune` is false (a listing that cannot
  // be trusted, see judgeListing), the ledger forgets the files the listing
  // no longer shows once their grace is over; the rest is queued.
  void finish(std::chrono::steady_clock::time_point listedAt, bool mayPrune);

 private:
  static constexpr std::size_t kSlice = 1024;

  void settleSlice();
  bool lookAt(DirEntry& entry) const;
  void queue(std::chrono::steady_clock::time_point seenAt);

  const ScanContext& ctx_;
  const std::string& dir_;
  const std::shared_ptr<const ScanGroup>& scangroup_;
  const bool decideHere_;
  std::vector<DirEntry> slice_;
  std::vector<char> settled_;
  std::vector<DirEntry> left_;  // regular files the ledger did not settle
  bool backlog_;                // see nextBatch()
  ListedNames listed_;
  std::size_t entries_ = 0;
};

}  // namespace dravel
