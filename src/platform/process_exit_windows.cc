#include <windows.h>

#include "platform/process_exit.h"
#include "platform/windows_service.h"

namespace dravel {

// _exit on Windows is ExitProcess: it ends the other threads wherever they
// are, then lets every DLL clean up, and the C runtime's clean-up waits
// forever on a stream lock a worker held when it was ended. Ending the
// process outright skips that, as _exit does on Linux; what must reach disk
// was written and flushed before.
void exitNow(int status) {
  // Wine ends the other threads by signals; see WorkScope.
  quiesceWork(2000);
  // A service tells its manager it stopped, and how: a failure's status is
  // what the recovery actions act on.
  reportServiceStopped(status);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  // TerminateProcess on the calling process does not return.
  for (;;) ::Sleep(INFINITE);
}

}  // namespace dravel
