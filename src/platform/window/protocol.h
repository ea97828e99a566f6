// What keldrune-window, run in the new window, tells the supervisor: one
// SOCK_SEQPACKET message carrying the window's terminal (SCM_RIGHTS) and, as
// its bytes, "NAME=value" texts each ended by a NUL, for those of these
// variables that the window has. They name the window the child runs in, so
// they replace the supervisor's own.
#ifndef KELDRUNE_PLATFORM_WINDOW_PROTOCOL_H_
#define KELDRUNE_PLATFORM_WINDOW_PROTOCOL_H_

#include <cstddef>

const char* const kWindowVariables[] = {"TERM", "TMUX_PANE", "WINDOW"};

// Largest message; a longer one is not the helper's.
const std::size_t kWindowMessageMax = 4096;

#endif  // KELDRUNE_PLATFORM_WINDOW_PROTOCOL_H_
