/*
 * Grants every claim by returning a default Claim, whose kind is kGranted. No claim is remembered,
 * so releaseClaims has nothing to let go.
 */
#include "ledger/claim_broker.h"

namespace dravel {
namespace {

class SoloClaimBroker final : public ClaimBroker {
 public:
  Claim claim(const std::string&, std::int64_t, const std::string&, const FileIdentity&) override {
    return Claim{};
  }
  bool claimsByContent() const override { return false; }
  void releaseClaims(const std::string&) override {}
};

}  // namespace

std::unique_ptr<ClaimBroker> newSoloClaimBroker() { return std::make_unique<SoloClaimBroker>(); }

}  // namespace dravel
