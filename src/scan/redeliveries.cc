/*
 * Applies waiting redelivery requests, holding each path's in-flight mark meanwhile and passing
 * over paths already marked.
 */
#include "scan/redeliveries.h"

namespace dravel {

void applyRedeliveries(Ledger& ledger, processingCache& inFlight) {
  for (const Redelivery& request : ledger.pendingRedeliveries()) {
    if (!inFlight.tryAdd(request.path)) continue;
    ledger.applyRedelivery(request);
    inFlight.del(request.path);
  }
}

}  // namespace dravel
