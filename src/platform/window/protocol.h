// What keldrune-window and the supervisor say to each other over their one
// SOCK_SEQPACKET connection.
//
// First the helper, run in the new window, sends one message carrying the
// window's terminal (SCM_RIGHTS) and, as its bytes, "NAME=value" texts each
// ended by a NUL, for those of kWindowVariables that the window has. They
// name the window the child runs in, so they replace the supervisor's own.
// The helper sends it only to a listener of its own user.
//
// Then the supervisor may send notices, each one WindowNotice message. The
// helper keeps the window for as long as the connection stays open; when
// the supervisor closes it (or ends), the helper ends too.
#ifndef KELDRUNE_PLATFORM_WINDOW_PROTOCOL_H_
#define KELDRUNE_PLATFORM_WINDOW_PROTOCOL_H_

#include <cstddef>
#include <cstdint>

// TERM, then the variables that tell a program it runs inside tmux or
// screen, and in which window. TMUX and STY tell a program which
// multiplexer's server it runs in; in a detached tmux session that is the
// session's server, not the one (if any) keldrune runs in.
constexpr const char* kWindowVariables[] = {"TERM", "TMUX", "TMUX_PANE", "STY",
                                            "WINDOW"};

// Largest message; a longer one is not the helper's.
const std::size_t kWindowMessageMax = 4096;

// The program has ended: the helper writes WindowEndLine of the wait
// status in the window, which stays until the connection closes.
const uint32_t kNoticeProgramEnded = 1;

struct WindowNotice {
  uint32_t kind;
  int32_t wait_status;  // as waitpid gave it
};

// The last line a window shows when its program ended by itself:
//   [keldrune: the program exited with status 1]
//   [keldrune: the program was ended by signal 9 (SIGKILL)]
// with "and dumped core" where it did. Starts and ends with a carriage
// return and a line feed, since the program may have left the terminal
// without output processing. Writes at most `size` bytes, a NUL included,
// and returns the length. Async-signal-safe.
std::size_t WindowEndLine(int wait_status, char* line, std::size_t size);

#endif  // KELDRUNE_PLATFORM_WINDOW_PROTOCOL_H_
