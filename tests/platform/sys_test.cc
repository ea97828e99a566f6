// The helper layer every platform module stands on: number parsing at its
// edges, the /proc stat reader against command names that look like
// fields, and the terminal and signal sets it reads, the directory reader
// across many buffers, write-all across a pipe's capacity, a wait to a
// deadline that a signal does not cut short, the standard streams on
// /dev/null, and the search of PATH.
#include "platform/sys/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/text.h"

namespace {

TEST(SysNumbers, DigitsOnlyUpToNine) {
  struct Row {
    const char* text;
    bool number;  // ParseNumber accepts it
    int value;
    bool pid;  // ParsePid accepts it
  };
  const Row rows[] = {
      {"1", true, 1, true},
      {"0", true, 0, false},  // a number (screen's first window), no pid
      {"4194304", true, 4194304, true},      // the largest pid_max
      {"999999999", true, 999999999, true},  // nine digits: the most
      {"1234567890", false, 0, false},       // ten could overflow
      {"", false, 0, false},                 // no digits is no number
      {"-1", false, 0, false},               // no sign
      {"+1", false, 0, false},
      {" 1", false, 0, false},      // no blank
      {"12a", false, 0, false},     // digits only, to the end
      {"00000001", true, 1, true},  // leading zeros are digits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int value = -1;
    EXPECT_EQ(sys::ParseNumber(row.text, std::strlen(row.text), &value),
              row.number);
    if (row.number) {
      EXPECT_EQ(value, row.value);
    }
    pid_t pid = -1;
    EXPECT_EQ(sys::ParsePid(row.text, std::strlen(row.text), &pid), row.pid);
    if (row.pid) {
      EXPECT_EQ(pid, row.value);
    }
  }
}

// A command name may hold spaces and parentheses; the reader must find the
// fields after the last ')' all the same.
TEST(SysProcessStat, ReadsFieldsPastAnyCommandName) {
  const char* const names[] = {"plain", "a b", ") (", "x) S 1 2 3", "))"};
  sys::Fd proc(sys::OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(proc.ok());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setpgid(0, 0);
      prctl(PR_SET_NAME, name, 0, 0, 0);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    sys::ProcessStat first = {};
    sys::ProcessStat again = {};
    bool read_first = sys::ReadProcessStat(proc.get(), child, &first);
    bool read_again = sys::ReadProcessStat(proc.get(), child, &again);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(read_first && read_again);
    EXPECT_EQ(first.ppid, getpid());
    EXPECT_EQ(first.group, child);
    EXPECT_EQ(first.session, getsid(0));
    EXPECT_EQ(first.threads, 1);
    EXPECT_NE(first.state, 'Z');
    EXPECT_NE(first.start, 0u);
    EXPECT_EQ(again.start, first.start);  // the same process, so the same
  }
  sys::ProcessStat gone;
  EXPECT_FALSE(sys::ReadProcessStat(proc.get(), 0, &gone));
}

// The controlling terminal as the kernel numbers it, and the signals a
// process ignores and catches: what the ask before a grace decides by.
TEST(SysProcessStat, ReadsTheTerminalAndTheDispositions) {
  sys::Fd proc(sys::OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(proc.ok());
  int master, terminal;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0)
      << std::strerror(errno);
  struct stat status;
  ASSERT_EQ(fstat(terminal, &status), 0);
  for (bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "on the terminal" : "without one");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setsid();
      if (on_terminal && ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(1);
      signal(SIGHUP, SIG_IGN);
      signal(SIGTERM, [](int) {});
      signal(SIGUSR2, [](int) {});
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    sys::ProcessStat stat = {};
    bool read = sys::ReadProcessStat(proc.get(), child, &stat);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(stat.terminal,
              on_terminal ? sys::TerminalNumber(status.st_rdev) : 0u);
    EXPECT_EQ(stat.ignored & (sys::SignalBit(SIGHUP) | sys::SignalBit(SIGTERM)),
              sys::SignalBit(SIGHUP));
    // A sanitizer catches the faults (SIGSEGV, SIGBUS, SIGFPE) for itself.
    const uint32_t set = sys::SignalBit(SIGHUP) | sys::SignalBit(SIGTERM) |
                         sys::SignalBit(SIGUSR1) | sys::SignalBit(SIGUSR2);
    EXPECT_EQ(stat.caught & set,
              sys::SignalBit(SIGTERM) | sys::SignalBit(SIGUSR2));
    EXPECT_EQ(stat.session, child);
  }
  close(terminal);
  close(master);
}

// getdents64 returns as many records as fit: a buffer that holds two long
// names at a time must still yield every entry once.
TEST(SysDirectory, EveryEntryOnceAcrossSmallBuffers) {
  char pattern[] = "/tmp/keldrune-sys-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string directory = pattern;
  std::set<std::string> made;
  for (int i = 0; i < 40; ++i) {
    std::string name = std::to_string(i) + std::string(100, 'n');
    made.insert(name);
    int fd = open((directory + "/" + name).c_str(),
                  O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  sys::Fd fd(sys::OpenAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd.ok());
  alignas(8) char buffer[256];
  std::multiset<std::string> seen;
  int error = sys::ForEachEntry(
      fd.get(), buffer, sizeof buffer,
      [&seen](const char* name, unsigned char type) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
        EXPECT_TRUE(type == DT_REG || type == DT_UNKNOWN);
        seen.insert(name);
      });
  for (const std::string& name : made) unlink((directory + "/" + name).c_str());
  rmdir(directory.c_str());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
  EXPECT_EQ(seen.size(), made.size());
}

// More than a pipe holds goes out in several writes; every byte arrives, in
// order.
TEST(SysWrite, AllOfItAcrossAPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::vector<char> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  std::vector<char> received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
      received.insert(received.end(), chunk, chunk + n);
  });
  bool written = sys::WriteAll(fds[1], data.data(), data.size());
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(received, data);
}

