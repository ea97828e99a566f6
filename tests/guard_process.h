// The guard of a keldrune run, found from outside: the process named
// keldrune-guard that holds the directory of that keldrune's tree cgroup,
// keldrune.<pid>. What the guard holds, not its parentage (it is nobody's
// child of keldrune's), tells which run it guards.
#ifndef KELDRUNE_TESTS_GUARD_PROCESS_H_
#define KELDRUNE_TESTS_GUARD_PROCESS_H_

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

struct GuardProcess {
  pid_t pid = -1;     // as the test's pid namespace numbers it
  std::string group;  // the cgroup's directory, as the guard's link shows it
};

// The directory that descriptor `fd` of process `pid` names, when it is
// the cgroup of the keldrune its own pid namespace calls `keldrune`.
inline std::string TreeGroupIn(pid_t pid, const char* fd, pid_t keldrune) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string path(target, static_cast<std::size_t>(n));
  std::string name = "/keldrune." + std::to_string(keldrune);
  std::size_t at = path.rfind(name);
  if (at == std::string::npos) return "";
  std::string rest = path.substr(at + name.size());
  return rest.empty() || rest[0] == '-' ? path : "";
}

// Finds the guard of the keldrune that its own pid namespace numbers
// `keldrune`, waiting up to `timeout_ms`; pid -1 when none shows.
inline GuardProcess FindGuard(pid_t keldrune, int timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (DIR* proc = opendir("/proc")) {
      while (const dirent* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string at = "/proc/" + std::string(entry->d_name);
        std::string comm;
        std::getline(std::ifstream(at + "/comm"), comm);
        if (comm != "keldrune-guard") continue;
        DIR* fds = opendir((at + "/fd").c_str());
        if (fds == nullptr) continue;
        std::string group;
        while (const dirent* fd = readdir(fds))
          if (group.empty()) group = TreeGroupIn(pid, fd->d_name, keldrune);
        closedir(fds);
        if (!group.empty()) {
          closedir(proc);
          return {pid, group};
        }
      }
      closedir(proc);
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 +
            (now.tv_nsec - start.tv_nsec) / 1000000 >=
        timeout_ms)
      return {};
    usleep(10000);
  }
}

#endif  // KELDRUNE_TESTS_GUARD_PROCESS_H_
