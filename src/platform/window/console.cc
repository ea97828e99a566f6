// The child's own virtual console. Everything here goes through the
// supervisor's own terminal (its controlling terminal, a console itself),
// which gives it the right to the console ioctls without any capability.
#include "platform/window/console.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/vt.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sys/sys.h"

namespace {

const unsigned kConsoleMajor = 4;  // /dev/tty1 to /dev/tty63
const unsigned kLastConsole = 63;
// How long the release waits, a second at most, for the kernel to let go
// of the console: the last close frees it a moment later (longer on a busy
// machine), and a switch away takes its time.
const int kReleaseTries = 500;
const int kReleasePauseMs = 2;
// Resets the console to its first state and clears it: a console that was
// used before keeps what was last on it.
const char kClear[] = "\033c";

// The supervisor's own terminal, kept for the release's ioctls, and its
// path, for a descriptor anew (below).
int g_control = -1;
char g_control_path[32];
// The supervisor's own descriptor of the program's console, for the last
// line and for its release. Taken atomically: the release may run in a
// signal handler. It never blocks: the line is written where the watch
// waits and in the tree's kill, with signals held, and a console whose
// output the user stopped (Scroll Lock, Ctrl-S) would hold the supervisor
// there for good. It is an open of its own, so the child's descriptor stays
// a blocking one.
int g_console = -1;
int g_number = 0;
// Its path, made while opening it, for a descriptor anew (below).
char g_path[32];
// The console still to deallocate: the kernel refuses while the program's
// tree holds it, so a release that comes before the tree's end leaves it
// to the next, such as the window's exit hook, which runs after the
// tree's.
int g_to_deallocate = 0;

// True when console `number` is the one on screen.
bool OnScreen(int number) {
  vt_stat state = {};
  return ioctl(g_control, VT_GETSTATE, &state) == 0 && state.v_active == number;
}

// Opens the supervisor's own console anew in place of g_control, once a
// hang-up has taken that descriptor with it: its session's leader ended
// (the supervisor itself, killed outright, in the guard's release), or its
// user logged out. A new open of a console is not hung up. True when the
// new descriptor is there.
bool ReopenControl() {
  int fresh = sys::OpenAt(AT_FDCWD, g_control_path, O_RDWR | O_NOCTTY);
  if (fresh < 0) return false;
  sys::CloseFd(&g_control);
  g_control = fresh;
  return true;
}

// Deallocates g_to_deallocate once nothing holds it, waiting a little for
// the kernel to let go of it. The console on screen cannot be
// deallocated, and keldrune never switches consoles: a user who is watching
// the program's console keeps it, with what was last on it, and leaves it
// when they choose. Async-signal-safe.
void Deallocate() {
  int number = __atomic_load_n(&g_to_deallocate, __ATOMIC_SEQ_CST);
  if (number <= 0) return;
  bool reopened = false;
  for (int i = 0; i < kReleaseTries; ++i) {
    int result = ioctl(g_control, VT_DISALLOCATE, number);
    if (result != 0 && errno == EIO && !reopened) {
      reopened = true;
      if (ReopenControl()) continue;
    }
    if (result == 0 || errno != EBUSY || OnScreen(number)) {
      __atomic_store_n(&g_to_deallocate, 0, __ATOMIC_SEQ_CST);
      sys::CloseFd(&g_control);
      return;
    }
    sys::SleepMs(kReleasePauseMs);
  }
}

// The number of the virtual console that `fd` is open on, or 0 when it is
// no virtual console.
int ConsoleNumberOf(int fd) {
  unsigned device = 0;
  if (ioctl(fd, TIOCGDEV, &device) != 0) return 0;
  unsigned number = minor(device);
  if (major(device) != kConsoleMajor || number < 1 || number > kLastConsole)
    return 0;
  return static_cast<int>(number);
}

// The first console that nobody holds and that is not on screen, as
// VT_OPENQRY answers but for the one on screen, which it gives when nobody
// holds that open (the bitmask of VT_GETSTATE covers consoles 1 to 15).
// 0 when there is none; -1 with errno when the terminal will not tell.
int FreeConsole(int control) {
  vt_stat state = {};
  if (ioctl(control, VT_GETSTATE, &state) != 0) return -1;
  for (int n = 1; n < 16; ++n)
    if (n != state.v_active && (state.v_state & (1U << n)) == 0) return n;
  int number = 0;
  if (ioctl(control, VT_OPENQRY, &number) != 0) return -1;
  return number > 0 && number != state.v_active ? number : 0;
}

}  // namespace

