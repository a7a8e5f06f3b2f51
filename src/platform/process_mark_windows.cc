#include "platform/process_mark.h"

namespace dravel {

// Every command runs in a job object that ends with the service (kill on
// close), so none is left for a restart to find.
ProcessMark markOfGroup(std::int64_t) { return {}; }

bool groupRuns(const ProcessMark&) { return false; }

void endGroup(const ProcessMark&, std::chrono::milliseconds) {}

}  // namespace dravel
