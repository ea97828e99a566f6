// What a process is doing, as /proc tells it: for a test that must act
// once a process it watches has gone to sleep, waiting for something.
#ifndef KELDRUNE_TESTS_PROCESS_STATE_H_
#define KELDRUNE_TESTS_PROCESS_STATE_H_

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

// The state letter of /proc/PID/stat (R running, S sleeping, ...), or 0
// when the process is gone.
inline char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size()
             ? 0
             : stat[paren + 2];
}

// Waits until process `pid` sleeps, waiting for something; false when it
// has not within `timeout_ms`.
inline bool AwaitSleeping(pid_t pid, int timeout_ms) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ProcessState(pid) != 'S') {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

#endif  // KELDRUNE_TESTS_PROCESS_STATE_H_
