// The ifexists policy of a rule whose destination name is taken.
#pragma once

#include <string>

#include "config/config.h"

namespace dravel {

enum class Existing { kGoOn, kSkip, kFailed };

// Where `dst` exists, applies the rule's ifexists policy: skip keeps it,
// replace removes it (failing when it cannot), anything else skips.
Existing checkExisting(const CopyRule& rule, const std::string& dst);

}  // namespace dravel
