// The ending signals: from the child's start on, a signal that would end the
// run and dumps no core (Ctrl-C, SIGTERM, a hang-up, ...) is only noted by
// its handler here and acted on where the watch waits, which gives the tree
// its grace. This is the record of what came, and the mark a wait holds
// while it waits.
#ifndef KELDRUNE_PLATFORM_RUN_ENDING_SIGNALS_H_
#define KELDRUNE_PLATFORM_RUN_ENDING_SIGNALS_H_

#include <signal.h>

// True for a signal whose default action dumps core: a fault, the
// supervisor's own limits, or Ctrl-\, the key that asks to quit now.
bool DumpsCore(int signal_number);

// Start-up, once its handlers are in place: `at_once` is the disposition it
// gave every signal it ends the run at once for. From the child's start on,
// those of them that dump no core and still have it are the ending signals;
// once the watch is over they get it back.
void EndingSignalsFrom(const struct sigaction& at_once);

// The child has started: the ending signals get the handler that only notes
// them. Signals start-up left with a disposition of their own (an inherited
// ignore, a sanitizer's handler) or that were given one since (the
// keyboard's SIGIO) are not touched.
void TakeEndingSignals();

// The watch is over: the ending signals get start-up's disposition back,
// and from here on end the run at once, as before the child.
void GiveBackEndingSignals();

// The ending signals that the watch's waits let through (empty but from
// the child's start to the watch's end). They are held blocked outside
// those waits only where the caller holds them.
const sigset_t& EndingSignals();

// Notes an ending signal that a wait of the watch's took itself
// (sigtimedwait), as its handler notes one it is given.
void NoteEndingSignal(int signal_number);

// How many ending signals have come since the child started (counted up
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

#endif  // KELDRUNE_PLATFORM_RUN_ENDING_SIGNALS_H_
