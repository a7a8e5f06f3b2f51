// The redelivery requests of `dravel redeliver`, applied by the rescan driver
// before each pass.
#pragma once

#include "ledger/ledger.h"
#include "pipeline/processing_cache.h"

namespace dravel {

// Applies the requests waiting in `ledger`. A file being handled right now is
// left for the next pass, as its worker would store its own record over the
// cleared one; the path is marked in flight while its request is applied.
void applyRedeliveries(Ledger& ledger, processingCache& inFlight);

}  // namespace dravel
