// The program inside tmux and GNU screen, run in a pane as a user runs it.
// Every test starts a private server (its own socket in a temporary
// directory, no configuration file) as the user it tests with, and ends it
// by that socket; no other server is touched. The tests run as the user who
// runs them, and as uid 65534 where that user is root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"
#include "texts.h"

namespace {

const std::string kProgram = KELDRUNE_PATH;
const std::string kWindowHelper = WINDOW_HELPER_PATH;

// The other tests run the program on terminals of their own: a tmux or
// screen that the tests themselves run inside must not get their windows.
const bool kOutsideAnyMultiplexer = [] {
  for (const char* name : {"TMUX", "TMUX_PANE", "STY", "WINDOW"})
    unsetenv(name);
  return true;
}();

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// Waits until `path` holds a whole line; returns its text, or "" on timeout.
std::string AwaitLine(const std::string& path, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  do {
    std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    usleep(20000);
  } while (NowMs() < deadline);
  return "";
}

[[noreturn]] void BecomeAndExec(uid_t uid, const std::vector<std::string>& argv,
                                const std::vector<std::string>& environment) {
  if (uid != geteuid() &&
      (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
       setresuid(uid, uid, uid) != 0))
    _exit(125);
  std::vector<char*> args, env;
  std::vector<std::string> a = argv, e = environment;
  for (std::string& s : a) args.push_back(&s[0]);
  for (std::string& s : e) env.push_back(&s[0]);
  args.push_back(nullptr);
  env.push_back(nullptr);
  execvpe(args[0], args.data(), env.data());
  _exit(126);
}

// Runs a multiplexer client as `uid` and returns what it printed, waiting
// at most 20 s.
std::string RunAs(uid_t uid, const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(null, 2);
    BecomeAndExec(uid, argv, environment);
  }
  close(fds[1]);
  std::string output;
  int64_t deadline = NowMs() + 20000;
  for (int64_t left; (left = deadline - NowMs()) > 0;) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(pid, SIGKILL);  // only if it hangs; it has normally ended
  waitpid(pid, nullptr, 0);
  return output;
}

bool HaveProgram(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null").c_str()) ==
         0;
}

// A private directory for one run, owned by the user the test runs as: the
// server's socket, the scripts, and what the child writes.
class RunDirectory {
 public:
  explicit RunDirectory(uid_t uid) {
    char pattern[] = "/tmp/keldrune-window-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = pattern;
    if (chown(path_.c_str(), uid, uid) != 0)
      error_ =
          "chown to uid " + std::to_string(uid) + ": " + std::strerror(errno);
  }
  ~RunDirectory() {
    if (!path_.empty()) system(("rm -rf " + Quote(path_)).c_str());
  }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  // Why the directory could not be made; "" when it was.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// Whom a test runs the program as: the user running the tests (as root,
// keldrune takes a cgroup; as anyone else, it walks), or uid 65534, which
// only root can become.
enum class User { kOwn, kNobody };

uid_t UidOf(User user) { return user == User::kOwn ? geteuid() : kNobody; }

std::string UserName(User user) {
  return user == User::kOwn ? "OwnUser" : "Uid65534";
}

void PrintTo(User user, std::ostream* out) {
  *out << (user == User::kOwn ? "the user running the tests" : "uid 65534");
}

// The environment a user's server starts with: nothing of an outer server.
std::vector<std::string> CleanEnvironment(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "SHELL=/bin/sh",
          "TERM=xterm", "LANG=C"};
}

// What the pane runs: `keldrune` with `arguments`, its standard error and
// exit status kept in files, then a long sleep so the pane stays to look at.
std::string PaneScript(const RunDirectory& dir, const std::string& keldrune,
                       const std::string& environment,
                       const std::vector<std::string>& arguments,
                       const std::string& redirect) {
  std::string line = environment + " " + Quote(keldrune);
  for (const std::string& a : arguments) line += " " + Quote(a);
  // Ctrl-C in the pane reaches this shell too: it stays to write the status.
  return "trap : INT\n" + line + " " + redirect + " 2>" + Quote(dir / "err") +
         "\necho $? >" + Quote(dir / "status") + "\nexec sleep 600\n";
}

