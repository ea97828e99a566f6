// Processes of a run's tree, followed from outside through pidfds, so that
// a pid the kernel has given to a new process cannot pass for one of them.
#ifndef KELDRUNE_TESTS_END_TO_END_FOLLOWED_H_
#define KELDRUNE_TESTS_END_TO_END_FOLLOWED_H_

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "end_to_end/run_program.h"

// How long a tree may take to write its pids. It is the tree's own start,
// so a busy machine can stretch it far.
const int kTreeStartMs = 30000;

// A process the test did not start as its child, followed through a pidfd.
inline int OpenPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// True when the process behind `pidfd` has ended within `timeout_ms`.
inline bool EndsWithin(int pidfd, int timeout_ms) {
  pollfd p = {pidfd, POLLIN, 0};
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int n =
        poll(&p, 1, static_cast<int>(std::max<int64_t>(0, deadline - NowMs())));
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

// Reads process ids, one a line, once the file holds `count` of them.
inline std::vector<pid_t> ReadPids(const std::string& path, size_t count,
                                   int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  std::vector<pid_t> pids;
  do {
    pids.clear();
    std::ifstream in(path);
    for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
    if (pids.size() >= count) break;
    usleep(20000);
  } while (NowMs() < deadline);
  return pids;
}

// The processes a test follows. Whatever of them still runs when the object
// goes is killed, whichever way the test ended.
class Followed {
 public:
  Followed() = default;
  ~Followed() { Forget(); }
  Followed(const Followed&) = delete;
  Followed& operator=(const Followed&) = delete;

  // Follows `pid`; "" or why it cannot.
  std::string Add(pid_t pid) {
    int fd = OpenPidfd(pid);
    if (fd < 0)
      return "process " + std::to_string(pid) +
             " cannot be followed: " + std::strerror(errno);
    pidfds_.push_back(fd);
    return "";
  }

  // Follows the `count` processes whose pids are written to `file`, one a
  // line, once they are all there; "" or what went wrong.
  std::string FromFile(const std::string& file, size_t count,
                       int timeout_ms = kTreeStartMs) {
    std::vector<pid_t> pids = ReadPids(file, count, timeout_ms);
    if (pids.size() < count)
      return "found " + std::to_string(pids.size()) + " of " +
             std::to_string(count) + " pids in " + file + " within " +
             std::to_string(timeout_ms) + " ms";
    for (pid_t pid : pids) {
      std::string why = Add(pid);
      if (!why.empty()) return why;
    }
    return "";
  }

  // How many still run once each has had until `timeout_ms` from now to end.
  int RunningAfter(int timeout_ms) const {
    int64_t deadline = NowMs() + timeout_ms;
    int running = 0;
    for (int fd : pidfds_)
      if (!EndsWithin(
              fd, static_cast<int>(std::max<int64_t>(0, deadline - NowMs()))))
        ++running;
    return running;
  }

  bool AllEndWithin(int timeout_ms) const {
    return RunningAfter(timeout_ms) == 0;
  }

  bool AnyEnded() const {
    for (int fd : pidfds_)
      if (EndsWithin(fd, 0)) return true;
    return false;
  }

  // Kills what still runs and follows nothing any more.
  void Forget() {
    for (int fd : pidfds_) {
      syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      close(fd);
    }
    pidfds_.clear();
  }

  size_t size() const { return pidfds_.size(); }

 private:
  std::vector<int> pidfds_;
};

#endif  // KELDRUNE_TESTS_END_TO_END_FOLLOWED_H_
