// The child's own virtual console. Everything here goes through the
// supervisor's own terminal (its controlling terminal, a console itself),
// which gives it the right to the console ioctls without any capability.
//
// Choosing a free console and taking it are one step that no other
// keldrune can get between: a console is taken by an exclusive lock
// (flock) on its device, which every keldrune asks for before it writes
// there, held for as long as the run holds the console and given up by
// the kernel when keldrune ends however it ends. A console locked, one
// that a session holds as its controlling terminal (a getty's, openvt's
// program's), or one the user has switched to meanwhile, is passed over
// for the next free one. Neither the console's state after the open (it
// shows every holder alike) nor TIOCEXCL (root opens past it, and it
// would refuse /dev/tty to a program that is not root) could tell.
//
// A record of each console held, "keldrune-console-PID-N" in the first
// private place (private_place.h), outlives a keldrune killed outright;
// the next keldrune that takes a console deallocates what such a one
// left, once nothing holds it and it is not on screen.
#include "platform/window/console.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/vt.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/window/private_place.h"
#include "platform/window/testing.h"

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

const char kRecordPrefix[] = "keldrune-console-";

// The supervisor's own terminal, kept for the release's ioctls, and its
// path, for a descriptor anew (below).
int g_control = -1;
char g_control_path[32];
// The descriptor that holds the console's lock, for as long as the run
// holds the console.
int g_claim = -1;
// The console's record, by a descriptor of its directory and its name,
// removed once the console is deallocated.
int g_record_directory = -1;
char g_record_name[64];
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
    bool gone = result == 0;
    if (gone || errno != EBUSY || OnScreen(number)) {
      __atomic_store_n(&g_to_deallocate, 0, __ATOMIC_SEQ_CST);
      // A console left on screen keeps its record, for a later start to
      // deallocate once the user has left it.
      int directory =
          __atomic_exchange_n(&g_record_directory, -1, __ATOMIC_SEQ_CST);
      if (directory >= 0) {
        if (gone) unlinkat(directory, g_record_name, 0);
        close(directory);
      }
      sys::CloseFd(&g_control);
      return;
    }
    sys::SleepMs(kReleasePauseMs);
  }
}

