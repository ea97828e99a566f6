// A process tree that forks as fast as it can, for the tests of the kill.
//   storm UID NPROC SECONDS [ignore-term] [stay] [on-term]
// Runs as UID under a cap of NPROC processes of that user (RLIMIT_NPROC):
// started as root, it takes UID itself, since the cap does not hold for
// root. Each process starts a session of its own and forks without end;
// after each fork the parent ends half the time, so its child becomes an
// orphan of whichever subreaper is above. At the cap forks fail and are
// tried again, and every process that ends frees a place for the next.
// Every process ends by itself SECONDS after the first started, so a storm
// outlives a failed test by no more than that. The words after SECONDS:
//   ignore-term  every process ignores SIGTERM, so that only the kill ends
//                the storm
//   stay         no process ends before SECONDS: the storm fills its cap
//                and every process goes on trying to fork
//   on-term      the first process waits quietly until SIGTERM comes, and
//                storms from its handler; its processes, forked in the
//                handler, hold SIGTERM blocked, so only the kill ends them
#include <grp.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

time_t g_end = 0;
bool g_stay = false;

[[noreturn]] void Storm() {
  for (unsigned n = 0;; ++n) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec >= g_end) _exit(0);
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      continue;
    }
    if (pid > 0 && !g_stay && (n & 1) != 0) _exit(0);
  }
}

void StormOnTerm(int) { Storm(); }

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) return 2;
  bool ignore_term = false, on_term = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "ignore-term") == 0)
      ignore_term = true;
    else if (std::strcmp(argv[i], "stay") == 0)
      g_stay = true;
    else if (std::strcmp(argv[i], "on-term") == 0)
      on_term = true;
    else
      return 2;
  }
  uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
  rlim_t cap = static_cast<rlim_t>(std::atol(argv[2]));
  long seconds = std::atol(argv[3]);
  if (uid == 0 || cap == 0 || seconds <= 0) return 2;
  rlimit limit = {cap, cap};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
  if (getuid() != uid &&
      (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
       setresuid(uid, uid, uid) != 0))
    return 3;
  if (getuid() != uid || geteuid() != uid) return 3;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  g_end = now.tv_sec + seconds;
  if (on_term) {
    // SIGTERM stays blocked in the handler, and in every process forked
    // there, whatever ignore-term says.
    std::signal(SIGTERM, StormOnTerm);
    for (;;) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec >= g_end) _exit(0);
      sleep(1);
    }
  }
  if (ignore_term) std::signal(SIGTERM, SIG_IGN);
  Storm();
}
