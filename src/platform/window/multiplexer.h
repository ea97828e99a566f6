// tmux and GNU screen, driven as the programs they are: which one the
// supervisor runs inside, and a new window in the background there.
#ifndef KELDRUNE_PLATFORM_WINDOW_MULTIPLEXER_H_
#define KELDRUNE_PLATFORM_WINDOW_MULTIPLEXER_H_

#include <sys/types.h>

#include <string>
#include <vector>

enum class MultiplexerKind { kTmux, kScreen };

struct Multiplexer {
  MultiplexerKind kind = MultiplexerKind::kTmux;
  const char* name = "tmux";  // the program, as run from PATH
  // tmux: the server's socket, first field of $TMUX. screen: $STY.
  std::string session;
  // The server's socket, whose owner decides whether its windows may be used.
  std::string socket;
};

// Finds the multiplexer the supervisor runs inside, from $TMUX and $STY.
// When both are set (one nested in the other) the inner one is taken: the
// one whose server is met first going up the supervisor's parents.
bool FindMultiplexer(Multiplexer* multiplexer);

// Asks the multiplexer for a new window in the background, named `title`,
// that runs `helper` with `argument`. Waits a few seconds at most. On
// success *window_pid is the pid of the window's process where the
// multiplexer tells it (tmux), else 0. On failure *reason says why, in a
// few words.
bool OpenMultiplexerWindow(const Multiplexer& multiplexer,
                           const std::string& title, const std::string& helper,
                           const std::string& argument, pid_t* window_pid,
                           std::string* reason);

// Makes ready the client that closes the window `identity` at the end of
// the run, whatever runs in it by then: tmux's window id ("@N", which its
// server never gives another window) or screen's window number. A
// multiplexer without a session (socket) is its user's default server.
// OpenMultiplexerWindow does this itself for tmux; screen tells the number
// only to the window's helper. False when the client cannot be made ready
// (not on PATH, too long).
bool PrepareWindowClose(const Multiplexer& multiplexer,
                        const std::string& identity);

// Runs that client once, if one is ready, and waits for it two seconds at
// most. A screen window is closed only while `helper_holds` (the helper
// still holds it open): otherwise its number may already be a new window's.
// Async-signal-safe.
void CloseMultiplexerWindow(bool helper_holds);

// Runs a client of tmux or screen, `argv` from PATH, with standard input
// from /dev/null and its output and errors into *output, for a few seconds
// at most, in `environment` ("NAME=value" pointers ending in null; null for
// the supervisor's own). True when it exited with 0; else *reason says why.
bool RunClient(const std::vector<std::string>& argv, std::string* output,
               std::string* reason, char* const* environment = nullptr);

// How a name is written on tmux's command line so that it arrives as it
// is: tmux expands formats in it and ends a command at a trailing ';'.
std::string TmuxWindowName(const std::string& title);
// A trailing ';' ends a tmux command; this keeps it a plain ';'.
std::string TmuxArgument(const std::string& text);

// The variables that tell a program it runs inside tmux or screen, and in
// which of its windows: those the window's helper sends but TERM
// (kWindowVariables in protocol.h).
std::vector<std::string> MultiplexerVariables();

// The supervisor's environment without MultiplexerVariables: what a client
// of the user's own tmux server, or a terminal emulator, is given.
std::vector<std::string> MultiplexerFreeEnvironment();

#endif  // KELDRUNE_PLATFORM_WINDOW_MULTIPLEXER_H_
