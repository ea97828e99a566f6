// The supervisor's terminal as its keyboard: the controlling terminal, taken
// (non-canonical, no echo, signals kept) by the launch before the child is
// started, or else by the first keyboard call, and given back while the job
// is stopped and when the run ends: by the run's end, which the fatal
// handlers run too, and at exit.
#ifndef KELDRUNE_PLATFORM_TERMINAL_TERMINAL_H_
#define KELDRUNE_PLATFORM_TERMINAL_TERMINAL_H_

// Takes the controlling terminal now, when the process is in its foreground:
// keeps the modes it has as the ones to give back, and registers their
// return at exit. The launch calls it before the child exists, so no key
// typed during the watch is echoed or held for a line end, and the modes
// given back are the user's even if the child changes them. A run that only
// prints the usage text never touches the terminal.
// Without a terminal, or in the background, it does nothing; the keyboard
// calls try again. Keeps errno. Async-signal-safe once a first call (or a
// keyboard call) has been made outside a handler: a job continued in the
// foreground takes the terminal again at once.
void TerminalTake();

// Puts back the terminal modes found at first use, if they were changed,
// and tells whether it did. Async-signal-safe. Later keyboard calls take the
// terminal again.
bool TerminalRelease();

#endif  // KELDRUNE_PLATFORM_TERMINAL_TERMINAL_H_
