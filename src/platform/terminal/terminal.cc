// The supervisor's controlling terminal, owned: opened on first use, taken
// (non-canonical, no echo) and given back, and watched for input through
// SIGIO. keyboard.cc makes keys of what is read here.
#include "platform/terminal/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/sys/sys.h"
#include "platform/terminal/input.h"

namespace {

// Read by TerminalRelease, which a signal handler may call: plain flags and
// a record prepared before they are set.
volatile sig_atomic_t g_terminal = -1;  // descriptor of /dev/tty
volatile sig_atomic_t g_saved = 0;      // g_original holds the first modes
volatile sig_atomic_t g_taken = 0;      // our modes are in force
struct termios g_original;

// Input arrival, as SIGIO reports it once the terminal is ours. While
// g_input_signals holds, a key test reads only after a signal said input
// came; and g_last_input_ms tells how long ago the latest byte arrived, so
// an Esc that came during a slice is not held back waiting for a sequence
// that would have come with it.
volatile sig_atomic_t g_input_signals = 0;
volatile sig_atomic_t g_input_pending = 1;
std::atomic<int64_t> g_last_input_ms{-1};  // -1: not known
static_assert(std::atomic<int64_t>::is_always_lock_free,
              "written by a signal handler");

// Set once opening the terminal failed; every later call fails the same way
// without another open.
int g_open_error = 0;
bool g_exit_handler = false;

void ReleaseAtExit() { TerminalRelease(); }

void OnInput(int) {
  sys::ErrnoKeeper keep;
  g_last_input_ms.store(sys::NowMs(), std::memory_order_relaxed);
  g_input_pending = 1;
}

// Asks for SIGIO when input arrives. Without it every key test reads.
void RequestInputSignals(int fd) {
  struct sigaction action = {};
  action.sa_handler = OnInput;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGIO, &action, nullptr) != 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETOWN, getpid()) != 0 ||
      fcntl(fd, F_SETFL, flags | O_ASYNC) != 0)
    return;
  g_input_signals = 1;
}

// Opens the controlling terminal on first use. Standard input may be
// redirected; the person at the terminal is still the one to listen to.
APIRET OpenTerminal() {
  if (g_terminal >= 0) return NO_ERROR;
  if (g_open_error != 0) return static_cast<APIRET>(g_open_error);
  int fd = sys::OpenAt(AT_FDCWD, "/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    g_open_error = errno != 0 ? errno : ENXIO;
    return static_cast<APIRET>(g_open_error);
  }
  g_terminal = fd;
  RequestInputSignals(fd);
  // Here rather than when the modes are taken, so that taking them again
  // after a stop, in a signal handler, calls nothing unsafe.
  if (!g_exit_handler) g_exit_handler = atexit(ReleaseAtExit) == 0;
  return NO_ERROR;
}

// Fails unless the supervisor is in its terminal's foreground process
// group: a background job neither reads the terminal nor changes its modes.
APIRET CheckForeground() {
  pid_t foreground = tcgetpgrp(g_terminal);
  if (foreground < 0) return static_cast<APIRET>(errno);
  if (foreground != getpgrp()) return EIO;
  return NO_ERROR;
}

// Puts the terminal in non-canonical, no-echo mode, unless it already is.
// Signal keys keep working and output is processed as before.
APIRET TakeTerminal() {
  if (g_taken) return NO_ERROR;
  // A signal that gives the terminal back must see either the modes untouched
  // or both the new modes and the flag that says so.
  // Every signal is held, since every deadly one has such a handler.
  sys::SignalsHeld held(sys::AllSignals());
  APIRET rc = NO_ERROR;
  if (!g_saved) {
    if (tcgetattr(g_terminal, &g_original) == 0) {
      g_saved = 1;
    } else {
      rc = static_cast<APIRET>(errno);
    }
  }
  if (rc == NO_ERROR) {
    // Always from the modes first found: after a release the terminal may
    // have been left in any state by whoever had it meanwhile.
    struct termios modes = g_original;
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ECHOCTL);
    modes.c_lflag |= ISIG;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    if (sys::RetryEintr(
            [&] { return tcsetattr(g_terminal, TCSANOW, &modes); }) == 0) {
      g_taken = 1;
      // What was typed while the terminal was not ours raised no signal.
      g_input_pending = 1;
    } else {
      rc = static_cast<APIRET>(errno);
    }
  }
  return rc;
}

}  // namespace

bool TerminalRelease() {
  sys::ErrnoKeeper keep;
  if (!g_taken || g_terminal < 0) return false;
  // A job moved to the background still puts the modes back instead of
  // being stopped for it.
  sys::SignalsHeld held(sys::OneSignal(SIGTTOU));
  sys::RetryEintr([] { return tcsetattr(g_terminal, TCSANOW, &g_original); });
  g_taken = 0;
  return true;
}

void TerminalTake() {
  sys::ErrnoKeeper keep;
  if (OpenTerminal() == NO_ERROR && CheckForeground() == NO_ERROR)
    TakeTerminal();
}

APIRET TerminalMakeReady() {
  APIRET rc = OpenTerminal();
  // Once the modes are ours, the read itself tells a background job: it
  // fails with EIO, since SIGTTIN is ignored. That saves two system calls
  // in every slice of a long watch.
  if (rc == NO_ERROR && g_taken) return NO_ERROR;
  if (rc == NO_ERROR) rc = CheckForeground();
  if (rc == NO_ERROR) rc = TakeTerminal();
  return rc;
}

APIRET TerminalReadAvailable(unsigned char* buffer, std::size_t size,
                             std::size_t* length) {
  // Cleared before reading: input that comes after the read raises it again.
  g_input_pending = 0;
  while (*length < size) {
    ssize_t n = sys::RetryEintr(
        [&] { return read(g_terminal, buffer + *length, size - *length); });
    if (n > 0) {
      *length += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return EIO;  // hung up
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NO_ERROR;
    g_input_pending = 1;  // nothing read, so nothing settled
    return static_cast<APIRET>(errno);
  }
  g_input_pending = 1;  // the buffer is full; the terminal may hold more
  return NO_ERROR;
}

APIRET TerminalReadIfSignalled(unsigned char* buffer, std::size_t size,
                               std::size_t* length) {
  if (g_input_signals && g_taken && !g_input_pending) return NO_ERROR;
  return TerminalReadAvailable(buffer, size, length);
}

int64_t TerminalLastInputMs() {
  if (!g_input_signals) return -1;
  return g_last_input_ms.load(std::memory_order_relaxed);
}

APIRET TerminalWaitUntil(int64_t deadline_ms, bool* ready) {
  pollfd entry = {g_terminal, POLLIN, 0};
  int n = sys::PollUntil(&entry, 1, deadline_ms);
  *ready = n > 0;
  return n < 0 ? static_cast<APIRET>(errno) : NO_ERROR;
}

APIRET TerminalAwaitInput() {
  // Not PollUntil: a signal must end this wait, since a stop and continue
  // may have given the terminal back, and the caller takes it again.
  pollfd entry = {g_terminal, POLLIN, 0};
  int n = poll(&entry, 1, -1);
  if (n < 0) return errno == EINTR ? NO_ERROR : static_cast<APIRET>(errno);
  if (n > 0) g_input_pending = 1;
  return NO_ERROR;
}
