/*
 * Ends the process directly through _exit, without calling quiesceWork first.
 */
#include <unistd.h>

#include "platform/process_exit.h"

namespace dravel {

void exitNow(int status) { ::_exit(status); }

}  // namespace dravel
