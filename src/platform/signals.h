// The stop signals: interrupt and terminate.
#pragma once

namespace dravel {

// Writes to a closed pipe or socket (standard output read by a vanished
// consumer, say) fail with an error instead of ending the service.
void ignoreBrokenPipe();

// Subscribes to the interrupt and terminate signals. Until this is called
// they keep the platform's default treatment (the process just ends).
void subscribeStopSignals();

// Blocks until the first stop signal after subscribeStopSignals(); returns
// its number. Later signals are absorbed and change nothing.
int waitForStopSignal();

}  // namespace dravel
