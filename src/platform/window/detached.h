// A detached session of the user's own tmux server for the child's helper,
// when keldrune runs inside no multiplexer: the default server (so
// $TMUX_TMPDIR counts), started by tmux's client if it does not run yet.
#ifndef KELDRUNE_PLATFORM_WINDOW_DETACHED_H_
#define KELDRUNE_PLATFORM_WINDOW_DETACHED_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct TmuxSession {
  std::string name;       // as tmux keeps it, to attach by
  std::string window_id;  // "@N": its window, whatever runs there by then
  std::string socket;     // the server's, to close the window on
  pid_t pane_pid = 0;
};

// Makes the session, running `helper` with `arguments`, named `title` as far
// as tmux allows: tmux turns '.' and ':' into '_', and a name that a
// session already has gets " (2)", " (3)"... Waits a few seconds at most.
// On failure *reason says why, in a few words.
bool OpenTmuxSession(const std::string& title, const std::string& helper,
                     const std::vector<std::string>& arguments,
                     TmuxSession* session, std::string* reason);

#endif  // KELDRUNE_PLATFORM_WINDOW_DETACHED_H_
