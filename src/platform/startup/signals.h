// The supervisor's signal handlers, installed at start-up. The signal map,
// what runs where and why it is safe there, is at the top of signals.cc.
#ifndef KELDRUNE_PLATFORM_STARTUP_SIGNALS_H_
#define KELDRUNE_PLATFORM_STARTUP_SIGNALS_H_

// Start-up, before anything else: every handler, and the mask (SIGCHLD
// alone blocked). Until the child has started, every signal whose default
// action ends the process ends the run at once; from then on only those
// that dump core do, and the others are ending signals, noted for the
// watch (run/ending_signals.h).
void InstallSignalHandlers();

#endif  // KELDRUNE_PLATFORM_STARTUP_SIGNALS_H_
