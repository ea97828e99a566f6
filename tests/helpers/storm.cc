// A process tree that forks as fast as it can, for the tests of the kill.
//   storm UID NPROC SECONDS [ignore-term]
// Runs as UID under a cap of NPROC processes of that user (RLIMIT_NPROC):
// started as root, it takes UID itself, since the cap does not hold for
// root. Each process starts a session of its own and forks without end;
// after each fork the parent ends half the time, so its child becomes an
// orphan of whichever subreaper is above. At the cap forks fail and are
// tried again, and every process that ends frees a place for the next.
// Every process ends by itself SECONDS after the first started, so a storm
// outlives a failed test by no more than that. With ignore-term every
// process ignores SIGTERM, so that only the kill ends the storm.
#include <grp.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[]) {
  if (argc != 4 && (argc != 5 || std::strcmp(argv[4], "ignore-term") != 0))
    return 2;
  if (argc == 5) std::signal(SIGTERM, SIG_IGN);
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
  const time_t end = now.tv_sec + seconds;
  for (unsigned n = 0;; ++n) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec >= end) _exit(0);
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      continue;
    }
    if (pid > 0 && (n & 1) != 0) _exit(0);
  }
}
