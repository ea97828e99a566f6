// Linux virtual consoles for the tests, as root: a free one the test opens
// and deallocates itself, keys put into one, and what one shows.
#ifndef KELDRUNE_TESTS_END_TO_END_CONSOLES_H_
#define KELDRUNE_TESTS_END_TO_END_CONSOLES_H_

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "end_to_end/files.h"

// Why keys cannot be put into a terminal with TIOCSTI here, or "".
inline std::string PutKeys(int fd, const std::string& keys) {
  for (char c : keys)
    if (ioctl(fd, TIOCSTI, &c) != 0)
      return std::string("TIOCSTI: ") + strerror(errno) +
             " (see /proc/sys/dev/tty/legacy_tiocsti)";
  return "";
}

inline bool Allocated(int console) {
  return access(("/sys/class/vc/vcs" + std::to_string(console)).c_str(),
                F_OK) == 0;
}

// What a console's screen holds, row after row as /dev/vcsN gives it, so
// that a line the console wrapped reads on unbroken.
inline std::string ScreenOf(int console) {
  return ReadFile("/dev/vcs" + std::to_string(console));
}

// A free virtual console that the test opens itself and deallocates at the
// end. The consoles are the machine's, and two tests asking for "the first
// free one" at once would get the same: one test at a time holds them,
// with as many as it opens.
class Console {
 public:
  // Null when no console can be had; *why says why.
  static std::unique_ptr<Console> Open(std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root to open a free virtual console";
      return nullptr;
    }
    std::unique_ptr<Console> console(new Console);
    if (Holders()++ == 0) {
      LockFd() = open("/tmp/keldrune-test-consoles.lock",
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (LockFd() < 0 || flock(LockFd(), LOCK_EX) != 0) {
        *why = "needs the lock that keeps the consoles to one test at a time";
        return nullptr;
      }
    }
    console->number_ = NextFree();
    if (console->number_ <= 0) {
      *why = "needs a free virtual console (/dev/tty0 and VT_GETSTATE)";
      return nullptr;
    }
    std::string path = "/dev/tty" + std::to_string(console->number_);
    console->fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console->fd_ < 0) {
      *why = "needs to open " + path + ": " + strerror(errno);
      return nullptr;
    }
    return console;
  }

  ~Console() {
    if (fd_ >= 0) close(fd_);
    Deallocate(number_);
    // The lock goes with the last.
    if (--Holders() == 0 && LockFd() >= 0) {
      close(LockFd());
      LockFd() = -1;
    }
  }

  // The first console that nobody holds and that is not on screen, as the
  // program takes one (VT_OPENQRY alone may give the one on screen); 0 if
  // none.
  static int NextFree() {
    int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty0 < 0) return 0;
    vt_stat state = {};
    int number = 0;
    if (ioctl(tty0, VT_GETSTATE, &state) == 0) {
      for (int n = 1; n < 16 && number == 0; ++n)
        if (n != state.v_active && (state.v_state & (1U << n)) == 0) number = n;
    }
    close(tty0);
    return number;
  }

  static int Active() {
    int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    vt_stat state = {};
    if (tty0 >= 0) ioctl(tty0, VT_GETSTATE, &state);
    if (tty0 >= 0) close(tty0);
    return state.v_active;
  }

  // Only a console that this test opened. The kernel lets go of a console
  // a moment after its last close, so a busy one is asked again.
  static void Deallocate(int number) {
    int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty0 < 0) return;
    for (int i = 0; number > 0 && i < 200; ++i) {
      if (ioctl(tty0, VT_DISALLOCATE, number) == 0 || errno != EBUSY) break;
      usleep(10000);
    }
    close(tty0);
  }

  int number() const { return number_; }
  int fd() const { return fd_; }
  std::string path() const { return "/dev/tty" + std::to_string(number_); }

 private:
  Console() = default;
  static int& Holders() {
    static int holders = 0;
    return holders;
  }
  static int& LockFd() {
    static int fd = -1;
    return fd;
  }
  int number_ = 0;
  int fd_ = -1;
};

#endif  // KELDRUNE_TESTS_END_TO_END_CONSOLES_H_
