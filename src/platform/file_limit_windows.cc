#include "platform/file_limit.h"

namespace dravel {

// Windows has no per-process descriptor limit to raise.
void raiseOpenFileLimit() {}

}  // namespace dravel
