// The test process in a cgroup of its own, below the one it started in, for
// as long as the object lives. Every keldrune start ends the stale groups
// it finds beside its own: a group a test leaves stale on purpose must meet
// that test's keldrune alone, and not the keldrune of a test that runs
// beside it (nor one in a PID namespace of its own, which cannot see that
// the group's supervisor lives). Where the group cannot be made or joined
// the test runs where it is, and error() says why.
#ifndef KELDRUNE_TESTS_PRIVATE_CGROUP_H_
#define KELDRUNE_TESTS_PRIVATE_CGROUP_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tree/cgroup_paths.h"

class PrivateCgroup {
 public:
  PrivateCgroup() {
    std::string own;
    if (!cgroup_paths::OwnPath(Read("/proc/self/cgroup"), &own) ||
        !cgroup_paths::Directory(Read("/proc/self/mountinfo"), own, &parent_)) {
      error_ = "no cgroup v2 group of its own";
      return;
    }
    path_ = parent_ + "/test." + std::to_string(getpid());
    if (mkdir(path_.c_str(), 0755) != 0) {
      error_ = path_ + ": " + std::strerror(errno);
      path_.clear();
      return;
    }
    if (!Join(path_)) {
      error_ = path_ + "/cgroup.procs: " + std::strerror(errno);
      rmdir(path_.c_str());
      path_.clear();
    }
  }
  ~PrivateCgroup() {
    if (path_.empty()) return;
    Join(parent_);
    // What the test started and has not reaped yet keeps the group a
    // moment longer.
    for (int i = 0; i < 500 && rmdir(path_.c_str()) != 0 && errno == EBUSY;
         ++i) {
      struct timespec pause = {0, 10000000};
      nanosleep(&pause, nullptr);
    }
  }
  PrivateCgroup(const PrivateCgroup&) = delete;
  PrivateCgroup& operator=(const PrivateCgroup&) = delete;

  const std::string& error() const { return error_; }

 private:
  static std::string Read(const char* path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  // Moves this whole process ("0" names the writer) into `group`.
  static bool Join(const std::string& group) {
    int fd = open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool moved = write(fd, "0", 1) == 1;
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
  }

  std::string parent_, path_, error_;
};

#endif  // KELDRUNE_TESTS_PRIVATE_CGROUP_H_
