// A terminal of its own for the child: a window of the tmux or GNU screen
// the supervisor runs inside, a free virtual console, a terminal
// emulator's window on the desktop, or a detached session of the user's
// own tmux, in the order KELDRUNE_WINDOW gives (see window/choice.h), the
// first that can be had winning.
//
// Outside the virtual console, a small helper (keldrune-window) runs in the
// new window; it hands its terminal over a unix socket and then holds the
// window open for as long as the socket stays open. The supervisor opens a
// virtual console itself. The launch still forks the child itself, so the
// child stays in the supervisor's process tree; in the child, the window's
// terminal becomes its controlling terminal and standard streams.
//
// A terminal of its own is made when both the supervisor's standard input
// and output are terminals; KELDRUNE_WINDOW=0 never makes one, and 1 makes
// one whatever the standard streams are.
//
// The launch calls WindowOpen before it forks, WindowAttach in the forked
// child, WindowStarted in the parent after the fork; the watch's wait
// calls WindowAnnounce each time it begins; the run's end calls
// WindowChildEnded once the tree has reaped the child; WindowRelease runs
// whenever the window is to go away: at the end of the run, after the tree, and
// from a fatal signal's handler.
#ifndef KELDRUNE_PLATFORM_WINDOW_WINDOW_H_
#define KELDRUNE_PLATFORM_WINDOW_WINDOW_H_

#include <sys/types.h>

// Parent, before fork: when a window is wanted, opens one named `title` and
// receives its terminal. Returns true when the child is to run on it. When a
// window was wanted but none could be had, says why in one line on standard
// error and returns false: the child then starts as it would without one.
bool WindowOpen(const char* title);

// True between a successful WindowOpen and WindowStarted.
bool WindowIsOpen();

// Between a successful WindowOpen and WindowStarted: the device number of
// the window's terminal, which becomes the child's controlling terminal;
// 0 when there is none.
dev_t WindowTerminal();

// Forked child, after setsid: makes the window's terminal the controlling
// terminal and standard input, output and error, and switches the
// environment to the one with the window's TERM, TMUX_PANE and WINDOW.
// Async-signal-safe. Returns 0 or an errno value.
int WindowAttach();

// Parent, after fork: closes its copy of the window's terminal. The window
// itself stays until WindowRelease, which is also run at exit.
void WindowStarted();

// Where the watch begins to wait: the first time, says in one line on
// standard error where the program runs, when that is a terminal the user
// must go and look for (a virtual console, a desktop window, a detached
// tmux session). Never once the window has been let go, so a run that
// ends before the watch first waits (an allowance under one slice) names
// no terminal that is gone before the user could look. Later calls do
// nothing.
void WindowAnnounce();

// The child has ended, with `wait_status`: the window stays, with
// what the program wrote in it and one last line that says how it ended
// (WindowEndLine in protocol.h), until WindowRelease. Async-signal-safe.
void WindowChildEnded(int wait_status);

// In the guard (guard/guard.h), a process forked from the supervisor once
// the window is open, which lets the window go if the supervisor dies
// without doing so: gives up here what the guard must not hold (its copy of
// the window's terminal; the supervisor's own descriptor of a virtual
// console, which would keep the console from being deallocated) and puts
// into `keep` the descriptors that WindowRelease needs here later (the
// connection the helper holds the window open by; for a virtual console the
// supervisor's own terminal, through which it is deallocated, its lock and
// its record's directory), at most `capacity`.
// Returns how many.
int WindowGuardDescriptors(int* keep, int capacity);

// Lets the window go, whatever runs in it by then: closes it by its
// identity (tmux's window id; screen's number, while the helper still holds
// it) and closes the socket the helper holds it open by, so the helper
// ends; deallocates a virtual console. While a window is being opened, it
// also ends the multiplexer's client or the emulator being waited for and
// removes the hand-over's directory. Async-signal-safe; later calls do
// nothing.
void WindowRelease();

#endif  // KELDRUNE_PLATFORM_WINDOW_WINDOW_H_
