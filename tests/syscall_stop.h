// One process held by a test at one of its system calls, through ptrace:
// for a test that must act at an exact point of another process's work,
// such as keldrune's write that thaws its tree's cgroup, however busy the
// machine is. A delay would land anywhere.
#ifndef KELDRUNE_TESTS_SYSCALL_STOP_H_
#define KELDRUNE_TESTS_SYSCALL_STOP_H_

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

class SyscallStop {
 public:
  explicit SyscallStop(pid_t pid) : pid_(pid) {}
  ~SyscallStop() { Release(); }
  SyscallStop(const SyscallStop&) = delete;
  SyscallStop& operator=(const SyscallStop&) = delete;

  // Takes hold of the process; "" or why it cannot be. The process is
  // killed should the test end while it holds it.
  std::string Seize() {
    if (ptrace(PTRACE_SEIZE, pid_, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
      return std::string("ptrace cannot take the process: ") +
             std::strerror(errno);
    seized_ = true;
    int status;
    if (ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0 ||
        !NextStop(&status, 60000))
      return "the process did not stop";
    return "";
  }

  // Lets the process run until it enters a write of exactly `text` to a
  // file whose path ends in `suffix`, and holds it there, before the write.
  // False when it ends first, or when `timeout_ms` passes.
  bool StopAtWrite(const std::string& suffix, const std::string& text,
                   int timeout_ms) {
    int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
      int status;
      if (!Resume() || !NextStop(&status, deadline - NowMs())) return false;
      __ptrace_syscall_info info = {};
      if (!AtSyscall(status) ||
          ptrace(PTRACE_GET_SYSCALL_INFO, pid_,
                 reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
          info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_write ||
          info.entry.args[2] != text.size())
        continue;
      if (Wrote(info.entry.args[0], info.entry.args[1], suffix, text))
        return true;
    }
  }

  // Lets the call it holds go on to its end, and holds the process there.
  bool FinishCall(int timeout_ms) {
    int status;
    return Resume() && NextStop(&status, timeout_ms) && AtSyscall(status);
  }

  // Kills the process where it is held, and waits until it has ended. A
  // child of the test's is left to the test to reap.
  void Kill() {
    if (!seized_ || ended_) return;
    kill(pid_, SIGKILL);
    siginfo_t info = {};
    int own = ParentOf(pid_) == getpid() ? WNOWAIT : 0;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info,
                  WEXITED | __WALL | own) != 0 &&
           errno == EINTR) {
    }
    ended_ = true;
  }

  // Lets go of the process, which runs on, unless it has ended.
  void Release() {
    if (seized_ && !ended_)
      ptrace(PTRACE_DETACH, pid_, nullptr,
             reinterpret_cast<void*>(static_cast<intptr_t>(pending_)));
    seized_ = false;
  }

 private:
  static int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  }

  static pid_t ParentOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.compare(0, 5, "PPid:") == 0) return std::atoi(&line[5]);
    return 0;
  }

  static bool AtSyscall(int status) {
    return WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80);
  }

  // Resumes it up to its next system call, passing on a signal it was
  // stopped for.
  bool Resume() {
    int signal_number = pending_;
    pending_ = 0;
    return ptrace(PTRACE_SYSCALL, pid_, nullptr,
                  reinterpret_cast<void*>(
                      static_cast<intptr_t>(signal_number))) == 0;
  }

  // Waits for the next stop, up to `timeout_ms`; false when the process
  // ended or the time ran out. A stop for a signal keeps the signal for
  // the next Resume.
  bool NextStop(int* status, int64_t timeout_ms) {
    sigset_t child, saved;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &saved);
    int64_t deadline = NowMs() + timeout_ms;
    bool stopped = false;
    for (;;) {
      pid_t got = waitpid(pid_, status, __WALL | WNOHANG);
      if (got == pid_) {
        if (WIFEXITED(*status) || WIFSIGNALED(*status)) {
          ended_ = true;
        } else {
          stopped = true;
          if (!AtSyscall(*status) && (*status >> 16) == 0)
            pending_ = WSTOPSIG(*status);  // a signal-delivery stop
        }
        break;
      }
      if ((got < 0 && errno != EINTR) || NowMs() >= deadline) break;
      timespec pause = {0, 10 * 1000 * 1000};
      sigtimedwait(&child, nullptr, &pause);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return stopped;
  }

  // True when the call writes `text` from `buffer` to descriptor `fd`,
  // which names a path that ends in `suffix`.
  bool Wrote(uint64_t fd, uint64_t buffer, const std::string& suffix,
             const std::string& text) {
    char target[4096];
    std::string link =
        "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n < static_cast<ssize_t>(suffix.size()) ||
        suffix.compare(0, std::string::npos, target + n - suffix.size(),
                       suffix.size()) != 0)
      return false;
    std::string written(text.size(), '\0');
    iovec local = {&written[0], written.size()};
    iovec remote = {reinterpret_cast<void*>(buffer), written.size()};
    return process_vm_readv(pid_, &local, 1, &remote, 1, 0) ==
               static_cast<ssize_t>(written.size()) &&
           written == text;
  }

  pid_t pid_;
  bool seized_ = false;
  bool ended_ = false;
  int pending_ = 0;
};

#endif  // KELDRUNE_TESTS_SYSCALL_STOP_H_
