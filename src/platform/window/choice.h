// Which terminal of its own the child gets, and in what order the kinds are
// tried: the user's KELDRUNE_WINDOW, read once per start.
#ifndef KELDRUNE_PLATFORM_WINDOW_CHOICE_H_
#define KELDRUNE_PLATFORM_WINDOW_CHOICE_H_

#include <string>
#include <vector>

enum class WindowKind {
  kMultiplexer,  // a window of the tmux or screen the supervisor runs in
  kConsole,      // a free virtual console
  kDesktop,      // a terminal emulator's window on the desktop
  kDetached,     // a detached session of the user's own tmux server
};

struct WindowChoice {
  bool never = false;   // 0: no terminal of its own, nothing said
  bool forced = false;  // 1: even when standard input or output is redirected
  std::vector<WindowKind> kinds;     // to try, in this order
  std::vector<std::string> unknown;  // words that mean nothing here
};

// KELDRUNE_WINDOW's value (null when unset): words separated by commas or
// blanks. "0" never, "1" forced, a kind's name (multiplexer, console,
// desktop, detached) names the kinds to try in that order, "-NAME" leaves
// a kind out of the usual order. Anything else is kept in `unknown`.
WindowChoice ParseWindowChoice(const char* value);

// The kind's name as KELDRUNE_WINDOW writes it.
const char* WindowKindName(WindowKind kind);

#endif  // KELDRUNE_PLATFORM_WINDOW_CHOICE_H_
