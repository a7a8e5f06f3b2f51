// Ending the process at once, as the service does once its orderly stop is
// done or after a fatal record: no destructors, no exit handlers, no
// library clean-up that could wait on a lock another thread held.
#pragma once

namespace dravel {

[[noreturn]] void exitNow(int status);

}  // namespace dravel
