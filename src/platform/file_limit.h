// The process's limit on open descriptors.
#pragma once

namespace dravel {

// Raises the soft limit on open descriptors to the hard limit, so that the
// status page's connections, copies, watches and logs share all the system
// allows rather than the customary 1,024. Called once at start, before
// anything sizes itself by the limit; a limit that cannot be raised stays
// as it is. Nothing to do on Windows, which counts no descriptors.
void raiseOpenFileLimit();

}  // namespace dravel
