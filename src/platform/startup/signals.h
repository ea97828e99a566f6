// The supervisor's signals: the handlers start-up installs, and the ending
// signals, which from the start of the child on are received where the
// watch waits. The signal map, what runs where and why it is safe there, is
// at the top of signals.cc.
#ifndef KELDRUNE_PLATFORM_STARTUP_SIGNALS_H_
#define KELDRUNE_PLATFORM_STARTUP_SIGNALS_H_

#include <signal.h>

// Start-up, before anything else: every handler, and the mask (SIGCHLD
// alone blocked). Until SignalsChildStarted, every signal whose default
// action ends the process ends the run at once (EndBySignal).
void InstallSignalHandlers();

// The launch, once the tree has named the child: an ending signal that
// does not dump core (Ctrl-C, SIGTERM, a hang-up, ...) is from now on only
// noted by its handler and acted on where the watch waits, which gives the
// tree its grace. Those that dump core (Ctrl-\, a fault) still end the run
// at once. Signals start-up left with a disposition of their own (an
// inherited ignore, the keyboard's SIGIO) are not touched.
void SignalsChildStarted();

// The ending signals that the watch's waits let through (empty until
// SignalsChildStarted). They are held blocked outside those waits only
// where the caller holds them.
const sigset_t& EndingSignals();

// Notes an ending signal that a wait of the watch's took itself
// (sigtimedwait), as its handler notes one it is given.
void NoteEndingSignal(int signal_number);

// How many ending signals have come since SignalsChildStarted (counted up
// to 2: a second one ends the tree at once), and the first of them, or 0.
int EndingRequests();
int FirstEndingSignal();

// Held by a wait of the watch's for as long as it waits: an ending signal
// that comes then is acted on by the wait, and does not give up the output.
struct WatchWaitMark {
  WatchWaitMark();
  ~WatchWaitMark();
  WatchWaitMark(const WatchWaitMark&) = delete;
  WatchWaitMark& operator=(const WatchWaitMark&) = delete;

 private:
  int outer_;  // a wait may hold one inside another's
};

// The end of the run once the watch's work is done (the entry routine has
// returned): a signal noted meanwhile ends the run by that signal; from
// here on every ending signal ends it at once, as before the child. The
// tree is over by now, so nothing is waited for.
void SignalsRunOver();

// Gives the terminal back, kills the tree at once, lets the window go and
// dies by `signal_number`. Async-signal-safe: the fatal handler's end.
[[noreturn]] void EndBySignal(int signal_number);

// Dies by `signal_number`: its default action, the signal unblocked and
// raised. Where that does not end the process (the first process of a PID
// namespace is not ended by a signal it sends itself), exits at once with
// 128 plus the signal's number, as a shell reports a death by the signal.
// Nothing held in the output buffer is written. Async-signal-safe.
[[noreturn]] void DieBySignal(int signal_number);

#endif  // KELDRUNE_PLATFORM_STARTUP_SIGNALS_H_