// The child: writes what its standard input is and which pane it was told
// it is in, reads a line typed into its window, then leaves three processes
// that try to escape: a background grandchild, a double-forked daemon in a
// session of its own, and a plain one. Their pids go to "pids".
std::string ChildScript(const RunDirectory& dir) {
  std::string d = Quote(dir / "");
  return "PATH=/usr/bin:/bin\n"
         "cd " +
         d +
         "\n"
         "readlink /proc/self/fd/0 >stdin.part; mv stdin.part stdin\n"
         "echo \"$TMUX_PANE $WINDOW\" >pane\n"
         "[ -n \"$READ_KEY\" ] && read key && echo \"$key\" >key\n"
         "(sleep 99 & echo $! >>pids)\n"
         "setsid sh -c 'sleep 99 & echo $! >>pids'\n"
         "sleep 99 & echo $! >>pids\n"
         "wait\n";
}

class Tmux {
 public:
  Tmux(uid_t uid, const RunDirectory& dir, const std::string& name = "tmux")
      : uid_(uid), socket_(dir / name) {}
  ~Tmux() { Client({"kill-server"}); }

  // A server whose one session's window runs `command` (no shell between).
  void Start(const std::vector<std::string>& command, const std::string& home) {
    std::vector<std::string> argv = {
        "tmux", "-S", socket_, "-f",  "/dev/null", "new-session", "-d",
        "-s",   "t",  "-x",    "100", "-y",        "30",          "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    RunAs(uid_, argv, CleanEnvironment(home));
  }

  std::string Client(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"tmux", "-S", socket_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAs(uid_, argv, {"PATH=/usr/bin:/bin", "HOME=/"});
  }

  // "index active name" of every window.
  std::vector<std::string> Windows() {
    std::istringstream lines(
        Client({"list-windows", "-t", "t", "-F",
                "#{window_index} #{window_active} #{window_name}"}));
    std::vector<std::string> windows;
    for (std::string line; std::getline(lines, line);) windows.push_back(line);
    return windows;
  }

  bool AwaitWindowCount(size_t count, int timeout_ms) {
    int64_t deadline = NowMs() + timeout_ms;
    while (Windows().size() != count) {
      if (NowMs() >= deadline) return false;
      usleep(50000);
    }
    return true;
  }

  std::string PaneOf(const std::string& target, const std::string& format) {
    std::string value = Client({"display-message", "-p", "-t", target, format});
    return value.substr(0, value.find('\n'));
  }

  const std::string& socket() const { return socket_; }

 private:
  uid_t uid_;
  std::string socket_;
};

// Follows processes by pidfd, so that a reused pid cannot pass for one.
class Survivors {
 public:
  ~Survivors() {
    for (int fd : pidfds_) {
      syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      close(fd);
    }
  }
  bool Follow(const std::string& file, size_t count) {
    for (pid_t pid : ReadPids(file, count, 15000)) {
      int fd = OpenPidfd(pid);
      if (fd < 0) return false;
      pidfds_.push_back(fd);
    }
    return pidfds_.size() == count;
  }
  // How many are still running after `timeout_ms`.
  int After(int timeout_ms) {
    int alive = 0;
    for (int fd : pidfds_)
      if (!EndsWithin(fd, timeout_ms)) ++alive;
    return alive;
  }

 private:
  std::vector<int> pidfds_;
};

// A run that gets a window or not, and what keldrune says about it.
struct WindowCase {
  const char* name;
  std::string environment;  // for env(1), before keldrune
  std::string redirect;     // of keldrune's standard output
  bool window;
  std::string error;  // keldrune's standard error
};

class InTmux : public testing::TestWithParam<User> {
 protected:
  void SetUp() override {
    if (!HaveProgram("tmux"))
      GTEST_SKIP() << "needs tmux, which is not on the PATH";
    if (GetParam() == User::kNobody && !CanBecomeOtherUsers())
      GTEST_SKIP() << "needs root, to run keldrune as uid 65534";
    uid_ = UidOf(GetParam());
    keldrune_ = kProgram;
    if (uid_ != geteuid()) {
      copies_.reset(new ProgramCopies({kProgram, kWindowHelper}));
      ASSERT_EQ(copies_->error(), "");
      keldrune_ = (*copies_)(kProgram);
    }
    dir_.reset(new RunDirectory(uid_));
    ASSERT_EQ(dir_->error(), "");
    tmux_.reset(new Tmux(uid_, *dir_));
    WriteFile(*dir_ / "child.sh", ChildScript(*dir_));
    // Named so that the title needs escaping on tmux's command line: a
    // format character, and a ';' at the end that would end the command.
    program_ = *dir_ / "run#1;";
    ASSERT_EQ(symlink("/bin/sh", program_.c_str()), 0) << std::strerror(errno);
    title_ = Title(program_);
  }

