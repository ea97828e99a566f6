// What the tests of the child's own window share: files and scripts in a
// private directory, clients of tmux and screen run as a given user, a
// private tmux server ended by its socket, the child tree's processes
// followed through pidfds, and a fixture that runs keldrune in the first
// window of such a server, as the user running the tests or as uid 65534.
#ifndef KELDRUNE_TESTS_END_TO_END_WINDOW_HARNESS_H_
#define KELDRUNE_TESTS_END_TO_END_WINDOW_HARNESS_H_

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

inline const std::string kProgram = KELDRUNE_PATH;
inline const std::string kWindowHelper = WINDOW_HELPER_PATH;

// The other tests run the program on terminals of their own: a tmux or
// screen that the tests themselves run inside must not get their windows.
inline const bool kOutsideAnyMultiplexer = [] {
  for (const char* name : {"TMUX", "TMUX_PANE", "STY", "WINDOW"})
    unsetenv(name);
  return true;
}();

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// Waits until `path` holds a whole line; returns its text, or "" on timeout.
inline std::string AwaitLine(const std::string& path, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  do {
    std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    usleep(20000);
  } while (NowMs() < deadline);
  return "";
}

[[noreturn]] inline void BecomeAndExec(
    uid_t uid, const std::vector<std::string>& argv,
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
inline std::string RunAs(uid_t uid, const std::vector<std::string>& argv,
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

inline bool HaveProgram(const char* name) {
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

inline uid_t UidOf(User user) {
  return user == User::kOwn ? geteuid() : kNobody;
}

inline std::string UserName(User user) {
  return user == User::kOwn ? "OwnUser" : "Uid65534";
}

inline void PrintTo(User user, std::ostream* out) {
  *out << (user == User::kOwn ? "the user running the tests" : "uid 65534");
}

// The environment a user's server starts with: nothing of an outer server.
inline std::vector<std::string> CleanEnvironment(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "SHELL=/bin/sh",
          "TERM=xterm", "LANG=C"};
}

// What the pane runs: `keldrune` with `arguments`, its standard error and
// exit status kept in files, then a long sleep so the pane stays to look at.
inline std::string PaneScript(const RunDirectory& dir,
                              const std::string& keldrune,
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
inline std::string ChildScript(const RunDirectory& dir) {
  std::string d = Quote(dir / "");
  return "PATH=/usr/bin:/bin\n"
         "cd " +
         d +
         "\n"
         "echo \"$TMUX_PANE $WINDOW\" >pane\n"
         "echo \"${TMUX%%,*}\" >server\n"
         // Last, for the tests wait for it and then read the others.
         "readlink /proc/self/fd/0 >stdin.part; mv stdin.part stdin\n"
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

// A private GNU screen session (its own SCREENDIR in `dir`) run as the
// user running the tests, quit when the object goes.
class Screen {
 public:
  explicit Screen(const RunDirectory& dir)
      : uid_(geteuid()),
        session_("keldrune-test-" + std::to_string(getpid())),
        environment_(CleanEnvironment(dir / "")) {
    std::string screens = dir / "screens";
    mkdir(screens.c_str(), 0700);
    environment_.push_back("SCREENDIR=" + screens);
  }
  ~Screen() { Client({"-X", "quit"}); }

  // The session, detached, its first window running `script` under sh.
  void Start(const std::string& script) {
    RunAs(uid_, {"screen", "-S", session_, "-d", "-m", "sh", script},
          environment_);
  }

  std::string Client(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"screen", "-S", session_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAs(uid_, argv, environment_);
  }

 private:
  uid_t uid_;
  std::string session_;
  std::vector<std::string> environment_;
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

// The copies of keldrune and its window helper that another user runs: the
// build tree may be out of their reach. Made once, on first use.
inline const ProgramCopies& CopiesForOtherUsers() {
  static const ProgramCopies copies({kProgram, kWindowHelper});
  return copies;
}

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
      ASSERT_EQ(CopiesForOtherUsers().error(), "");
      keldrune_ = CopiesForOtherUsers()(kProgram);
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
  std::string keldrune_;
  std::unique_ptr<RunDirectory> dir_;
  std::unique_ptr<Tmux> tmux_;
  std::string program_, title_;
  int servers_ = 0;
};

inline std::string NameOf(const testing::TestParamInfo<User>& info) {
  return UserName(info.param);
}

#endif  // KELDRUNE_TESTS_END_TO_END_WINDOW_HARNESS_H_
