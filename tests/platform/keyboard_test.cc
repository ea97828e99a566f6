// The keyboard against a real pseudo-terminal. Every keyboard call runs in a
// forked child that owns the terminal: the test process itself never takes a
// terminal, and each child starts with the keyboard untouched.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/os2.h"
#include "platform/terminal/terminal.h"
#include "process_state.h"

namespace {

const int kDeadlineMs = 10000;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Child side: sends a record to the test over the report pipe.
void Send(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(90);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void SendModes(int fd) {
  termios modes;
  if (tcgetattr(STDIN_FILENO, &modes) != 0) _exit(91);
  Send(fd, &modes, sizeof modes);
}

// Child side: waits for a key with KbdPeek as the watch loop does, then
// removes it with KbdCharIn, which must give the same key.
KBDKEYINFO PeekThenRead() {
  KBDKEYINFO peeked = {};
  for (;;) {
    if (KbdPeek(&peeked, 0) != NO_ERROR) _exit(92);
    if (peeked.fbStatus & KBDTRF_FINAL_CHAR_IN) break;
    usleep(2000);
  }
  KBDKEYINFO read = {};
  if (KbdCharIn(&read, IO_WAIT, 0) != NO_ERROR) _exit(93);
  if (read.chChar != peeked.chChar || read.chScan != peeked.chScan ||
      read.fbStatus != peeked.fbStatus)
    _exit(94);
  return read;
}

// Child side: the end of the pipe that the test gives orders through.
int g_orders = -1;

// Child side: waits for the test's order to go on.
void AwaitOrder() {
  char order;
  ssize_t n;
  while ((n = read(g_orders, &order, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) _exit(95);
}

int OpenFdCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

// A child process on its own pseudo-terminal, which is its controlling
// terminal. The destructor kills and reaps it if the test has not.
class TerminalChild {
 public:
  // Runs body in the child; its return value is the child's exit status.
  // exit_normally: end through exit(), so exit handlers run.
  void Start(const std::function<int(int report)>& body,
             bool exit_normally = false) {
    int fds[2], orders[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(orders, O_CLOEXEC), 0);
    fflush(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      close(fds[0]);
      close(orders[1]);
      g_orders = orders[0];
      alarm(30);  // in case the test process is gone
      int status = body(fds[1]);
      if (exit_normally) exit(status);
      _exit(status);
    }
    close(fds[1]);
    close(orders[0]);
    report_ = fds[0];
    orders_ = orders[1];
    ASSERT_GT(pid_, 0) << std::strerror(errno);
    ASSERT_EQ(fcntl(master_, F_SETFD, FD_CLOEXEC), 0);
  }

  ~TerminalChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (master_ >= 0) close(master_);
    if (report_ >= 0) close(report_);
    if (orders_ >= 0) close(orders_);
  }

  // Tells the child to go on from AwaitOrder.
  void Order() { ASSERT_EQ(write(orders_, "o", 1), 1); }

  // Reads what the child's terminal shows until `text` has come.
  bool Shows(const std::string& text) {
    std::string shown;
    long long deadline = NowMs() + kDeadlineMs;
    while (shown.find(text) == std::string::npos) {
      pollfd entry = {master_, POLLIN, 0};
      long long left = deadline - NowMs();
      if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
        return false;
      char buffer[256];
      ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) return false;
      shown.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // Reads one record the child sent; false if none came in time.
  bool Receive(void* data, size_t size) {
    char* p = static_cast<char*>(data);
    long long deadline = NowMs() + kDeadlineMs;
    while (size > 0) {
      pollfd entry = {report_, POLLIN, 0};
      long long left = deadline - NowMs();
      if (left <= 0) return false;
      int n = poll(&entry, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      ssize_t got = read(report_, p, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  KBDKEYINFO ReceiveKey() {
    KBDKEYINFO key = {};
    EXPECT_TRUE(Receive(&key, sizeof key)) << "no key from the child";
    return key;
  }

  termios ReceiveModes() {
    termios modes = {};
    EXPECT_TRUE(Receive(&modes, sizeof modes)) << "no modes from the child";
    return modes;
  }

  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // Waits for the child to end; returns its wait status, or -1 when it had
  // to be killed.
  int Wait() {
    long long deadline = NowMs() + kDeadlineMs;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return status;
      }
      if (done < 0 && errno != EINTR) return -1;
      if (NowMs() > deadline) return -1;  // the destructor kills it
      usleep(5000);
    }
  }

  // Hangs the terminal up, as closing a terminal window does.
  void HangUp() {
    close(master_);
    master_ = -1;
  }

  int master() const { return master_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int report_ = -1;
  int orders_ = -1;
};

void ExpectExitedWith(int status, int code) {
  ASSERT_NE(status, -1) << "the child did not end in time";
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), code);
}

void ExpectSameModes(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(a.c_cc[VMIN], b.c_cc[VMIN]);
  EXPECT_EQ(a.c_cc[VTIME], b.c_cc[VTIME]);
}

TEST(Keyboard, ReadsKeysAndGivesTheTerminalBackAtExit) {
  TerminalChild child;
  child.Start(
      [](int report) {
        SendModes(report);  // as found
        KBDKEYINFO key = {};
        key.fbStatus = 0xFF;
        if (KbdPeek(&key, 0) != NO_ERROR || key.fbStatus != 0) return 10;
        key.fbStatus = 0xFF;
        if (KbdCharIn(&key, IO_NOWAIT, 0) != NO_ERROR || key.fbStatus != 0)
          return 11;
        if (KbdPeek(&key, 1) == NO_ERROR) return 12;
        if (KbdCharIn(&key, IO_WAIT, 1) == NO_ERROR) return 13;
        SendModes(report);  // as taken
        for (int i = 0; i < 3; i++) {
          key = PeekThenRead();
          Send(report, &key, sizeof key);
        }
        // Waiting in KbdCharIn, as the watch loop does after a peek.
        Send(report, "w", 1);
        if (KbdCharIn(&key, IO_WAIT, 0) != NO_ERROR) return 14;
        Send(report, &key, sizeof key);
        return 0;  // through exit(): the exit handler gives the modes back
      },
      true);

  termios original = child.ReceiveModes();
  termios taken = child.ReceiveModes();
  EXPECT_EQ(taken.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(taken.c_lflag & ISIG, 0u);
  EXPECT_EQ(taken.c_oflag, original.c_oflag);
  EXPECT_EQ(taken.c_cc[VMIN], 1);
  EXPECT_EQ(taken.c_cc[VTIME], 0);

  long long before = NowMs();
  child.Type("\x1b");
  KBDKEYINFO key = child.ReceiveKey();
  EXPECT_EQ(key.chChar, 27);
  EXPECT_EQ(key.chScan, 0x01);
  EXPECT_EQ(key.fbStatus, KBDTRF_FINAL_CHAR_IN);
  EXPECT_GE(NowMs() - before, 20);  // it waited for a sequence first

  child.Type("\x1b[A");
  key = child.ReceiveKey();
  EXPECT_EQ(key.chChar, 224);
  EXPECT_EQ(key.chScan, 0x48);
  EXPECT_EQ(key.fbStatus, KBDTRF_FINAL_CHAR_IN | KBDTRF_EXTENDED_CODE);

  child.Type("x");
  key = child.ReceiveKey();
  EXPECT_EQ(key.chChar, 'x');
  EXPECT_EQ(key.fbStatus, KBDTRF_FINAL_CHAR_IN);

  char waiting = 0;
  ASSERT_TRUE(child.Receive(&waiting, 1));
  child.Type("\x1bOP");
  key = child.ReceiveKey();
  EXPECT_EQ(key.chChar, 0);
  EXPECT_EQ(key.chScan, 0x3B);

  ExpectExitedWith(child.Wait(), 0);
  // The master side reads the modes of its slave.
  termios after;
  ASSERT_EQ(tcgetattr(child.master(), &after), 0);
  ExpectSameModes(after, original);
}

TEST(Keyboard, ReleaseRestoresTheFirstModesEveryTime) {
  TerminalChild child;
  child.Start([](int report) {
    SendModes(report);
    KBDKEYINFO key;
    if (KbdPeek(&key, 0) != NO_ERROR) return 10;
    TerminalRelease();
    SendModes(report);  // given back
    // Someone else leaves the terminal raw while it is ours no longer.
    termios raw;
    if (tcgetattr(STDIN_FILENO, &raw) != 0) return 12;
    cfmakeraw(&raw);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return 13;
    if (KbdPeek(&key, 0) != NO_ERROR) return 14;
    SendModes(report);  // taken again
    TerminalRelease();
    TerminalRelease();  // a second release changes nothing
    SendModes(report);
    return 0;
  });
  termios original = child.ReceiveModes();
  termios released = child.ReceiveModes();
  termios retaken = child.ReceiveModes();
  termios released_again = child.ReceiveModes();
  ExpectExitedWith(child.Wait(), 0);
  ExpectSameModes(released, original);
  EXPECT_EQ(retaken.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(retaken.c_lflag & ISIG, 0u);
  EXPECT_EQ(retaken.c_oflag, original.c_oflag);  // not the raw modes'
  ExpectSameModes(released_again, original);
}

// Between key tests the keyboard reads only when the terminal has signalled
// input. Keys typed while the terminal was given back (as during Ctrl-Z)
// arrive in canonical mode and signal nothing; they must still be found once
// the terminal is taken again.
TEST(Keyboard, KeysTypedWhileGivenBackAreFound) {
  TerminalChild child;
  child.Start([](int report) {
    KBDKEYINFO key;
    for (int i = 0; i < 3; i++) {  // idle key tests, as in the watch
      if (KbdPeek(&key, 0) != NO_ERROR || key.fbStatus != 0) return 10;
    }
    TerminalRelease();
    Send(report, "r", 1);
    AwaitOrder();  // the key comes in while the terminal is not ours
    key = PeekThenRead();
    Send(report, &key, sizeof key);
    return 0;
  });
  char released = 0;
  ASSERT_TRUE(child.Receive(&released, 1));
  child.Type("q");
  // Given back, the terminal echoes: once the key shows, it is there.
  ASSERT_TRUE(child.Shows("q"));
  child.Order();
  KBDKEYINFO key = child.ReceiveKey();
  EXPECT_EQ(key.chChar, 'q');
  ExpectExitedWith(child.Wait(), 0);
}

TEST(Keyboard, HangUpEndsTheWaitAndReleaseKeepsErrno) {
  TerminalChild child;
  child.Start([](int report) {
    KBDKEYINFO key;
    if (KbdPeek(&key, 0) != NO_ERROR) return 10;
    signal(SIGHUP, SIG_IGN);  // the hang-up must end the wait, not us
    Send(report, "w", 1);
    if (KbdCharIn(&key, IO_WAIT, 0) == NO_ERROR) return 11;
    // Giving a hung-up terminal back fails, and a signal handler's caller
    // must not see that in errno.
    errno = EDOM;
    TerminalRelease();
    return errno == EDOM ? 0 : 12;
  });
  char waiting = 0;
  ASSERT_TRUE(child.Receive(&waiting, 1));
  // In the wait once it sleeps; it must end either way.
  ASSERT_TRUE(AwaitSleeping(child.pid(), kDeadlineMs));
  child.HangUp();
  ExpectExitedWith(child.Wait(), 0);
}

// A child without a controlling terminal: both calls fail, at once, and a
// long run of them costs no descriptors.
TEST(Keyboard, NoTerminalFails) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    if (setsid() < 0) _exit(10);
    int fds_before = OpenFdCount();
    for (int i = 0; i < 10000; i++) {
      KBDKEYINFO key;
      if (KbdPeek(&key, 0) == NO_ERROR) _exit(11);
      if (KbdCharIn(&key, IO_WAIT, 0) == NO_ERROR) _exit(12);
    }
    _exit(OpenFdCount() == fds_before ? 0 : 13);
  }
  int status = -1;
  long long deadline = NowMs() + kDeadlineMs;
  pid_t done;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && NowMs() < deadline)
    usleep(5000);
  if (done == 0) {  // still running: end it
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    status = -1;
  }
  ExpectExitedWith(status, 0);
}

// A background job: the calls fail without reading or changing the modes,
// and so without being stopped for it. The job keeps the default SIGTTIN and
// SIGTTOU actions, so a read or a change of modes would stop it.
TEST(Keyboard, BackgroundJobLeavesTheTerminalAlone) {
  TerminalChild child;
  child.Start([](int report) {
    SendModes(report);
    pid_t job = fork();
    if (job < 0) return 10;
    if (job == 0) {
      setpgid(0, 0);
      alarm(20);
      KBDKEYINFO key;
      if (KbdPeek(&key, 0) == NO_ERROR) _exit(11);
      if (KbdCharIn(&key, IO_WAIT, 0) == NO_ERROR) _exit(12);
      if (KbdCharIn(&key, IO_NOWAIT, 0) == NO_ERROR) _exit(13);
      _exit(0);
    }
    setpgid(job, job);
    int status = 0;
    pid_t done;
    while ((done = waitpid(job, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (done != job) return 14;
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      waitpid(job, nullptr, 0);
      return 15;
    }
    SendModes(report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 16;
  });
  child.Type("x");  // something a read would find
  termios original = child.ReceiveModes();
  termios after = child.ReceiveModes();
  ExpectExitedWith(child.Wait(), 0);
  ExpectSameModes(after, original);
}

}  // namespace
