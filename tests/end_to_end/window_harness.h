// What the tests of the child's own window share: files and scripts in a
// private directory, clients of tmux run as a given user, a private tmux
// server ended by its socket, and the child tree's processes followed
// through pidfds.
#ifndef KELDRUNE_TESTS_END_TO_END_WINDOW_HARNESS_H_
#define KELDRUNE_TESTS_END_TO_END_WINDOW_HARNESS_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/run_program.h"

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
  if (uid != 0 &&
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
  if (pid < 0) std::abort();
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
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    if (chown(path_.c_str(), uid, uid) != 0) std::abort();
  }
  ~RunDirectory() { system(("rm -rf " + Quote(path_)).c_str()); }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// The environment a user's server starts with: nothing of an outer server.
inline std::vector<std::string> CleanEnvironment(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "SHELL=/bin/sh",
          "TERM=xterm", "LANG=C"};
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
         "readlink /proc/self/fd/0 >stdin.part; mv stdin.part stdin\n"
         "echo \"$TMUX_PANE $WINDOW\" >pane\n"
         "echo \"$TERM\" >term\n"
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
  // The server on `socket`, such as the default one under a TMUX_TMPDIR.
  Tmux(uid_t uid, const std::string& socket) : uid_(uid), socket_(socket) {}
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

#endif  // KELDRUNE_TESTS_END_TO_END_WINDOW_HARNESS_H_