  // Starts keldrune in the server's first window.
  void Run(const std::string& time, const std::string& environment = "",
           const std::string& redirect = "", const std::string& program = "") {
    WriteFile(*dir_ / "pane.sh",
              PaneScript(*dir_, keldrune_, environment,
                         {program.empty() ? program_ : program, time,
                          "-a" + (*dir_ / "child.sh")},
                         redirect));
    tmux_->Start({"sh", *dir_ / "pane.sh"}, *dir_ / "");
  }

  std::string Status(int timeout_ms = 20000) {
    return AwaitLine(*dir_ / "status", timeout_ms);
  }

  // Runs keldrune for a second as `c` says and checks where the child ran.
  // Each run has a server of its own: a new one on the socket of one just
  // killed may find it still going away.
  void ExpectRun(const WindowCase& c) {
    SCOPED_TRACE(c.name);
    tmux_.reset(new Tmux(uid_, *dir_, "tmux" + std::to_string(++servers_)));
    unlink((*dir_ / "err").c_str());
    unlink((*dir_ / "status").c_str());
    unlink((*dir_ / "stdin").c_str());
    unlink((*dir_ / "pids").c_str());
    Run("-s1", "env " + c.environment, c.redirect);
    std::string stdin_target = AwaitLine(*dir_ / "stdin", 10000);
    EXPECT_EQ(tmux_->Windows().size(), c.window ? 2u : 1u);
    if (c.window)
      EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
    else
      EXPECT_EQ(stdin_target, "/dev/null\n");
    EXPECT_EQ(Status(), "0\n");
    EXPECT_EQ(ReadFile(*dir_ / "err"), c.error);
  }

  uid_t uid_ = 0;
  std::unique_ptr<ProgramCopies> copies_;
  std::string keldrune_;
  std::unique_ptr<RunDirectory> dir_;
  std::unique_ptr<Tmux> tmux_;
  std::string program_, title_;
  int servers_ = 0;
};

// The window under the title, in the background; the child on its own
// terminal, reading keys typed there; every escaping process ended with
// the tree; the window gone with it. On both ways of ending the tree where
// the tests run as root: the cgroup, and the subreaper of uid 65534.
TEST_P(InTmux, ChildRunsInABackgroundWindowAndEndsWithItsTree) {
  Run("-s4", "READ_KEY=1");
  ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000)) << ReadFile(*dir_ / "err");
  std::vector<std::string> windows = tmux_->Windows();
  EXPECT_EQ(windows[0].substr(0, 4), "0 1 ");  // keldrune's stays current
  EXPECT_EQ(windows[1], "1 0 " + title_);
  tmux_->Client({"send-keys", "-t", "t:1", "typed in the window", "Enter"});

  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  EXPECT_EQ(ReadFile(*dir_ / "key"), "typed in the window\n");
  EXPECT_EQ(ReadFile(*dir_ / "stdin"),
            tmux_->PaneOf("t:1", "#{pane_tty}") + "\n");
  EXPECT_NE(ReadFile(*dir_ / "stdin"),
            tmux_->PaneOf("t:0", "#{pane_tty}") + "\n");
  EXPECT_EQ(ReadFile(*dir_ / "pane"),
            tmux_->PaneOf("t:1", "#{pane_id}") + " \n");

  EXPECT_EQ(Status(), "0\n");
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

std::string NameOf(const testing::TestParamInfo<User>& info) {
  return UserName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Users, InTmux,
                         testing::Values(User::kOwn, User::kNobody), NameOf);

class InTmuxOwnUser : public InTmux {};
INSTANTIATE_TEST_SUITE_P(Only, InTmuxOwnUser, testing::Values(User::kOwn),
                         NameOf);

TEST_P(InTmuxOwnUser, StartErrorLeavesNoWindow) {
  Run("-s4", "", "", *dir_ / "missing");
  EXPECT_EQ(Status(), "3\n");
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
  EXPECT_NE(tmux_->Client({"capture-pane", "-p", "-t", "t:0"})
                .find("DosStartSession error: return code = 2"),
            std::string::npos);
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

TEST_P(InTmuxOwnUser, EscKeepsTheWindowAndCtrlCEndsIt) {
  Run("-s2");
  ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000));
  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  tmux_->Client({"send-keys", "-t", "t:0", "Escape"});
  usleep(3500000);  // past the allowance
  EXPECT_NE(tmux_->Client({"capture-pane", "-p", "-t", "t:0"})
                .find("will run indefinitely."),
            std::string::npos);
  EXPECT_EQ(tmux_->Windows().size(), 2u);
  EXPECT_EQ(tree.After(0), 3);

  tmux_->Client({"send-keys", "-t", "t:0", "C-c"});
  EXPECT_EQ(Status(), "130\n");
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
}

