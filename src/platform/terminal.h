// The supervisor's terminal as its keyboard. The keyboard calls take the
// controlling terminal on first use (non-canonical, no echo, signals kept)
// and give it back at exit; the fatal-signal handlers give it back too.
#ifndef KELDRUNE_PLATFORM_TERMINAL_H_
#define KELDRUNE_PLATFORM_TERMINAL_H_

// Puts back the terminal modes found at first use, if they were changed.
// Async-signal-safe. Later keyboard calls take the terminal again.
void TerminalRelease();

#endif  // KELDRUNE_PLATFORM_TERMINAL_H_