bool Passed(const std::vector<int>& passed, int number) {
  return std::find(passed.begin(), passed.end(), number) != passed.end();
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
// holds that open (the bitmask of VT_GETSTATE covers consoles 1 to 15),
// and but for those `passed` over. 0 when there is none; -1 with errno
// when the terminal will not tell.
int FreeConsole(int control, const std::vector<int>& passed) {
  vt_stat state = {};
  if (ioctl(control, VT_GETSTATE, &state) != 0) return -1;
  for (int n = 1; n < 16; ++n)
    if (n != state.v_active && (state.v_state & (1U << n)) == 0 &&
        !Passed(passed, n))
      return n;
  int number = 0;
  if (ioctl(control, VT_OPENQRY, &number) != 0) return -1;
  return number > 0 && number != state.v_active && !Passed(passed, number)
             ? number
             : 0;
}

// True unless a process of a session of its own may make the console open
// at `fd` its controlling terminal: a session holds it as its own (a
// getty's, openvt's program's). The probe gives it straight back, which
// hangs up only its own process group, itself, with every signal held,
// and ends without a controlling terminal, so nothing is hung up.
bool HeldBySession(int fd) {
  pid_t pid;
  {
    sys::SignalsHeld held(sys::AllSignals());
    pid = fork();
    if (pid == 0) {
      if (setsid() < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(1);
      _exit(ioctl(fd, TIOCNOTTY) == 0 ? 0 : 2);
    }
  }
  if (pid < 0) return true;
  int status = 0;
  sys::SignalsHeld held(sys::OneSignal(SIGCHLD));
  sys::RetryEintr([&] { return waitpid(pid, &status, 0); });
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Takes console `number`, if it is still free: a descriptor of it that
// holds its lock, or -1 when another keldrune holds the lock, a session
// holds the console or it is on screen now.
int TakeConsole(int control, const char* path, int number) {
  sys::Fd fd(sys::OpenAt(AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
  vt_stat state = {};
  if (ioctl(control, VT_GETSTATE, &state) != 0 || state.v_active == number ||
      HeldBySession(fd.get()))
    return -1;
  return fd.Release();
}

// Records console `number` as this keldrune's in the first private place
// that takes the record: its descriptor and the record's name go to
// g_record_directory and g_record_name.
void Record(int number) {
  for (const std::string& place : PrivatePlaceCandidates()) {
    sys::Fd directory(OpenPrivatePlace(place));
    if (!directory.ok()) continue;
    std::snprintf(g_record_name, sizeof g_record_name, "%s%d-%d", kRecordPrefix,
                  static_cast<int>(getpid()), number);
    sys::Fd record(sys::CreateAt(directory.get(), g_record_name,
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                 0600));
    if (!record.ok()) continue;
    __atomic_store_n(&g_record_directory, directory.Release(),
                     __ATOMIC_SEQ_CST);
    return;
  }
}

// Deallocates the consoles that keldrunes killed outright left, as their
// records in the private places tell: only records of keldrune's own
// user, of a keldrune that is gone, and only a console that nothing holds
// and that is not on screen (the kernel refuses those). A record of the
// console just taken is of a run before this one, and goes.
void SweepLeftovers(int control, int taken) {
  for (const std::string& place : PrivatePlaceCandidates()) {
    sys::Fd directory(OpenPrivatePlace(place));
    if (!directory.ok()) continue;
    alignas(8) char buffer[4096];
    sys::ForEachEntry(
        directory.get(), buffer, sizeof buffer,
        [&](const char* name, unsigned char type) {
          if (type != DT_REG && type != DT_UNKNOWN) return;
          const char* rest = sys::LeftoverOfGoneOwner(name, kRecordPrefix);
          int number = 0;
          struct stat status;
          // Console 0 would ask the kernel to deallocate every one unused.
          if (rest == nullptr || rest[0] != '-' ||
              !sys::ParseNumber(rest + 1, std::strlen(rest + 1), &number) ||
              number < 1 ||
              fstatat(directory.get(), name, &status, AT_SYMLINK_NOFOLLOW) !=
                  0 ||
              !S_ISREG(status.st_mode) || status.st_uid != geteuid())
            return;
          if (number == taken || ioctl(control, VT_DISALLOCATE, number) == 0 ||
              errno != EBUSY)
            unlinkat(directory.get(), name, 0);
        });
  }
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
  if (!control.ok()) {
    *reason = std::string("no console state: ") + strerror(errno);
    return false;
  }
  // The consoles found taken since they were chosen.
  std::vector<int> passed;
  sys::Fd claim;
  int chosen = 0;
  char path[32];
  while (!claim.ok()) {
    chosen = FreeConsole(control.get(), passed);
    if (chosen < 0) {
      *reason = std::string("no console state: ") + strerror(errno);
      return false;
    }
    if (chosen == 0) {
      *reason = "none is free";
      return false;
    }
    std::snprintf(path, sizeof path, "/dev/tty%d", chosen);
    if (WindowTestConsoleChosen != nullptr) WindowTestConsoleChosen(chosen);
    claim.Reset(TakeConsole(control.get(), path, chosen));
    passed.push_back(chosen);
  }
  sys::Fd child(sys::OpenAt(AT_FDCWD, path, O_RDWR | O_NOCTTY));
  sys::Fd console(
      child.ok() ? sys::OpenAt(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_NONBLOCK)
                 : -1);
  if (!console.ok()) {
    *reason = std::string(path) + ": " + strerror(errno);
    return false;
  }
  Record(chosen);
  SweepLeftovers(control.get(), chosen);
  sys::WriteAll(console.get(), kClear);
  std::snprintf(g_path, sizeof g_path, "%s", path);
  std::snprintf(g_control_path, sizeof g_control_path, "/dev/tty%d",
                ConsoleNumberOf(control.get()));
  g_control = control.Release();
  g_number = chosen;
  __atomic_store_n(&g_claim, claim.Release(), __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_console, console.Release(), __ATOMIC_SEQ_CST);
  *terminal = child.Release();
  *number = chosen;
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
  int claim = __atomic_exchange_n(&g_claim, -1, __ATOMIC_SEQ_CST);
  if (fd >= 0) {
    close(fd);
    __atomic_store_n(&g_to_deallocate, g_number, __ATOMIC_SEQ_CST);
  }
  // Its lock goes with it: by now the console is no longer free to
  // choose, or it is deallocated.
  if (claim >= 0) close(claim);
  Deallocate();
}

int ConsoleKeepForRelease(int* keep, int capacity) {
  int fd = __atomic_exchange_n(&g_console, -1, __ATOMIC_SEQ_CST);
  if (fd < 0) return 0;
  close(fd);
  __atomic_store_n(&g_to_deallocate, g_number, __ATOMIC_SEQ_CST);
  int count = 0;
  for (int kept : {g_control, g_claim, g_record_directory})
    if (kept >= 0 && count < capacity) keep[count++] = kept;
  return count;
}

std::string ConsoleKey(int number) {
  std::string n = std::to_string(number);
  if (number <= 12) return "Alt-F" + n;
  if (number <= 24) return "AltGr-F" + std::to_string(number - 12);
  return "chvt " + n;
}
