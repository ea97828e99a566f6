// The processes of a user of the tests' own, which the tests start as that
// user (a storm, say) and count, wait for and end by that user alone.
#ifndef KELDRUNE_TESTS_END_TO_END_USER_PROCESSES_H_
#define KELDRUNE_TESTS_END_TO_END_USER_PROCESSES_H_

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "end_to_end/run_program.h"

// Running processes of `uid`; zombies do not count: they wait only for a
// parent to reap them.
inline int LiveProcessesOf(uid_t uid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = readdir(proc)) {
    std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + name + "/status");
    std::string line;
    bool zombie = false, ours = false;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "State:") == 0)
        zombie = line.find('Z') != std::string::npos;
      if (line.compare(0, 4, "Uid:") == 0) {
        unsigned real = 0;
        ours = std::sscanf(line.c_str() + 4, "%u", &real) == 1 && real == uid;
      }
    }
    if (ours && !zombie) ++count;
  }
  closedir(proc);
  return count;
}

// Polls until no running process of `uid` is left; false at the deadline.
inline bool NoneLeftWithin(uid_t uid, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  while (LiveProcessesOf(uid) != 0) {
    if (NowMs() >= deadline) return false;
    usleep(50000);
  }
  return true;
}

// Kills every process of `uid`, as that user: kill(-1) reaches them all.
inline void KillAllOf(uid_t uid) {
  for (int round = 0; round < 20 && LiveProcessesOf(uid) != 0; ++round) {
    pid_t killer = fork();
    if (killer == 0) {
      if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0)
        kill(-1, SIGKILL);
      _exit(0);
    }
    while (killer > 0 && waitpid(killer, nullptr, 0) < 0 && errno == EINTR) {
    }
    usleep(100000);
  }
}

// The test itself at the lowest real-time priority while it lives, as
// keldrune takes it as root: a storm shares the processors with the test,
// and would otherwise keep the test's own look at it (a scan of /proc) from
// running for a minute on a busy machine. What the test starts does not
// inherit it.
class ObserverPriority {
 public:
  ObserverPriority() {
    saved_ = sched_getscheduler(0);
    sched_getparam(0, &saved_param_);
    sched_param lowest = {};
    lowest.sched_priority = sched_get_priority_min(SCHED_RR);
    raised_ =
        sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &lowest) == 0;
  }
  ~ObserverPriority() {
    if (raised_) sched_setscheduler(0, saved_, &saved_param_);
  }
  ObserverPriority(const ObserverPriority&) = delete;
  ObserverPriority& operator=(const ObserverPriority&) = delete;

 private:
  int saved_ = SCHED_OTHER;
  sched_param saved_param_ = {};
  bool raised_ = false;
};

#endif  // KELDRUNE_TESTS_END_TO_END_USER_PROCESSES_H_
