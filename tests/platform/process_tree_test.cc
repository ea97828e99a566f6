// The process tree with real processes, on both mechanisms. The tests do
// not go through DosStartSession: a forked stand-in for the supervisor
// drives the tree calls itself and takes commands over a pipe, so the
// subreaper and the cgroup belong to it, never to the test.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/os2.h"
#include "platform/run/end.h"
#include "platform/sys/sys.h"
#include "platform/tree/cgroup_paths.h"
#include "platform/tree/testing.h"
#include "platform/tree/tree.h"
#include "private_cgroup.h"

namespace {

const long kDeadlineMs = 10000;

void PidfdKill(int pidfd) { sys::PidfdSendSignal(pidfd, SIGKILL); }

// A pidfd becomes readable when its process has ended.
bool Exited(int pidfd, int timeout_ms) {
  struct pollfd p = {pidfd, POLLIN, 0};
  return sys::RetryEintr([&] { return poll(&p, 1, timeout_ms); }) > 0;
}

// The pids of `pidfds` that are still running after one shared deadline.
std::vector<pid_t> Survivors(const std::vector<pid_t>& pids,
                             const std::vector<int>& pidfds) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::vector<pid_t> survivors;
  for (std::size_t i = 0; i < pidfds.size(); ++i) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000 +
                 (now.tv_nsec - start.tv_nsec) / 1000000;
    if (!Exited(pidfds[i], static_cast<int>(std::max(0L, kDeadlineMs - spent))))
      survivors.push_back(pids[i]);
  }
  return survivors;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent and state from /proc/<pid>/stat; false when it is gone.
bool ParentAndState(pid_t pid, pid_t* ppid, char* state) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(text.substr(paren + 1));
  fields >> *state >> *ppid;
  return static_cast<bool>(fields);
}

// The directory of the cgroup v2 group that `pid` is in, or "".
std::string CgroupDirectoryOf(pid_t pid) {
  std::string own, directory;
  if (!cgroup_paths::OwnPath(
          ReadText("/proc/" + std::to_string(pid) + "/cgroup"), &own) ||
      !cgroup_paths::Directory(ReadText("/proc/self/mountinfo"), own,
                               &directory))
    return "";
  return directory;
}

bool DirectoryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads lines from a pipe, giving up at a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool Next(std::string* line) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000 +
                   (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= kDeadlineMs) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kDeadlineMs - spent)) <= 0) continue;
      char chunk[256];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// kSession: the fallback with the child leading a session of its own, as the
// launch starts it, so that the kill begins with the child's process group.
enum class Mechanism { kCgroup, kFallback, kSession, kProcScan };

std::string MechanismName(Mechanism m) {
  switch (m) {
    case Mechanism::kCgroup:
      return "Cgroup";
    case Mechanism::kFallback:
      return "Fallback";
    case Mechanism::kSession:
      return "FallbackSession";
    case Mechanism::kProcScan:
      return "ProcScan";
  }
  return "";
}

void PrintTo(Mechanism m, std::ostream* out) { *out << MechanismName(m); }

// ---- The stand-in supervisor -----------------------------------------------

void Reply(int fd, const std::string& text) {
  std::string line = text + "\n";
  if (write(fd, line.data(), line.size()) < 0) _exit(3);
}

