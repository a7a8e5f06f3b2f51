#include <sys/resource.h>

#include "platform/file_limit.h"

namespace dravel {

void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  // Refused (an unlimited hard limit some systems will not grant as a
  // soft one): the service runs within the limit it was given.
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace dravel
