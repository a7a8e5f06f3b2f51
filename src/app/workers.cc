/*
 * Starts detached threads, each running processItem on its own copy of ctx; nothing joins them.
 */
#include "app/workers.h"

#include <thread>

namespace dravel {

void startWorkers(const WorkerContext& ctx, ConfigInt count) {
  for (ConfigInt i = 0; i < count; ++i) {
    std::thread([ctx] { processItem(ctx); }).detach();
  }
}

}  // namespace dravel
