// The hand-over: the supervisor's side of keldrune-window's giving up its
// window's terminal. A listening unix socket in a private directory, then
// the one connection over which the helper sends the terminal and keeps the
// window open.
#ifndef KELDRUNE_PLATFORM_WINDOW_HANDOVER_H_
#define KELDRUNE_PLATFORM_WINDOW_HANDOVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct Handover {
  // Where the helper is told to call: the socket in the private directory.
  std::string path;
  int listener = -1;
};

// Makes the private directory, "keldrune-PID-XXXXXX" with mode 0700, and
// listens in it. It goes in the first of $TMPDIR, $XDG_RUNTIME_DIR and
// /tmp in which no other user can rename or replace it (a directory of
// keldrune's user or root's, written by no one else or sticky), and it is
// made, used and removed through descriptors only, never by its path.
// There first the directories of supervisors that are gone are removed.
// Needs /proc, through which the socket is bound.
bool HandoverOpen(Handover* handover, std::string* reason);

// Waits a few seconds at most for the helper. `window_pid`, when not 0, is
// the helper's pid as the multiplexer gave it: its end is noticed at once,
// and the connecting peer must be that process. The peer must run as the
// supervisor's effective user. On success *connection is the socket the
// helper holds the window open by, *terminal the window's terminal (both
// close-on-exec), *variables the helper's "NAME=value" texts. Where no
// pid is known, `ended_fd`, when not -1, turns readable when the window
// will not come, and ends the wait as the helper's end does.
bool HandoverMeet(Handover* handover, pid_t window_pid, int* connection,
                  int* terminal, std::vector<std::string>* variables,
                  std::string* reason, int ended_fd = -1);

// Closes the listener and removes the socket and its directory.
void HandoverClose(Handover* handover);

// Removes the socket and the directory of the hand-over being made or
// used, if any. Async-signal-safe: a signal that ends the run meanwhile
// removes it through this.
void HandoverRemove();

#endif  // KELDRUNE_PLATFORM_WINDOW_HANDOVER_H_