bool ReadCommand(int fd, std::string* line) {
  line->clear();
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

// ---- Trees the shell cannot make -------------------------------------------
//
// Built by the tree's root itself, forked from the stand-in; each writes the
// pids of its processes but the root, one a line, to standard output.

[[noreturn]] void RestForever() {
  for (;;) pause();
}

void WritePid(pid_t pid) {
  std::string line = std::to_string(pid) + "\n";
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(3);
}

// A child of a second thread is on that thread's list of children only.
void* ForkFromThread(void*) {
  pid_t kid = fork();
  if (kid == 0) {
    execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (kid < 0) _exit(1);
  WritePid(kid);
  RestForever();
}

// Makes `count` descendants of the calling process, up to four children
// each, numbered from `first`: every seventh starts a session of its own
// and every fifth is orphaned at once by a parent that exits.
void BuildMixed(int first, int count) {
  int kids = std::min(count, 4);
  int rest = count - kids;
  int index = first;
  for (int k = 0; k < kids; ++k) {
    int subtree = 1 + rest / kids + (k < rest % kids ? 1 : 0);
    pid_t pid = fork();
    if (pid < 0) _exit(1);
    if (pid == 0) {
      if (index % 5 == 0) {
        pid_t inner = fork();
        if (inner != 0) _exit(inner < 0 ? 1 : 0);
      }
      if (index % 7 == 0) setsid();
      BuildMixed(index + 1, subtree - 1);
      WritePid(getpid());
      RestForever();
    }
    if (index % 5 == 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    index += subtree;
  }
}

[[noreturn]] void RunNativeTree(const std::string& name) {
  if (name == "@thread") {
    // The leader ends; its thread and the thread's child live on.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ForkFromThread, nullptr) != 0)
      _exit(1);
    // Not pthread_exit: its unwinding would meet the test's handlers.
    syscall(SYS_exit, 0);
  }
  if (name == "@subreaper") {
    // The orphan comes to the root, not to the supervisor.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) _exit(1);
    pid_t middle = fork();
    if (middle == 0) {
      pid_t orphan = fork();
      if (orphan == 0) {
        WritePid(getpid());
        RestForever();
      }
      _exit(orphan < 0 ? 1 : 0);
    }
    while (middle > 0 && waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    RestForever();
  }
  if (name == "@mixed") {
    BuildMixed(1, 60);
    RestForever();
  }
  if (name == "@subgroups") {
    // Groups of its own inside the tree's, one holding a process.
    std::string own = CgroupDirectoryOf(getpid());
    if (own.empty()) _exit(1);
    for (const char* group :
         {"/inner", "/inner/deeper", "/inner/deeper/last", "/other"}) {
      if (mkdir((own + group).c_str(), 0755) != 0) _exit(1);
    }
    pid_t kid = fork();
    if (kid == 0) {
      std::ofstream procs(own + "/inner/deeper/cgroup.procs");
      procs << "0" << std::flush;
      if (!procs) _exit(1);
      WritePid(getpid());
      RestForever();
    }
    RestForever();
  }
  if (name == "@nested") {
    // A supervisor inside the tree, with a tree of its own: its group lies
    // inside the outer one.
    if (TreePrepare() != 0) _exit(1);
    pid_t kid = fork();
    if (kid == 0) {
      if (TreeJoin() != 0) _exit(1);
      WritePid(getpid());
      RestForever();
    }
    if (kid < 0) _exit(1);
    TreeStarted(kid, true, false);
    if (!TreeUsesCgroup()) _exit(1);
    RestForever();
  }
  _exit(127);
}

// How the stand-in is set up, besides its mechanism.
struct Setting {
  bool as_nobody = false;
  // In a mount namespace of its own without /proc (root only): the tree
  // can then be ended only through the child's process group.
  bool without_proc = false;
  // As on a kernel without pidfd group signals.
  bool no_group_signals = false;
  // The child leads a session on a pseudo-terminal of the stand-in's, its
  // controlling terminal and standard input, and the tree is told that it
  // is the program's own.
  bool terminal = false;
};

// Runs in the forked stand-in: prepares the tree, starts `script` as its
// root, then carries out commands until the command pipe closes, when it
// ends the tree as the supervisor does on its way out.
// Unmounts /proc in a mount namespace of the caller's own, whose mounts
// are private so that no other namespace sees the unmount. False where
// that cannot be done (no privilege, or / is no mount point).
bool HideProc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0;
}

// Whether HideProc works here, asked once of a throwaway process.
bool CanHideProc() {
  static int can = -1;
  if (can < 0) {
    pid_t probe = fork();
    if (probe == 0) _exit(HideProc() ? 0 : 1);
    int status = 1;
    while (probe > 0 && waitpid(probe, &status, 0) < 0 && errno == EINTR) {
    }
    can = probe > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return can == 1;
}

[[noreturn]] void RunStandIn(Mechanism mechanism, Setting setting,
                             const char* script, int command_fd, int reply_fd,
                             int script_fd) {
  if (setting.without_proc && !HideProc()) {
    Reply(reply_fd, "error hiding /proc");
    _exit(1);
  }
  if (setting.as_nobody &&
      (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
       setresuid(65534, 65534, 65534) != 0)) {
    Reply(reply_fd, "error privileges");
    _exit(1);
  }
  TreeForceFallback(mechanism != Mechanism::kCgroup);
  TreeForceProcScan(mechanism == Mechanism::kProcScan);
  TreeForceNoGroupSignals(setting.no_group_signals);
  int error = TreePrepare();
  if (error != 0) {
    Reply(reply_fd, "error " + std::to_string(error));
    _exit(1);
  }
  int join_pipe[2];
  if (pipe2(join_pipe, O_CLOEXEC) != 0) _exit(1);
  // The master stays open in the stand-in, so the terminal is never hung
  // up under the tree.
  int master = -1, terminal = -1;
  if (setting.terminal &&
      openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
    Reply(reply_fd, "error openpty");
    _exit(1);
  }
  const bool leads_session =
      mechanism == Mechanism::kSession || setting.terminal;
  pid_t child = fork();
  if (child == 0) {
    int join_error = TreeJoin();
    if (leads_session && setsid() < 0) _exit(125);
    if (setting.terminal &&
        (ioctl(terminal, TIOCSCTTY, 0) != 0 || dup2(terminal, 0) != 0))
      _exit(125);
    if (write(join_pipe[1], &join_error, sizeof join_error) < 0) _exit(126);
    dup2(script_fd, STDOUT_FILENO);
    if (script[0] == '@') RunNativeTree(script);
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(join_pipe[1]);
  int join_error = -1;
  if (child < 0 || read(join_pipe[0], &join_error, sizeof join_error) < 0)
    _exit(1);
  if (setting.terminal) {
    struct stat status;
    if (fstat(terminal, &status) != 0) _exit(1);
    TreeTerminal(status.st_rdev);
    close(terminal);
  }
  TreeStarted(child, join_error == 0, leads_session);
  // As the launch does. No grace: the kill is what these tests look at, and
  // the tree is asked to end by a command of its own.
  setenv("KELDRUNE_GRACE", "0", 1);
  EndChildStarted();
  Reply(reply_fd, "child " + std::to_string(child) + " " +
                      std::to_string(TreeUsesCgroup() ? 1 : 0) + " " +
                      std::to_string(getpid()));

  std::string command;
  while (ReadCommand(command_fd, &command)) {
    std::istringstream words(command);
    std::string verb;
    unsigned long action = 0, pid = 0;
    words >> verb;
    if (verb == "tree") {
      words >> pid;
      Reply(reply_fd, std::to_string(DosKillProcess(DKP_PROCESSTREE, pid)));
    } else if (verb == "one") {
      words >> pid;
      Reply(reply_fd, std::to_string(DosKillProcess(DKP_PROCESS, pid)));
    } else if (verb == "action") {
      words >> action >> pid;
      Reply(reply_fd, std::to_string(DosKillProcess(action, pid)));
    } else if (verb == "ask") {
      unsigned long milliseconds = 0;
      words >> milliseconds;
      TreeAskToEnd(sys::NowMs() + static_cast<int64_t>(milliseconds));
      Reply(reply_fd, "0");
    } else if (verb == "exit") {
      exit(0);
    } else if (verb == "reap") {
      TreeReap();
      Reply(reply_fd, "0");
    } else if (verb == "sleep") {
      // The watch sleeps between its key tests; that is where the
      // supervisor reaps, SIGCHLD being blocked, as start-up leaves it.
      unsigned long milliseconds = 0;
      words >> milliseconds;
      sigset_t child;
      sigemptyset(&child);
      sigaddset(&child, SIGCHLD);
      sigprocmask(SIG_BLOCK, &child, nullptr);
      Reply(reply_fd, std::to_string(DosSleep(milliseconds)));
    }
  }
  TreeKill();
  _exit(0);
}

// The stand-in seen from the test, with pidfds of every process the test
// has learned of, so that whatever happens they are all gone at the end.
class StandIn {
 public:
  // Starts the stand-in and its tree; the script writes `pid_count` pids,
  // one a line. Failures are reported through gtest assertions.
  void Start(Mechanism mechanism, const char* script, int pid_count,
             Setting setting = {}) {
    int commands[2], replies[2], output[2];
    ASSERT_EQ(0, pipe2(commands, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(replies, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(output, O_CLOEXEC));
    std::fflush(nullptr);  // nothing buffered to be written twice
    // The stand-in runs under a guard that adopts and reaps whatever the
    // stand-in leaves, so none of it comes to the test process, which may
    // be a subreaper itself once a launch test has run in it.
    guard_ = fork();
    ASSERT_GE(guard_, 0);
    if (guard_ == 0) {
      prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
      if (fork() == 0) {
        close(commands[1]);
        close(replies[0]);
        close(output[0]);
        RunStandIn(mechanism, setting, script, commands[0], replies[1],
                   output[1]);
      }
      for (int fd : {commands[0], commands[1], replies[0], replies[1],
                     output[0], output[1]})
        close(fd);
      while (wait(nullptr) > 0 || errno == EINTR) {
      }
      _exit(0);
    }
    guard_pidfd_ = sys::PidfdOpen(guard_);
    close(commands[0]);
    close(replies[1]);
    close(output[1]);
    commands_ = commands[1];
    replies_.reset(new LineReader(replies[0]));
    output_.reset(new LineReader(output[0]));

    std::string line;
    ASSERT_TRUE(replies_->Next(&line)) << "the stand-in did not start";
    int uses_cgroup = 0;
    ASSERT_EQ(3, std::sscanf(line.c_str(), "child %d %d %d", &child_,
                             &uses_cgroup, &pid_))
        << line;
    Track(pid_);
    uses_cgroup_ = uses_cgroup != 0;
    child_pidfd_ = Track(child_);
    if (uses_cgroup_) cgroup_ = CgroupDirectoryOf(child_);
    for (int i = 0; i < pid_count; ++i) {
      ASSERT_TRUE(output_->Next(&line)) << "the script wrote " << i << " pids";
      pid_t pid = std::atoi(line.c_str());
      ASSERT_GT(pid, 0) << line;
      tree_.push_back(pid);
      tree_pidfds_.push_back(Track(pid));
    }
  }

  ~StandIn() {
    if (guard_ <= 0) return;
    // The stand-in ends the tree when its commands end, as the supervisor
    // does when it exits; whatever is left after that is killed here.
    if (commands_ >= 0) close(commands_);
    if (guard_pidfd_ >= 0 && !Exited(guard_pidfd_, kDeadlineMs)) {
      for (int fd : tracked_) PidfdKill(fd);
      if (!Exited(guard_pidfd_, kDeadlineMs)) PidfdKill(guard_pidfd_);
    }
    while (waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int fd : tracked_) {
      PidfdKill(fd);
      close(fd);
    }
    if (guard_pidfd_ >= 0) close(guard_pidfd_);
    if (!cgroup_.empty()) {
      for (int i = 0; i < 100 && rmdir(cgroup_.c_str()) != 0 && errno == EBUSY;
           ++i)
        usleep(20000);
    }
  }

  // Sends a command that gets no answer.
  void Tell(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()),
              write(commands_, line.data(), line.size()));
  }

  // Sends a command and returns the stand-in's answer, or -1.
  long Command(const std::string& command) {
    std::string line = command + "\n";
    if (write(commands_, line.data(), line.size()) !=
        static_cast<ssize_t>(line.size()))
      return -1;
    std::string reply;
    if (!replies_->Next(&reply)) return -1;
    return std::atol(reply.c_str());
  }

  int Track(pid_t pid) {
    int fd = sys::PidfdOpen(pid);
    EXPECT_GE(fd, 0) << "pid " << pid;
    tracked_.push_back(fd);
    return fd;
  }

  pid_t pid() const { return pid_; }
  pid_t child() const { return child_; }
  int child_pidfd() const { return child_pidfd_; }
  bool uses_cgroup() const { return uses_cgroup_; }
  const std::string& cgroup() const { return cgroup_; }
  const std::vector<pid_t>& tree() const { return tree_; }
  const std::vector<int>& tree_pidfds() const { return tree_pidfds_; }

 private:
  pid_t guard_ = -1;
  int guard_pidfd_ = -1;
  pid_t pid_ = -1;
  int commands_ = -1;
  std::unique_ptr<LineReader> replies_;
  std::unique_ptr<LineReader> output_;
  pid_t child_ = 0;
  int child_pidfd_ = -1;
  bool uses_cgroup_ = false;
  std::string cgroup_;
  std::vector<pid_t> tree_;
  std::vector<int> tree_pidfds_;
  std::vector<int> tracked_;
};

// Whether the stand-in can hold a tree in a cgroup here: asked once, of a
// throwaway process, so the cgroup cases can be skipped up front.
bool CgroupAvailable() {
  static int available = -1;
  if (available >= 0) return available == 1;
  pid_t probe = fork();
  if (probe == 0) {
    if (TreePrepare() != 0) _exit(1);
    pid_t child = fork();
    if (child == 0) _exit(TreeJoin() == 0 ? 0 : 1);
    int status = 1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    TreeStarted(child, WIFEXITED(status) && WEXITSTATUS(status) == 0, false);
    bool uses = TreeUsesCgroup();
    TreeAbandon();
    _exit(uses ? 0 : 1);
  }
  int status = 1;
  while (probe > 0 && waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  available = probe > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return available == 1;
}

// A process of the test's own, outside every tree: no kill may reach it.
class Bystander {
 public:
  Bystander() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
      _exit(127);
    }
    pidfd_ = pid_ > 0 ? sys::PidfdOpen(pid_) : -1;
  }
  ~Bystander() { End(); }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool Alive() const { return pidfd_ >= 0 && !Exited(pidfd_, 0); }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

class TreeTest : public ::testing::TestWithParam<Mechanism> {
 protected:
  void SetUp() override {
    if (GetParam() == Mechanism::kCgroup && !CgroupAvailable())
      GTEST_SKIP() << "needs a cgroup v2 hierarchy this user may write";
    ASSERT_GT(bystander_.pid(), 0);
  }
  // Starts the stand-in and checks it chose the mechanism asked for.
  void Start(const char* script, int pid_count) {
    ASSERT_NO_FATAL_FAILURE(stand_in_.Start(GetParam(), script, pid_count));
    ASSERT_EQ(GetParam() == Mechanism::kCgroup, stand_in_.uses_cgroup());
  }
  std::string Pid(pid_t pid) { return std::to_string(pid); }

  Bystander bystander_;
  StandIn stand_in_;
};

// ---- Ending the tree -------------------------------------------------------

struct TreeShape {
  const char* name;
  const char* script;
  int pid_count;  // pids the script writes, besides its own
};

void PrintTo(const TreeShape& shape, std::ostream* out) {
  *out << shape.name << " (" << shape.pid_count << " more "
       << (shape.pid_count == 1 ? "process" : "processes") << ")";
}

const TreeShape kShapes[] = {
    {"Grandchild", "sleep 100 & echo $!; wait", 1},
    {"OwnSession", "setsid sh -c 'echo $$; exec sleep 100' & wait", 1},
    {"DoubleForkedOrphan",
     "(sh -c 'echo $$; exec sleep 100' &); exec sleep 100", 1},
    {"IgnoresTerm",
     "sh -c 'trap \"\" TERM; echo $$; while :; do sleep 1; done' & wait", 1},
    {"ChildGoneOrphanLeft", "(sh -c 'echo $$; exec sleep 100' &)", 1},
    {"TenDeep",
     // The last level sleeps too: one that ended early could not be told
     // from one the kill missed.
     "export D='echo $$; if [ \"$1\" -gt 0 ]; then sh -c \"$D\" sh "
     "$(($1-1)) & else sleep 100 & fi; wait'; sh -c \"$D\" sh 9 & wait",
     10},
    {"Wide", "for i in $(seq 200); do sleep 100 & echo $!; done; wait", 200},
    // cgroup.kill passes over a process whose leader thread has ended while
    // its other threads run (Linux 6.18).
    {"ChildOfAThreadWhoseLeaderEnded", "@thread", 1},
    {"OrphanOfASubreaperInTheTree", "@subreaper", 1},
    {"MixedSessionsAndOrphans", "@mixed", 60},
};

class TreeKillShapes
    : public ::testing::TestWithParam<std::tuple<Mechanism, TreeShape>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == Mechanism::kCgroup && !CgroupAvailable())
      GTEST_SKIP() << "needs a cgroup v2 hierarchy this user may write";
  }
  Bystander bystander_;
  StandIn stand_in_;
};

TEST_P(TreeKillShapes, EndsEveryProcessAndNothingElse) {
  Mechanism mechanism = std::get<0>(GetParam());
  const TreeShape& shape = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(
      stand_in_.Start(mechanism, shape.script, shape.pid_count));
  ASSERT_EQ(mechanism == Mechanism::kCgroup, stand_in_.uses_cgroup());
  if (mechanism == Mechanism::kCgroup) {
    ASSERT_TRUE(DirectoryExists(stand_in_.cgroup()));
    ASSERT_NE(CgroupDirectoryOf(stand_in_.pid()), stand_in_.cgroup());
  }

  EXPECT_EQ(0, stand_in_.Command("tree " + std::to_string(stand_in_.child())));

  EXPECT_TRUE(Exited(stand_in_.child_pidfd(), kDeadlineMs));
  EXPECT_EQ(std::vector<pid_t>(),
            Survivors(stand_in_.tree(), stand_in_.tree_pidfds()));
  if (mechanism == Mechanism::kCgroup) {
    EXPECT_FALSE(DirectoryExists(stand_in_.cgroup()));
  }

  // Again, now that the tree is gone: harmless.
  long again = stand_in_.Command("tree " + std::to_string(stand_in_.child()));
  EXPECT_TRUE(again == 0 || again == ESRCH) << again;
  EXPECT_TRUE(bystander_.Alive());
}

INSTANTIATE_TEST_SUITE_P(
    Both, TreeKillShapes,
    ::testing::Combine(::testing::Values(Mechanism::kCgroup,
                                         Mechanism::kFallback,
                                         Mechanism::kSession,
                                         Mechanism::kProcScan),
                       ::testing::ValuesIn(kShapes)),
    [](const ::testing::TestParamInfo<std::tuple<Mechanism, TreeShape>>& i) {
      return MechanismName(std::get<0>(i.param)) + std::get<1>(i.param).name;
    });

// ---- Groups inside groups --------------------------------------------------

// Removes the group at `path` and the groups inside it, deepest first, for
// a test that failed and left them.
void RemoveGroups(const std::string& path) {
  if (rmdir(path.c_str()) == 0 || errno != EBUSY) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(path.c_str()), closedir);
  if (!listing) return;
  while (const dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    if (entry->d_type == DT_DIR && name != "." && name != "..")
      RemoveGroups(path + "/" + name);
  }
  rmdir(path.c_str());
}

struct GroupCase {
  const char* name;
  const char* script;
};

void PrintTo(const GroupCase& c, std::ostream* out) {
  *out << c.name << " (" << c.script << ")";
}

const GroupCase kGroupCases[] = {
    {"GroupsTheTreeMadeInsideItsOwn", "@subgroups"},
    {"ASupervisorInsideTheTree", "@nested"},
};

class TreeGroups : public ::testing::TestWithParam<GroupCase> {
 protected:
  void SetUp() override {
    if (!CgroupAvailable())
      GTEST_SKIP() << "needs a cgroup v2 hierarchy this user may write";
  }
  Bystander bystander_;
  StandIn stand_in_;
};

TEST_P(TreeGroups, AreRemovedDeepestFirstAfterTheKill) {
  ASSERT_NO_FATAL_FAILURE(
      stand_in_.Start(Mechanism::kCgroup, GetParam().script, 1));
  ASSERT_TRUE(stand_in_.uses_cgroup());
  pid_t inner = stand_in_.tree()[0];
  std::string inner_group = CgroupDirectoryOf(inner);
  ASSERT_NE(stand_in_.cgroup(), inner_group);
  ASSERT_EQ(0, inner_group.compare(0, stand_in_.cgroup().size() + 1,
                                   stand_in_.cgroup() + "/"))
      << inner_group;

  EXPECT_EQ(0, stand_in_.Command("tree " + std::to_string(stand_in_.child())));
  EXPECT_EQ(std::vector<pid_t>(),
            Survivors(stand_in_.tree(), stand_in_.tree_pidfds()));
  EXPECT_FALSE(DirectoryExists(inner_group));
  EXPECT_FALSE(DirectoryExists(stand_in_.cgroup()));
  EXPECT_TRUE(bystander_.Alive());
  RemoveGroups(stand_in_.cgroup());
}

INSTANTIATE_TEST_SUITE_P(Cgroup, TreeGroups, ::testing::ValuesIn(kGroupCases),
                         [](const ::testing::TestParamInfo<GroupCase>& i) {
                           return std::string(i.param.name);
                         });

// Groups left by supervisors that died, as the next start finds them beside
// its own. One whose supervisor and guard are both gone is ended: what
// lives in it is killed (thawed first, when the supervisor died with the
// group frozen) and the group goes with the groups its tree made inside
// it. One that a live process holds the lock of (a guard that outlived its
// supervisor), one whose supervisor lives, and one of another user's are
// left whole.
struct StaleCase {
  const char* name;
  const char* suffix;  // after keldrune.<pid>
  bool lodger;         // a process lives in the group, in a group inside it
  bool frozen;         // the group is frozen
  bool held;           // a live process holds the group's lock
  bool owner_lives;    // the pid in its name is a live process's
  bool foreign;        // it belongs to another user (root only)
  bool ends;           // the next start ends it
};

void PrintTo(const StaleCase& c, std::ostream* out) { *out << c.name; }

const StaleCase kStaleCases[] = {
    {"Empty", "", false, false, false, false, false, true},
    {"WithAProcessLeft", "", true, false, false, false, false, true},
    {"ASecondNameWithAProcessLeft", "-1", true, false, false, false, false,
     true},
    {"FrozenWithAProcessLeft", "", true, true, false, false, false, true},
    {"HeldByAGuard", "", true, true, true, false, false, false},
    {"OfALiveSupervisor", "", true, false, false, true, false, false},
    {"OfAnotherUser", "", true, false, false, false, true, false},
};

// A process of the test's that holds a group's lock, as a guard does, until
// it is ended.
class LockHolder {
 public:
  explicit LockHolder(const std::string& group) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      RestForever();
    }
    close(ready[1]);
    char c;
    held_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

bool WriteControl(const std::string& path, const char* value) {
  std::ofstream file(path);
  file << value << std::flush;
  return static_cast<bool>(file);
}

class TreeGroupSweep : public ::testing::TestWithParam<StaleCase> {
 protected:
  void SetUp() override {
    if (!CgroupAvailable())
      GTEST_SKIP() << "needs a cgroup v2 hierarchy this user may write";
    if (GetParam().foreign && geteuid() != 0)
      GTEST_SKIP() << "needs root, to give a group to another user";
    apart_.reset(new PrivateCgroup);
  }
  std::unique_ptr<PrivateCgroup> apart_;
};

TEST_P(TreeGroupSweep, EndsWhatNoLiveProcessHolds) {
  const StaleCase& c = GetParam();
  std::string own = CgroupDirectoryOf(getpid());
  ASSERT_FALSE(own.empty());
  // Named for a supervisor that lives until the group is made, then dies
  // (or lives on, for its case).
  Bystander owner;
  std::string group =
      own + "/keldrune." + std::to_string(owner.pid()) + c.suffix;
  for (const std::string& made : {group, group + "/a", group + "/a/b"})
    ASSERT_EQ(0, mkdir(made.c_str(), 0755)) << made << " " << errno;
  sys::ScopeExit removed([&] {
    WriteControl(group + "/cgroup.freeze", "0");
    RemoveGroups(group);
  });
  Bystander lodger;
  if (c.lodger) {
    ASSERT_TRUE(WriteControl(group + "/a/cgroup.procs",
                             std::to_string(lodger.pid()).c_str()))
        << "could not move a process into " << group;
  }
  if (c.frozen) {
    ASSERT_TRUE(WriteControl(group + "/cgroup.freeze", "1"));
    for (int64_t deadline = sys::NowMs() + kDeadlineMs;
         ReadText(group + "/cgroup.events").find("frozen 1") ==
         std::string::npos;
         usleep(10000))
      ASSERT_LT(sys::NowMs(), deadline) << "the group did not freeze";
  }
  if (c.foreign) {
    for (const std::string& made : {group, group + "/a", group + "/a/b"})
      ASSERT_EQ(0, chown(made.c_str(), 43250, 43250)) << made;
  }
  std::unique_ptr<LockHolder> holder;
  if (c.held) {
    holder.reset(new LockHolder(group));
    ASSERT_TRUE(holder->held());
  }
  // Only now is the group stale: a supervisor that other tests start
  // meanwhile must not end it half-made.
  if (!c.owner_lives) owner.End();

  {
    StandIn stand_in;
    ASSERT_NO_FATAL_FAILURE(
        stand_in.Start(Mechanism::kCgroup, "exec sleep 100", 0));
    if (c.ends) {
      EXPECT_FALSE(DirectoryExists(group));
      if (c.lodger) {
        EXPECT_FALSE(lodger.Alive());
      }
    } else {
      EXPECT_TRUE(DirectoryExists(group + "/a/b"));
      EXPECT_TRUE(lodger.Alive());
      if (c.frozen) {
        EXPECT_NE(ReadText(group + "/cgroup.events").find("frozen 1"),
                  std::string::npos);
      }
    }
  }

  // What is left goes back where it came from.
  if (c.lodger && lodger.Alive()) {
    WriteControl(group + "/cgroup.freeze", "0");
    WriteControl(own + "/cgroup.procs", std::to_string(lodger.pid()).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Stale, TreeGroupSweep,
                         ::testing::ValuesIn(kStaleCases),
                         [](const ::testing::TestParamInfo<StaleCase>& i) {
                           return std::string(i.param.name);
                         });

// ---- One process, and pids that are not ours -------------------------------

TEST_P(TreeTest, KillingTheChildAloneLeavesItsChildren) {
  ASSERT_NO_FATAL_FAILURE(Start("sleep 100 & echo $!; wait", 1));
  pid_t grandchild = stand_in_.tree()[0];

  EXPECT_EQ(0, stand_in_.Command("one " + Pid(stand_in_.child())));
  ASSERT_TRUE(Exited(stand_in_.child_pidfd(), kDeadlineMs));
  EXPECT_FALSE(Exited(stand_in_.tree_pidfds()[0], 0));
  // The orphan came to the supervisor, which is how the tree keeps it.
  pid_t ppid = 0;
  char state = 0;
  ASSERT_TRUE(ParentAndState(grandchild, &ppid, &state));
  EXPECT_EQ(stand_in_.pid(), ppid);

  EXPECT_EQ(0, stand_in_.Command("tree " + Pid(stand_in_.child())));
  EXPECT_TRUE(Exited(stand_in_.tree_pidfds()[0], kDeadlineMs));
}

TEST_P(TreeTest, RefusesAnyPidButTheChild) {
  ASSERT_NO_FATAL_FAILURE(Start("sleep 100 & echo $!; wait", 1));
  pid_t grandchild = stand_in_.tree()[0];
  for (const char* verb : {"tree ", "one "}) {
    for (pid_t pid : {bystander_.pid(), grandchild, stand_in_.pid(), 0}) {
      EXPECT_NE(0, stand_in_.Command(verb + Pid(pid))) << verb << pid;
    }
  }
  EXPECT_EQ(EINVAL, stand_in_.Command("action 2 " + Pid(stand_in_.child())));
  EXPECT_FALSE(Exited(stand_in_.child_pidfd(), 0));
  EXPECT_FALSE(Exited(stand_in_.tree_pidfds()[0], 0));
  EXPECT_TRUE(bystander_.Alive());
}

// The child ended and was reaped long ago, and an outsider now has its pid.
TEST_P(TreeTest, LeavesAnOutsiderWithTheChildsOldPid) {
  ASSERT_NO_FATAL_FAILURE(Start("exit 0", 0));
  ASSERT_TRUE(Exited(stand_in_.child_pidfd(), kDeadlineMs));
  ASSERT_EQ(0, stand_in_.Command("reap"));

  // Making a pid come round again needs ns_last_pid, which root may write.
  pid_t outsider = -1;
  for (int attempt = 0; attempt < 20 && outsider != stand_in_.child();
       ++attempt) {
    if (outsider > 0) {
      kill(outsider, SIGKILL);
      waitpid(outsider, nullptr, 0);
    }
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << stand_in_.child() - 1;
    last.close();
    if (!last)
      GTEST_SKIP() << "needs root, to choose the next pid (ns_last_pid)";
    outsider = fork();
    if (outsider == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(outsider, 0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{outsider};
  if (outsider != stand_in_.child())
    GTEST_SKIP() << "another process took the pid meanwhile";

  EXPECT_NE(0, stand_in_.Command("one " + Pid(stand_in_.child())));
  long tree = stand_in_.Command("tree " + Pid(stand_in_.child()));
  EXPECT_TRUE(tree == 0 || tree == ESRCH) << tree;
  int status;
  EXPECT_EQ(0, waitpid(outsider, &status, WNOHANG)) << "the outsider died";
}

TEST_P(TreeTest, EndsTheTreeWhenTheSupervisorExits) {
  ASSERT_NO_FATAL_FAILURE(Start(
      "setsid sh -c 'echo $$; exec sleep 100' & sleep 100 & echo $!; wait", 2));
  ASSERT_NO_FATAL_FAILURE(stand_in_.Tell("exit"));
  EXPECT_EQ(std::vector<pid_t>(),
            Survivors(stand_in_.tree(), stand_in_.tree_pidfds()));
  EXPECT_TRUE(bystander_.Alive());
}

// ---- Reaping ---------------------------------------------------------------

TEST_P(TreeTest, ReapsOrphansThatEndedUnderTheSupervisor) {
  // Asked to, and while the supervisor sleeps.
  for (const char* command : {"reap", "sleep 300"}) {
    SCOPED_TRACE(command);
    StandIn stand_in;
    ASSERT_NO_FATAL_FAILURE(stand_in.Start(
        GetParam(), "(sh -c 'echo $$; exec sleep 0.1' &); exec sleep 100", 1));
    pid_t orphan = stand_in.tree()[0];
    ASSERT_TRUE(Exited(stand_in.tree_pidfds()[0], kDeadlineMs));
    pid_t ppid = 0;
    char state = 0;
    ASSERT_TRUE(ParentAndState(orphan, &ppid, &state));
    ASSERT_EQ('Z', state);
    ASSERT_EQ(stand_in.pid(), ppid);

    ASSERT_EQ(0, stand_in.Command(command));
    // Gone, unless its pid has already gone to some new process.
    EXPECT_FALSE(ParentAndState(orphan, &ppid, &state) && state == 'Z' &&
                 ppid == stand_in.pid());
    EXPECT_FALSE(Exited(stand_in.child_pidfd(), 0));
  }
}

// ---- Asking the tree to end ------------------------------------------------

// A directory the tree writes in, as root or as nobody, removed at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char path[] = "/tmp/keldrune-tree-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
    chmod(path_.c_str(), 0777);
  }
  ~TemporaryDirectory() {
    if (path_.empty()) return;
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) std::perror("rm");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every process of the tree gets SIGTERM once and only once: one in the
// child's group, one in a session of its own, an orphan that came to the
// supervisor, the child itself, and one that had stopped, which is
// continued so that it can take the signal. Each notes the SIGTERM it
// takes and runs on; the kill then ends them.
TEST_P(TreeTest, AskingToEndSendsEveryProcessTermOnce) {
  TemporaryDirectory directory;
  const std::string& d = directory.path();
  ASSERT_FALSE(d.empty());
  {
    std::ofstream waiter(d + "/waiter");
    waiter << "trap 'echo $$ >>" << d << "/asked' TERM\n"
           << "echo $$\n"
           << "if [ \"$1\" = stop ]; then kill -STOP $$; fi\n"
           << "while :; do sleep 0.05; done\n";
  }
  const std::string w = "sh " + d + "/waiter";
  const std::string script =
      w + " & " + w + " stop & setsid " + w + " & (" + w + " &); exec " + w;
  ASSERT_NO_FATAL_FAILURE(Start(script.c_str(), 5));
  pid_t stopped = 0;
  for (int64_t deadline = sys::NowMs() + kDeadlineMs;
       stopped == 0 && sys::NowMs() < deadline; usleep(10000)) {
    for (pid_t pid : stand_in_.tree()) {
      pid_t ppid;
      char state = 0;
      if (ParentAndState(pid, &ppid, &state) && state == 'T') stopped = pid;
    }
  }
  ASSERT_NE(0, stopped) << "no process of the tree stopped itself";

  EXPECT_EQ(0, stand_in_.Command("ask 5000"));
  std::vector<pid_t> asked;
  for (int64_t deadline = sys::NowMs() + kDeadlineMs;
       asked.size() < 5 && sys::NowMs() < deadline; usleep(20000)) {
    std::istringstream lines(ReadText(d + "/asked"));
    asked.clear();
    for (pid_t pid; lines >> pid;) asked.push_back(pid);
  }
  usleep(300000);  // time for a second SIGTERM to be noted, were one sent
  asked.clear();
  std::istringstream lines(ReadText(d + "/asked"));
  for (pid_t pid; lines >> pid;) asked.push_back(pid);
  std::vector<pid_t> tree = stand_in_.tree();
  std::sort(asked.begin(), asked.end());
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, asked);
  for (int fd : stand_in_.tree_pidfds()) EXPECT_FALSE(Exited(fd, 0));

  EXPECT_EQ(0, stand_in_.Command("tree " + Pid(stand_in_.child())));
  EXPECT_EQ(std::vector<pid_t>(),
            Survivors(stand_in_.tree(), stand_in_.tree_pidfds()));
  EXPECT_TRUE(bystander_.Alive());
}

// The processes asked on the program's own terminal, each named by how it
// takes the two signals, with the signal each must get: the hang-up that
// closing the terminal's window would send, but SIGTERM where SIGHUP is
// ignored (nohup) or where SIGTERM is caught and SIGHUP is not (a program
// written to save on SIGTERM), and SIGTERM off the terminal. Each notes
// the signal it takes (one that is sent the wrong one dies of it, or
// ignores it, and notes nothing) and runs on; the kill then ends them.
struct OnTerminal {
  const char* mode;
  const char* traps;  // for the waiter's shell
  const char* asked;  // the signal it must get
};

const OnTerminal kOnTerminal[] = {
    {"hup", "trap 'note hup' HUP", "hup"},
    {"term", "trap 'note term' TERM", "term"},
    {"nohup", "trap '' HUP; trap 'note term' TERM", "term"},
    {"both", "trap 'note hup' HUP; trap 'note term' TERM", "hup"},
    // Stopped, it is continued after its hang-up, as a closed window
    // continues it.
    {"stopped", "trap 'note hup' HUP; trap 'note term' TERM", "hup"},
    // In a session of its own, it has no controlling terminal.
    {"off", "trap 'note hup' HUP; trap 'note term' TERM", "term"},
};

TEST_P(TreeTest, OnItsTerminalEachProcessIsAskedInItsOwnWords) {
  TemporaryDirectory directory;
  const std::string& d = directory.path();
  ASSERT_FALSE(d.empty());
  {
    std::ofstream waiter(d + "/waiter");
    // Quiet: the shell would report each sleep that a hang-up ends.
    waiter << "exec 2>/dev/null\n"
           << "note() { echo \"$$ $1\" >>" << d << "/asked; }\n"
           << "case $1 in\n";
    for (const OnTerminal& c : kOnTerminal)
      waiter << c.mode << ") " << c.traps << " ;;\n";
    waiter << "esac\n"
           << "echo $$ $1 >>" << d << "/modes\n"
           << "echo $$\n"
           << "if [ \"$1\" = stopped ]; then kill -STOP $$; fi\n"
           << "while :; do sleep 0.05; done\n";
  }
  const std::string w = "sh " + d + "/waiter";
  // The child itself catches both, and is asked last: a shell that died of
  // its hang-up first would take the terminal from its whole session.
  const std::string script = w + " hup & " + w + " term & " + w + " nohup & " +
                             w + " stopped & setsid " + w + " off & (" + w +
                             " term &); exec " + w + " both";
  Setting on_terminal;
  on_terminal.terminal = true;
  ASSERT_NO_FATAL_FAILURE(
      stand_in_.Start(GetParam(), script.c_str(), 7, on_terminal));
  ASSERT_EQ(GetParam() == Mechanism::kCgroup, stand_in_.uses_cgroup());
  for (int64_t deadline = sys::NowMs() + kDeadlineMs;; usleep(10000)) {
    pid_t ppid;
    char state = 0;
    bool stopped = false;
    for (pid_t pid : stand_in_.tree())
      stopped = stopped || (ParentAndState(pid, &ppid, &state) && state == 'T');
    if (stopped) break;
    ASSERT_LT(sys::NowMs(), deadline) << "no process of the tree stopped";
  }

  EXPECT_EQ(0, stand_in_.Command("ask 5000"));
  auto notes = [&] {
    std::vector<std::string> lines;
    std::istringstream text(ReadText(d + "/asked"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };
  for (int64_t deadline = sys::NowMs() + kDeadlineMs;
       notes().size() < 7 && sys::NowMs() < deadline; usleep(20000)) {
  }
  usleep(300000);  // time for a second signal to be noted, were one sent
  std::map<pid_t, std::string> mode_of;
  {
    std::istringstream text(ReadText(d + "/modes"));
    pid_t pid;
    for (std::string mode; text >> pid >> mode;) mode_of[pid] = mode;
  }
  std::vector<std::string> expected, asked;
  for (pid_t pid : stand_in_.tree()) {
    const std::string mode = mode_of[pid];
    for (const OnTerminal& c : kOnTerminal)
      if (mode == c.mode)
        expected.push_back(std::to_string(pid) + " " + mode + " " + c.asked);
  }
  for (const std::string& line : notes()) {
    std::istringstream fields(line);
    pid_t pid;
    std::string signal_name;
    fields >> pid >> signal_name;
    asked.push_back(std::to_string(pid) + " " + mode_of[pid] + " " +
                    signal_name);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(expected, asked);
  for (int fd : stand_in_.tree_pidfds()) EXPECT_FALSE(Exited(fd, 0));

  EXPECT_EQ(0, stand_in_.Command("tree " + Pid(stand_in_.child())));
  EXPECT_EQ(std::vector<pid_t>(),
            Survivors(stand_in_.tree(), stand_in_.tree_pidfds()));
  EXPECT_TRUE(bystander_.Alive());
}

// The ask keeps to the grace's deadline process by process, on every way of
// finding the tree: one whose deadline has come asks no process, where an
// ask that took its time through a big tree on a busy machine would hold
// back the kill after the grace. Each process leads a session of its own,
// out of the child's group, which the walk may ask in one signal first.
TEST_P(TreeTest, AnAskPastItsDeadlineAsksNoProcess) {
  TemporaryDirectory directory;
  const std::string& d = directory.path();
  ASSERT_FALSE(d.empty());
  {
    std::ofstream waiter(d + "/waiter");
    waiter << "trap 'echo $$ >>" << d << "/asked' TERM\n"
           << "echo $$\n"
           << "while :; do sleep 0.05; done\n";
  }
  const std::string w = "setsid sh " + d + "/waiter";
  const std::string script = w + " & " + w + " & (" + w + " &); exec sleep 100";
  ASSERT_NO_FATAL_FAILURE(Start(script.c_str(), 3));

  EXPECT_EQ(0, stand_in_.Command("ask 0"));
  usleep(300000);  // time for a SIGTERM to be noted, were one sent
  EXPECT_EQ("", ReadText(d + "/asked"));

  EXPECT_EQ(0, stand_in_.Command("tree " + Pid(stand_in_.child())));
  EXPECT_EQ(std::vector<pid_t>(),
            Survivors(stand_in_.tree(), stand_in_.tree_pidfds()));
  EXPECT_TRUE(bystander_.Alive());
}

// ---- On a kernel without pidfd group signals -------------------------------

// Before Linux 6.9 the child's process group cannot be signalled through
// its pidfd; it is then signalled by number, while the child is unreaped.
// Without /proc that group kill is all the fallback has, so the tree ends
// only if it is made.
TEST(TreeGroupSignals, TheChildsGroupIsKilledWithOrWithoutThem) {
  if (geteuid() != 0 || !CanHideProc())
    GTEST_SKIP() << "needs root and a mount namespace of its own without /proc";
  for (bool without : {false, true}) {
    SCOPED_TRACE(without ? "without group signals" : "with them");
    Bystander bystander;
    StandIn stand_in;
    Setting setting;
    setting.without_proc = true;
    setting.no_group_signals = without;
    ASSERT_NO_FATAL_FAILURE(stand_in.Start(
        Mechanism::kSession, "sleep 100 & echo $!; sleep 100 & echo $!; wait",
        2, setting));
    stand_in.Command("tree " + std::to_string(stand_in.child()));
    EXPECT_TRUE(Exited(stand_in.child_pidfd(), kDeadlineMs));
    EXPECT_EQ(std::vector<pid_t>(),
              Survivors(stand_in.tree(), stand_in.tree_pidfds()));
    EXPECT_TRUE(bystander.Alive());
  }
}

// ---- Without privileges ----------------------------------------------------

TEST(TreeUnprivileged, FallsBackAndStillEndsTheTree) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to run the stand-in as uid 65534";
  Bystander bystander;
  StandIn stand_in;
  // Asked for a cgroup, the stand-in running as nobody must make do.
  Setting nobody;
  nobody.as_nobody = true;
  ASSERT_NO_FATAL_FAILURE(stand_in.Start(
      Mechanism::kCgroup,
      "setsid sh -c 'echo $$; exec sleep 100' & sleep 100 & echo $!; wait", 2,
      nobody));
  EXPECT_FALSE(stand_in.uses_cgroup());
  EXPECT_EQ(0, stand_in.Command("tree " + std::to_string(stand_in.child())));
  EXPECT_EQ(std::vector<pid_t>(),
            Survivors(stand_in.tree(), stand_in.tree_pidfds()));
  EXPECT_TRUE(Exited(stand_in.child_pidfd(), kDeadlineMs));
  EXPECT_TRUE(bystander.Alive());
}

INSTANTIATE_TEST_SUITE_P(Both, TreeTest,
                         ::testing::Values(Mechanism::kCgroup,
                                           Mechanism::kFallback,
                                           Mechanism::kSession,
                                           Mechanism::kProcScan),
                         [](const ::testing::TestParamInfo<Mechanism>& i) {
                           return MechanismName(i.param);
                         });

// ---- Finding the cgroup ----------------------------------------------------

struct CgroupLayout {
  const char* name;
  const char* proc_cgroup;
  const char* mountinfo;
  const char* directory;  // "" when none is found
};

void PrintTo(const CgroupLayout& layout, std::ostream* out) {
  *out << layout.name << " (directory \"" << layout.directory << "\")";
}

const CgroupLayout kLayouts[] = {
    {"Unified", "0::/user.slice/session-2.scope\n",
     "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n",
     "/sys/fs/cgroup/user.slice/session-2.scope"},
    {"Hybrid", "4:memory:/a\n0::/\n",
     "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
     "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
     "/sys/fs/cgroup/unified"},
    {"MountOfPart", "0::/outer/inner\n",
     "7 1 0:5 /outer /mnt/cg\\040two rw shared:3 - cgroup2 none rw\n",
     "/mnt/cg two/inner"},
    {"OutsideTheMountedPart", "0::/elsewhere\n",
     "7 1 0:5 /outer /mnt/cg rw - cgroup2 none rw\n", ""},
    {"PrefixIsNotAParent", "0::/outerx/y\n",
     "7 1 0:5 /outer /mnt/cg rw - cgroup2 none rw\n", ""},
    {"OnlyVersionOne", "4:memory:/a\n",
     "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", ""},
    {"OutsideTheNamespace", "0::/../../x\n",
     "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", ""},
};

class CgroupPaths : public ::testing::TestWithParam<CgroupLayout> {};

TEST_P(CgroupPaths, FindsTheOwnDirectory) {
  const CgroupLayout& layout = GetParam();
  std::string own, directory;
  bool found = cgroup_paths::OwnPath(layout.proc_cgroup, &own) &&
               cgroup_paths::Directory(layout.mountinfo, own, &directory);
  EXPECT_EQ(layout.directory, found ? directory : "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, CgroupPaths, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<CgroupLayout>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
