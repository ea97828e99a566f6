// A terminal emulator's window on the desktop for the child's helper:
// $KELDRUNE_TERMINAL, else x-terminal-emulator, else xterm, each run as
// Debian's policy has x-terminal-emulator run: EMULATOR -T TITLE -e COMMAND
// ARGUMENTS...
//
// The emulator is no part of the supervisor's tree: it is started in a
// session of its own through a process that ends at once, so it is the
// supervisor's descendant only for that moment, before the tree is made.
// A small watcher forked beside it (its parent) tells the supervisor when
// the emulator could not be run or ended with a failure, so a window that
// cannot come is given up at once rather than waited for, and ends the
// emulator's process group when the window is given up. Where $DISPLAY
// names a display of this machine with no X server, no emulator is run.
#ifndef KELDRUNE_PLATFORM_WINDOW_DESKTOP_H_
#define KELDRUNE_PLATFORM_WINDOW_DESKTOP_H_

#include <string>
#include <vector>

// Whether keldrune runs on a desktop: $WAYLAND_DISPLAY or $DISPLAY set.
bool HaveDesktop();

// The desktop as the user knows it: "display :0" from $DISPLAY, else
// "Wayland display wayland-0".
std::string DesktopName();

struct EmulatorStart {
  std::string name;  // as the user or the lookup named it
  int pidfd = -1;    // the emulator's
  // Turns readable when the window cannot come; the supervisor holds the
  // writing end too, so an emulator that simply ended leaves it quiet.
  int report = -1;
  int report_writer = -1;
  // The watcher's word: the window was had, or is given up (and the
  // emulator's whole process group ended). A supervisor that ends without
  // a word gives it up.
  int word = -1;
};

// Starts the emulator with a window titled `title` that runs `helper`
// with `arguments`. On failure *reason says why, in a few words.
bool StartEmulator(const std::string& title, const std::string& helper,
                   const std::vector<std::string>& arguments,
                   EmulatorStart* start, std::string* reason);

// Why the window cannot come, once start.report is readable; "" otherwise.
std::string EmulatorFailure(const EmulatorStart& start);

// Closes what the start holds; when `give_up`, ends the emulator and its
// process group first.
void EmulatorDone(EmulatorStart* start, bool give_up);

#endif  // KELDRUNE_PLATFORM_WINDOW_DESKTOP_H_
