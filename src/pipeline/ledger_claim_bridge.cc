/*
 * Answers ClaimBroker calls by passing them on to a Ledger held by plain pointer; the claim's kind
 * is the one thing translated on the way back.
 */
#include "pipeline/ledger_claim_bridge.h"

namespace dravel {
namespace {

// There is no default, so a compiler that warns about unhandled enumerators points out a new kind.
// A value outside the enum ends in the last return, so an unknown answer is not taken for a grant.
ClaimBroker::Kind kindOf(Ledger::ClaimKind kind) {
  switch (kind) {
    case Ledger::ClaimKind::kGranted:
      return ClaimBroker::Kind::kGranted;
    case Ledger::ClaimKind::kHeld:
      return ClaimBroker::Kind::kHeld;
    case Ledger::ClaimKind::kDone:
      return ClaimBroker::Kind::kDone;
    case Ledger::ClaimKind::kUnavailable:
      break;
  }
  return ClaimBroker::Kind::kUnavailable;
}

class LedgerClaimBridge final : public ClaimBroker {
 public:
  explicit LedgerClaimBridge(Ledger* ledger) : ledger_(ledger) {}

  Claim claim(const std::string& path, std::int64_t ruleKey, const std::string& hash,
              const FileIdentity& identity) override {
    Ledger::Claim c = ledger_->claim(path, ruleKey, hash, identity);
    return Claim{kindOf(c.kind), std::move(c.holder)};
  }
  bool claimsByContent() const override { return ledger_->claimsByContent(); }
  void releaseClaims(const std::string& path) override { ledger_->releaseClaims(path); }

 private:
  Ledger* ledger_;
};

}  // namespace

std::unique_ptr<ClaimBroker> newLedgerClaimBridge(Ledger* ledger) {
  return std::make_unique<LedgerClaimBridge>(ledger);
}

}  // namespace dravel
