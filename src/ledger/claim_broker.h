// Who handles a (file, rule) pair when several instances share one ledger.
// An instance alone is granted everything; a fleet's broker asks the shared
// database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"

namespace dravel {

class Ledger;

class ClaimBroker {
 public:
  enum class Kind {
    kGranted,     // this instance holds it: handle the file
    kHeld,        // another instance holds it (or owes it a retry): skip
    kDone,        // another instance delivered this content already: skip
    kUnavailable  // the shared ledger is unreachable: handle nothing
  };
  struct Claim {
    Kind kind = Kind::kGranted;
    std::string holder;  // kHeld: the holding instance, when known
  };

  virtual ~ClaimBroker() = default;

  // Before a rule handles a file: claims the pair (file, rule) for this
  // content. Thread-safe.
  virtual Claim claim(const std::string& path, std::int64_t ruleKey, const std::string& hash,
                      const FileIdentity& identity) = 0;
  // True when claim() weighs the content's fingerprint (a fleet, where an
  // instance must not deliver again what another delivered): the fingerprint
  // is then taken before the claim, never after.
  virtual bool claimsByContent() const = 0;
  // After the item's record was stored (or not): lets go of the claims on
  // `path` that no stored outcome released.
  virtual void releaseClaims(const std::string& path) = 0;
};

// The broker of an instance alone: every claim is granted.
std::unique_ptr<ClaimBroker> newSoloClaimBroker();

}  // namespace dravel
