// The moment `--since T` names: an ISO 8601 date or date and time (local
// time unless it ends in Z or an offset), or a span back from now such as
// 30m, 2h, 3d or 1w.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace dravel {

Error parseSince(std::string_view text, WallTime now, WallTime* out);

}  // namespace dravel
