// Ctrl-C and SIGTERM: the command stops taking work, its child processes
// (Ghostscript and the like, started by plug-ins) are ended so that the
// plug-ins clean up after them, and nothing is committed from then on.
#pragma once

namespace pixocmd {

void installInterruptHandler();
// The signal that asked the command to stop, 0 while none has.
int interruptSignal();
// The exit status for a run that was stopped: 128 + the signal, as shells report it.
int interruptedStatus();

} // namespace pixocmd
