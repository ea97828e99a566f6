// Running the built programs and their clients as another user. A build
// tree under a home directory of mode 0700 (root's own, or an ordinary
// user's) is out of that user's reach, so what it runs is copied into a
// fresh directory that every user may search, in a temporary file system
// that lets it run.
#ifndef KELDRUNE_TESTS_END_TO_END_OTHER_USER_H_
#define KELDRUNE_TESTS_END_TO_END_OTHER_USER_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "end_to_end/run_program.h"

// The user the tests run the program as when they need someone else: it
// exists on every Debian system and owns nothing.
const uid_t kNobody = 65534;

// Only root may become another user.
inline bool CanBecomeOtherUsers() { return geteuid() == 0; }

// Copies of programs, runnable by any user, for as long as the object lives.
class ProgramCopies {
 public:
  explicit ProgramCopies(const std::vector<std::string>& programs) {
    for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"}) {
      struct statvfs filesystem;
      if (statvfs(base, &filesystem) != 0 ||
          (filesystem.f_flag & ST_NOEXEC) != 0)
        continue;
      std::string pattern = std::string(base) + "/keldrune-programs-XXXXXX";
      if (mkdtemp(&pattern[0]) == nullptr) continue;
      directory_ = pattern;
      break;
    }
    if (directory_.empty()) {
      error_ = "no temporary directory that lets programs run";
      return;
    }
    maker_ = getpid();
    std::error_code error;
    std::filesystem::permissions(directory_, std::filesystem::perms(0755),
                                 error);
    for (const std::string& program : programs) {
      std::string copy = (*this)(program);
      if (!error)
        std::filesystem::copy_file(program, copy,
                                   std::filesystem::copy_options::none, error);
      if (!error)
        std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
      if (error) {
        error_ =
            "cannot copy " + program + " to " + copy + ": " + error.message();
        return;
      }
    }
  }

  // Removed by the process that made it, not by a child that exits.
  ~ProgramCopies() {
    if (directory_.empty() || getpid() != maker_) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  ProgramCopies(const ProgramCopies&) = delete;
  ProgramCopies& operator=(const ProgramCopies&) = delete;

  // The copy of `program`, which must be one of those copied.
  std::string operator()(const std::string& program) const {
    return directory_ + "/" + program.substr(program.rfind('/') + 1);
  }

  // Why the copies could not be made; "" when they were.
  const std::string& error() const { return error_; }

 private:
  std::string directory_;
  std::string error_;
  pid_t maker_ = -1;
};

// The copies of keldrune and its window helper that another user runs,
// made once, on first use.
inline const ProgramCopies& CopiesForOtherUsers() {
  static const ProgramCopies copies({kProgram, kWindowHelper});
  return copies;
}

// In a forked child: becomes `uid` where that is another user, and runs
// `argv` (looked up on the PATH of `environment`) with exactly that
// environment.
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

// How long a client of tmux, screen or the desktop may take. Each is a
// quick question to a server, which a busy machine can keep waiting.
const int kClientMs = 60000;

// Runs a client (of tmux, screen, the desktop) as `uid` and returns what it
// printed on standard output once it has ended.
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
  int64_t deadline = NowMs() + kClientMs;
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

#endif  // KELDRUNE_TESTS_END_TO_END_OTHER_USER_H_
