// The signals the service answers: interrupt and terminate stop it, hang-up
// reloads its configuration.
#pragma once

namespace dravel {

enum class SignalEvent { kStop, kReload };

// Writes to a closed pipe or socket (standard output read by a vanished
// consumer, say) fail with an error instead of ending the service.
void ignoreBrokenPipe();

// Subscribes to the hang-up signal, so it never ends the process; each one is
// delivered by waitForSignal() as kReload.
void subscribeReloadSignal();

// Subscribes to the interrupt and terminate signals. Until this is called
// they keep the platform's default treatment on Linux (the process just
// ends); on Windows the console events are taken from the start and wait
// for this call, so a stop during start-up is carried out once it is done.
void subscribeStopSignals();

// Delivers `event` to waitForSignal() as if a signal had come: for the
// Windows service manager's controls and the reload event. Thread-safe.
void raiseSignalEvent(SignalEvent event);

// Blocks until a subscribed signal arrives and tells which kind it was.
// Signals that arrive together are delivered one per call, in order.
SignalEvent waitForSignal();

}  // namespace dravel