volatile sig_atomic_t g_interruptions = 0;
void CountInterruption(int) { g_interruptions = g_interruptions + 1; }

// A signal that interrupts the wait neither ends it early nor stretches it
// past what the deadline allows.
TEST(SysWait, ASignalDoesNotCutTheWaitShort) {
  struct sigaction action = {};
  action.sa_handler = CountInterruption;  // no SA_RESTART: poll sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  g_interruptions = 0;
  pid_t self = getpid();
  pid_t sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) {
    for (int i = 0; i < 3; ++i) {
      usleep(20000);
      kill(self, SIGUSR1);
    }
    _exit(0);
  }
  const int64_t start = sys::NowMs();
  const int64_t deadline = start + 300;
  int ready = sys::PollUntil(nullptr, 0, deadline);
  const int64_t end = sys::NowMs();
  waitpid(sender, nullptr, 0);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(ready, 0);
  EXPECT_GT(g_interruptions, 0);
  EXPECT_GE(end, deadline);
  EXPECT_LT(end, deadline + 5000);  // generous: a busy machine
}

// /dev/null goes under all three standard streams and stays there across
// exec, also where it is opened onto one of them (a stream the process was
// started without); no other descriptor is left behind.
TEST(SysStreams, NullUnderAllThreeAcrossExec) {
  for (bool stdin_closed : {false, true}) {
    SCOPED_TRACE(stdin_closed ? "standard input closed" : "all three open");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (stdin_closed) close(STDIN_FILENO);
      int others = 0;
      for (int fd = 3; fd < 64; ++fd) others += fcntl(fd, F_GETFD) >= 0;
      if (!sys::NullStandardStreams()) _exit(1);
      int after = 0;
      for (int fd = 0; fd < 64; ++fd) after += fcntl(fd, F_GETFD) >= 0;
      for (int fd = 0; fd <= 2; ++fd) {
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0 ||
            std::strcmp(target, "/dev/null") != 0)
          _exit(2);
        if (fcntl(fd, F_GETFD) != 0) _exit(3);  // close-on-exec
      }
      // The three standard streams, and what else was open before.
      _exit(after == 3 + others ? 0 : 4);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// PATH as execvp reads it: each directory in order, an empty entry the
// current one, no search for a name with a slash, and /bin:/usr/bin when
// PATH is unset. The first place that may be run wins.
TEST(SysPath, PlacesInExecvpsOrder) {
  const char* saved = getenv("PATH");
  std::string kept = saved != nullptr ? saved : "";
  struct Row {
    const char* path;  // null: unset
    const char* name;
    std::vector<std::string> places;
  };
  const Row rows[] = {
      {"/a:/b", "x", {"/a/x", "/b/x"}},
      {":/a:", "x", {"./x", "/a/x", "./x"}},
      {"", "x", {"./x"}},
      {"/a", "d/x", {"d/x"}},
      {nullptr, "x", {"/bin/x", "/usr/bin/x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path != nullptr ? row.path : "(unset)");
    if (row.path != nullptr)
      setenv("PATH", row.path, 1);
    else
      unsetenv("PATH");
    EXPECT_EQ(sys::SearchPlaces(row.name), row.places);
  }

  char pattern[] = "/tmp/keldrune-path-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string directory = pattern;
  for (const char* inner : {"/plain", "/runnable"}) {
    mkdir((directory + inner).c_str(), 0755);
    int fd =
        open((directory + inner + "/x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
             std::strcmp(inner, "/plain") == 0 ? 0644 : 0755);
    if (fd >= 0) close(fd);
  }
  setenv("PATH", (directory + "/plain:" + directory + "/runnable").c_str(), 1);
  std::string found, missing = "none", slashed;
  bool found_x = sys::FindOnPath("x", &found);
  bool found_y = sys::FindOnPath("y", &missing);
  bool found_slashed = sys::FindOnPath("./no/such", &slashed);
  if (saved != nullptr)
    setenv("PATH", kept.c_str(), 1);
  else
    unsetenv("PATH");
  std::string command = "rm -rf '" + directory + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  // Root may run a file without an execute bit only when some bit is set;
  // 0644 has none, so the plain one is passed over by anyone.
  EXPECT_TRUE(found_x);
  EXPECT_EQ(found, directory + "/runnable/x");
  EXPECT_FALSE(found_y);
  EXPECT_EQ(missing, "none");
  EXPECT_TRUE(found_slashed);  // as exec would be asked to run it
  EXPECT_EQ(slashed, "./no/such");
}

}  // namespace
