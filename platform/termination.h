// Ending a program by a signal. SIGINT (Ctrl-C), SIGTERM and SIGHUP are
// caught and recorded instead of ending the process at once, so that the
// program finishes the request in progress, gives its sensor the close-down
// sequence and ends on its own.
#pragma once

namespace sn::platform {

// Installs the handlers for the whole process; later calls do nothing.
// Blocking calls interrupted by a caught signal fail with EINTR rather than
// wait on (a read of a terminal, for instance); the device calls retry.
void catchTerminationSignals();
// The number of the first signal caught, 0 while none arrived (and always
// in a process that does not catch them).
int terminationSignal();
// Ends the process by the signal that was caught, with the signal's default
// action, once the program has finished its own ending (the sensor's
// close-down): whoever started the program sees it ended by that signal, as
// for any other program, so a shell loop around it stops. Output still
// buffered is written first. Returns when no signal was caught.
void endByTerminationSignal();
// A descriptor that becomes readable once a signal was caught, for an event
// loop to watch; -1 before catchTerminationSignals.
int terminationNotifier();

}  // namespace sn::platform
