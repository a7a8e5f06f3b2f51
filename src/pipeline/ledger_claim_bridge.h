// BRIDGE, until the fleet's own claim broker lands: the claims of a ledger
// that still answers them itself (Ledger::claim, claimsByContent,
// releaseClaims), offered as a ClaimBroker. The code that builds the
// WorkerContext is its only user; it goes when the ledger's claims do.
#pragma once

#include <memory>

#include "ledger/claim_broker.h"
#include "ledger/ledger.h"

namespace dravel {

// `ledger` outlives the broker.
std::unique_ptr<ClaimBroker> newLedgerClaimBridge(Ledger* ledger);

}  // namespace dravel
