// tmux and GNU screen, driven as the programs they are: which one the
// supervisor runs inside, and a new window in the background there.
#ifndef KELDRUNE_PLATFORM_WINDOW_MULTIPLEXER_H_
#define KELDRUNE_PLATFORM_WINDOW_MULTIPLEXER_H_

#include <sys/types.h>

#include <string>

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

#endif  // KELDRUNE_PLATFORM_WINDOW_MULTIPLEXER_H_
