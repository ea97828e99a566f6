// A window of its own for the child, inside tmux or GNU screen.
//
// The multiplexer starts a small helper (keldrune-window) in a new window in
// the background, under the session title; the helper hands its terminal
// over a unix socket and then holds the window open for as long as the
// socket stays open. The launch still forks the child itself, so the child
// stays in the supervisor's process tree; in the child, the window's
// terminal becomes its controlling terminal and standard streams.
//
// A window is made when the supervisor runs inside tmux ($TMUX) or screen
// ($STY) whose server socket belongs to its effective user, and both its
// standard input and output are terminals. KELDRUNE_WINDOW=0 never makes
// one; KELDRUNE_WINDOW=1 makes one inside a multiplexer whatever the
// standard streams are.
//
// The launch calls WindowOpen before it forks, WindowAttach in the forked
// child, WindowStarted in the parent after the fork; the tree calls
// WindowChildEnded when the child has ended by itself; WindowRelease runs
// whenever the window is to go away: at the end of the run, after the tree,
// and from a fatal signal's handler.
#ifndef KELDRUNE_PLATFORM_WINDOW_WINDOW_H_
#define KELDRUNE_PLATFORM_WINDOW_WINDOW_H_

// Parent, before fork: when a window is wanted, opens one named `title` and
// receives its terminal. Returns true when the child is to run on it. When a
// window was wanted but could not be had, says why in one line on standard
// error and returns false: the child then starts as it would without one.
bool WindowOpen(const char* title);

// True between a successful WindowOpen and WindowStarted.
bool WindowIsOpen();

// Forked child, after setsid: makes the window's terminal the controlling
// terminal and standard input, output and error, and switches the
// environment to the one with the window's TERM, TMUX_PANE and WINDOW.
// Async-signal-safe. Returns 0 or an errno value.
int WindowAttach();

// Parent, after fork: closes its copy of the window's terminal. The window
// itself stays until WindowRelease, which is also run at exit.
void WindowStarted();

// The child ended by itself with `wait_status`: the window stays, with
// what the program wrote in it and one last line that says how it ended
// (WindowEndLine in protocol.h), until WindowRelease. Async-signal-safe.
void WindowChildEnded(int wait_status);

// Lets the window go, whatever runs in it by then: closes it by its
// identity (tmux's window id; screen's number, while the helper still holds
// it) and closes the socket the helper holds it open by, so the helper
// ends. While a window is being opened, it also ends the multiplexer's
// client being waited for and removes the rendezvous directory.
// Async-signal-safe; later calls do nothing.
void WindowRelease();

#endif  // KELDRUNE_PLATFORM_WINDOW_WINDOW_H_
