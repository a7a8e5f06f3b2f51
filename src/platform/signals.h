// The stop signals: interrupt and terminate.
#pragma once

namespace dravel {

// Subscribes to the interrupt and terminate signals. Until this is called
// they keep the platform's default treatment (the process just ends).
void subscribeStopSignals();

// Blocks until the first stop signal after subscribeStopSignals(); returns
// its number. Later signals are absorbed and change nothing.
int waitForStopSignal();

}  // namespace dravel