TEST_P(InTmuxOwnUser, WindowClosedEarlyLeavesTheWatchToItsEnd) {
  int64_t start = NowMs();
  Run("-s3");
  ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000));
  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  tmux_->Client({"kill-window", "-t", "t:1"});
  EXPECT_EQ(Status(), "0\n");
  EXPECT_GE(NowMs() - start, 2500);  // three slices of 959 ms
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

// When no window is made, the child runs as it would outside a multiplexer:
// standard input from /dev/null, output with keldrune's. Where one was
// wanted and could not be had, one line says so.
TEST_P(InTmuxOwnUser, WindowOnlyWhenWantedAndPossible) {
  const WindowCase cases[] = {
      {"output redirected", "", ">/dev/null", false, ""},
      {"KELDRUNE_WINDOW=0", "KELDRUNE_WINDOW=0", "", false, ""},
      {"KELDRUNE_WINDOW=1 with output redirected", "KELDRUNE_WINDOW=1",
       ">/dev/null", true, ""},
      // Inside a tmux that gave no window, no session of the same tmux is
      // tried, and on a pane there is no virtual console to take.
      {"tmux missing from PATH", "PATH=/nonexistent", "", false,
       "keldrune: no terminal of its own for the program (tmux window: tmux "
       "is not on the PATH; not on a virtual console; no desktop); it runs "
       "without one\n"},
  };
  for (const WindowCase& c : cases) ExpectRun(c);
}

// As root, inside a server that belongs to someone else.
TEST_P(InTmuxOwnUser, NoWindowInAnotherUsersServer) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to start a tmux server as uid 65534";
  RunDirectory other_dir(kNobody);
  ASSERT_EQ(other_dir.error(), "");
  Tmux other(kNobody, other_dir);
  other.Start({"sleep", "600"}, other_dir / "");
  // Only that kind: root's own tmux would give a detached session.
  ExpectRun({"another user's server",
             "KELDRUNE_WINDOW=multiplexer TMUX=" + other.socket() + ",1,0", "",
             false,
             "keldrune: no terminal of its own for the program (tmux window: "
             "its server belongs to another user); it runs without one\n"});
}

// GNU screen: the window under the title, the child on its terminal, the
// tree ended with the window.
TEST(InScreen, ChildRunsInAWindowOfItsOwn) {
  if (!HaveProgram("screen"))
    GTEST_SKIP() << "needs GNU screen, which is not on the PATH";
  const uid_t self = geteuid();
  RunDirectory dir(self);
  ASSERT_EQ(dir.error(), "");
  std::string screens = dir / "screens";
  mkdir(screens.c_str(), 0700);
  WriteFile(dir / "child.sh", ChildScript(dir));
  // Named so that the title needs escaping on screen's command line, which
  // expands variables, backslashes and ^ escapes.
  std::string program = dir / "run$HOME\\t^a";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  WriteFile(dir / "pane.sh",
            PaneScript(dir, kProgram, "",
                       {program, "-s3", "-a" + (dir / "child.sh")}, ""));
  std::string session = "keldrune-test-" + std::to_string(getpid());
  std::vector<std::string> environment = CleanEnvironment(dir / "");
  environment.push_back("SCREENDIR=" + screens);
  RunAs(self, {"screen", "-S", session, "-d", "-m", "sh", dir / "pane.sh"},
        environment);

  Survivors tree;
  bool followed = tree.Follow(dir / "pids", 3);
  std::string title = RunAs(
      self, {"screen", "-S", session, "-p", "1", "-Q", "title"}, environment);
  std::string pane = ReadFile(dir / "pane");
  std::string stdin_target = ReadFile(dir / "stdin");
  std::string status = AwaitLine(dir / "status", 20000);
  int survivors = tree.After(5000);
  RunAs(self, {"screen", "-S", session, "-X", "quit"}, environment);

  ASSERT_TRUE(followed) << ReadFile(dir / "err");
  EXPECT_EQ(title, Title(program));
  EXPECT_EQ(pane, " 1\n");
  EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
  EXPECT_EQ(status, "0\n");
  EXPECT_EQ(survivors, 0);
  EXPECT_EQ(ReadFile(dir / "err"), "");
}

}  // namespace