int OwnConsole() {
  sys::Fd tty(sys::OpenAt(AT_FDCWD, "/dev/tty", O_RDWR | O_NOCTTY));
  return tty.ok() ? ConsoleNumberOf(tty.get()) : 0;
}

bool ConsoleOpen(int* terminal, int* number, std::string* reason) {
  ConsoleRelease();  // a console of an earlier start in this process
  __atomic_store_n(&g_to_deallocate, 0, __ATOMIC_SEQ_CST);
  sys::CloseFd(&g_control);
  sys::Fd control(sys::OpenAt(AT_FDCWD, "/dev/tty", O_RDWR | O_NOCTTY));
  int free_console = control.ok() ? FreeConsole(control.get()) : -1;
  if (free_console < 0) {
    *reason = std::string("no console state: ") + strerror(errno);
    return false;
  }
  if (free_console <= 0) {
    *reason = "none is free";
    return false;
  }
  std::string path = "/dev/tty" + std::to_string(free_console);
  sys::Fd child(sys::OpenAt(AT_FDCWD, path.c_str(), O_RDWR | O_NOCTTY));
  sys::Fd console(child.ok() ? sys::OpenAt(AT_FDCWD, path.c_str(),
                                           O_WRONLY | O_NOCTTY | O_NONBLOCK)
                             : -1);
  if (!console.ok()) {
    *reason = path + ": " + strerror(errno);
    return false;
  }
  sys::WriteAll(console.get(), kClear);
  std::snprintf(g_path, sizeof g_path, "%s", path.c_str());
  std::snprintf(g_control_path, sizeof g_control_path, "/dev/tty%d",
                ConsoleNumberOf(control.get()));
  g_control = control.Release();
  g_number = free_console;
  __atomic_store_n(&g_console, console.Release(), __ATOMIC_SEQ_CST);
  *terminal = child.Release();
  *number = free_console;
  return true;
}

void ConsoleWrite(const char* text, std::size_t size) {
  int fd = __atomic_load_n(&g_console, __ATOMIC_SEQ_CST);
  if (fd < 0) return;
  sys::ErrnoKeeper keep;
  if (sys::WriteAll(fd, text, size) || errno != EIO) return;
  // The program led the console's session, and a console is hung up when
  // its session's leader ends, every descriptor of it with it: a new one
  // writes again.
  int fresh = sys::OpenAt(AT_FDCWD, g_path, O_WRONLY | O_NOCTTY | O_NONBLOCK);
  if (fresh < 0) return;
  if (!__atomic_compare_exchange_n(&g_console, &fd, fresh, false,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    close(fresh);  // released meanwhile
    return;
  }
  close(fd);
  sys::WriteAll(fresh, text, size);
}

void ConsoleRelease() {
  sys::ErrnoKeeper keep;
  int fd = __atomic_exchange_n(&g_console, -1, __ATOMIC_SEQ_CST);
  if (fd >= 0) {
    close(fd);
    __atomic_store_n(&g_to_deallocate, g_number, __ATOMIC_SEQ_CST);
  }
  Deallocate();
}

int ConsoleKeepForRelease() {
  int fd = __atomic_exchange_n(&g_console, -1, __ATOMIC_SEQ_CST);
  if (fd < 0) return -1;
  close(fd);
  __atomic_store_n(&g_to_deallocate, g_number, __ATOMIC_SEQ_CST);
  return g_control;
}

std::string ConsoleKey(int number) {
  std::string n = std::to_string(number);
  if (number <= 12) return "Alt-F" + n;
  if (number <= 24) return "AltGr-F" + std::to_string(number - 12);
  return "chvt " + n;
}
