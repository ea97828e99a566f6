// The keyboard on Linux: the supervisor's controlling terminal, in
// non-canonical mode while the keyboard calls use it, with the bytes it sends
// turned into key records by DecodeKey.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/os2.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/terminal.h"

namespace {

// How long the rest of an escape sequence may take to follow its Esc before
// the bytes so far are taken as they are.
const int kSequenceWaitMs = 40;

// Read by TerminalRelease, which a signal handler may call: plain flags and
// a record prepared before they are set.
volatile sig_atomic_t g_terminal = -1;  // descriptor of /dev/tty
volatile sig_atomic_t g_saved = 0;      // g_original holds the first modes
volatile sig_atomic_t g_taken = 0;      // our modes are in force
struct termios g_original;

// Input arrival, as SIGIO reports it once the terminal is ours. While
// g_input_signals holds, a key test reads only after a signal said input
// came, so a slice of the watch costs no system call; and g_last_input_ms
// tells how long ago the latest byte arrived, so an Esc that came during a
// slice is not held back waiting for a sequence that would have come with
// it.
volatile sig_atomic_t g_input_signals = 0;
volatile sig_atomic_t g_input_pending = 1;
std::atomic<long long> g_last_input_ms{-1};  // -1: not known
static_assert(std::atomic<long long>::is_always_lock_free,
              "written by a signal handler");

// Set once opening the terminal failed; every later call fails the same way
// without another open.
int g_open_error = 0;
bool g_exit_handler = false;

// Bytes read from the terminal and not yet made into keys.
unsigned char g_bytes[64];
size_t g_byte_count = 0;

// A key KbdPeek decoded and KbdCharIn has not yet removed.
bool g_have_key = false;
KBDKEYINFO g_key;

// Milliseconds on the monotonic clock; the time stamp wraps, as a ULONG of
// milliseconds does.
ULONG NowMs() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<ULONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void ReleaseAtExit() { TerminalRelease(); }

long long MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void OnInput(int) {
  int saved_errno = errno;
  g_last_input_ms.store(MonotonicMs(), std::memory_order_relaxed);
  g_input_pending = 1;
  errno = saved_errno;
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
  int fd;
  do {
    fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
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
  sigset_t block;
  sigset_t old;
  sigfillset(&block);
  sigprocmask(SIG_BLOCK, &block, &old);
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
    int result;
    while ((result = tcsetattr(g_terminal, TCSANOW, &modes)) != 0 &&
           errno == EINTR) {
    }
    if (result == 0) {
      g_taken = 1;
      // What was typed while the terminal was not ours raised no signal.
      g_input_pending = 1;
    } else {
      rc = static_cast<APIRET>(errno);
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

// Everything a keyboard call needs before it reads.
APIRET Prepare(HKBD keyboard) {
  if (keyboard != 0) return EINVAL;
  APIRET rc = OpenTerminal();
  // Once the modes are ours, the read itself tells a background job: it
  // fails with EIO, since SIGTTIN is ignored. That saves two system calls
  // in every slice of a long watch.
  if (rc == NO_ERROR && g_taken) return NO_ERROR;
  if (rc == NO_ERROR) rc = CheckForeground();
  if (rc == NO_ERROR) rc = TakeTerminal();
  return rc;
}

// Reads what the terminal has without waiting. Returns 0, or an error when
// the terminal hung up or turned the read down.
APIRET ReadAvailable() {
  // Cleared before reading: input that comes after the read raises it again.
  g_input_pending = 0;
  while (g_byte_count < sizeof g_bytes) {
    ssize_t n =
        read(g_terminal, g_bytes + g_byte_count, sizeof g_bytes - g_byte_count);
    if (n > 0) {
      g_byte_count += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return EIO;  // hung up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NO_ERROR;
    g_input_pending = 1;  // nothing read, so nothing settled
    return static_cast<APIRET>(errno);
  }
  g_input_pending = 1;  // the buffer is full; the terminal may hold more
  return NO_ERROR;
}

// Reads only when input may have come since the last read.
APIRET ReadIfSignalled() {
  if (g_input_signals && g_taken && !g_input_pending) return NO_ERROR;
  return ReadAvailable();
}

// How long to wait still for the rest of an escape sequence: the wait runs
// from the arrival of the latest byte, when the input signals tell it.
int SequenceWaitLeft() {
  long long last = g_last_input_ms.load(std::memory_order_relaxed);
  if (!g_input_signals || last < 0) return kSequenceWaitMs;
  long long since = MonotonicMs() - last;
  if (since >= kSequenceWaitMs) return 0;
  return since < 0 ? kSequenceWaitMs
                   : static_cast<int>(kSequenceWaitMs - since);
}

// Waits up to timeout_ms (-1: without end) for the terminal to have input.
// Returns 0 when it may, EINTR when a signal came first.
APIRET WaitForInput(int timeout_ms, bool* ready) {
  pollfd entry = {};
  entry.fd = g_terminal;
  entry.events = POLLIN;
  int n = poll(&entry, 1, timeout_ms);
  if (n < 0) {
    *ready = false;
    return static_cast<APIRET>(errno);
  }
  *ready = n > 0;
  return NO_ERROR;
}

void Consume(size_t count) {
  std::memmove(g_bytes, g_bytes + count, g_byte_count - count);
  g_byte_count -= count;
}

// Makes keys of the bytes read so far until one comes out, giving a
// sequence that stops short a moment to be completed.
APIRET DecodeBuffered() {
  bool final = false;
  while (!g_have_key && g_byte_count > 0) {
    KBDKEYINFO key;
    bool has_key = false;
    size_t taken =
        DecodeKey(g_bytes, g_byte_count,
                  final || g_byte_count == sizeof g_bytes, &key, &has_key);
    if (taken == 0) {
      size_t before = g_byte_count;
      APIRET rc = ReadIfSignalled();
      if (rc != NO_ERROR) return rc;
      if (g_byte_count != before) continue;
      int left = SequenceWaitLeft();
      bool ready = false;
      if (left > 0) {
        do {
          rc = WaitForInput(left, &ready);
        } while (rc == EINTR);
        if (rc != NO_ERROR) return rc;
      }
      if (ready) {
        rc = ReadAvailable();
        if (rc != NO_ERROR) return rc;
      }
      final = g_byte_count == before;
      continue;
    }
    final = false;
    Consume(taken);
    if (has_key) {
      key.time = NowMs();
      g_key = key;
      g_have_key = true;
    }
  }
  return NO_ERROR;
}

// Looks for a key without waiting; *key gets it, or a record with no
// status bits when there is none.
APIRET Poll(KBDKEYINFO* key) {
  APIRET rc = NO_ERROR;
  if (!g_have_key) {
    rc = ReadIfSignalled();
    if (rc == NO_ERROR) rc = DecodeBuffered();
  }
  *key = g_have_key ? g_key : KBDKEYINFO{};
  return rc;
}

}  // namespace

bool TerminalRelease() {
  int saved_errno = errno;
  bool released = false;
  if (g_taken && g_terminal >= 0) {
    // A job moved to the background still puts the modes back instead of
    // being stopped for it.
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    while (tcsetattr(g_terminal, TCSANOW, &g_original) != 0 && errno == EINTR) {
    }
    g_taken = 0;
    released = true;
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  errno = saved_errno;
  return released;
}

void TerminalTake() {
  int saved_errno = errno;
  if (OpenTerminal() == NO_ERROR && CheckForeground() == NO_ERROR)
    TakeTerminal();
  errno = saved_errno;
}

APIRET KbdPeek(KBDKEYINFO* key, HKBD keyboard) {
  *key = KBDKEYINFO{};
  APIRET rc = Prepare(keyboard);
  if (rc != NO_ERROR) return rc;
  return Poll(key);
}

APIRET KbdCharIn(KBDKEYINFO* key, USHORT wait, HKBD keyboard) {
  *key = KBDKEYINFO{};
  if (wait != IO_WAIT && wait != IO_NOWAIT) return EINVAL;
  for (;;) {
    // Again on every round: a stop and continue may have given the terminal
    // back, or left the job in the background.
    APIRET rc = Prepare(keyboard);
    if (rc == NO_ERROR) rc = Poll(key);
    if (rc != NO_ERROR) return rc;
    if (g_have_key) {
      g_have_key = false;
      return NO_ERROR;
    }
    if (wait == IO_NOWAIT) return NO_ERROR;
    bool ready = false;
    rc = WaitForInput(-1, &ready);
    if (rc != NO_ERROR && rc != EINTR) return rc;
    if (ready) g_input_pending = 1;
  }
}
