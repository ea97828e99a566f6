// How long the /proc fallback of the tree kill takes, next to the floor of
// one kill(-pgid, SIGKILL) of a tree of the same size.
//
//   tree_kill_fallback [N ...]      (default 10 100 1000; RUNS runs each,
//                                   15 unless the environment says)
//
// bench/run builds it against the release build's platform library and
// puts its figures in the table.
//
// This process stands in for the supervisor: TreePrepare makes it a child
// subreaper. Its child builds a tree of N processes in all: each node has
// up to eight children, every tenth node starts a session of its own
// (setsid) and every tenth is a double-forked orphan. Every node holds the
// write end of one pipe, so the time runs from the start of the kill until
// the read end sees end of file: the last process has gone. For the floor
// the same tree stays in one process group. Nothing here fails on a figure.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/tree/testing.h"
#include "platform/tree/tree.h"

namespace {

int g_ready[2];
std::vector<double> g_kill_ms;  // how long TreeKill itself took
int g_hold[2];
bool g_mixed;

double NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void Build(int first, int count);

[[noreturn]] void Node(int index, int subtree) {
  if (g_mixed && index % 10 == 5) setsid();
  Build(index + 1, subtree - 1);
  char byte = 1;
  while (write(g_ready[1], &byte, 1) < 0 && errno == EINTR) {
  }
  for (;;) pause();
}

void Build(int first, int count) {
  int kids = std::min(count, 8);
  if (kids == 0) return;
  int rest = count - kids;
  int index = first;
  for (int k = 0; k < kids; k++) {
    int subtree = 1 + rest / kids + (k < rest % kids ? 1 : 0);
    pid_t pid = fork();
    if (pid < 0) _exit(1);
    if (pid == 0) {
      if (index % 10 == 7) {
        pid_t inner = fork();
        if (inner < 0) _exit(1);
        if (inner != 0) _exit(0);
      }
      Node(index, subtree);
    }
    if (index % 10 == 7) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    index += subtree;
  }
}

// One run: returns the milliseconds from the kill to the last exit.
double Run(int n, bool floor) {
  if (pipe2(g_ready, O_CLOEXEC) != 0 || pipe2(g_hold, O_CLOEXEC) != 0) exit(1);
  g_mixed = !floor;
  if (!floor) {
    TreeForceFallback(true);
    if (TreePrepare() != 0) exit(1);
  }
  pid_t child = fork();
  if (child == 0) {
    alarm(60);
    if (!floor) TreeJoin();
    // As the launch starts the child: leading a session of its own.
    if (floor) {
      setpgid(0, 0);
    } else {
      setsid();
    }
    close(g_hold[0]);
    close(g_ready[0]);
    Node(0, n);
  }
  if (child < 0) exit(1);
  if (!floor) TreeStarted(child, false, true);
  close(g_ready[1]);
  close(g_hold[1]);
  int have = 0;
  char buffer[256];
  while (have < n) {
    ssize_t got = read(g_ready[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) exit(1);
    have += static_cast<int>(got);
  }
  close(g_ready[0]);
  usleep(20000);  // let the tree settle
  double start = NowMs();
  if (floor) {
    kill(-child, SIGKILL);
  } else {
    TreeKill();
    g_kill_ms.push_back(NowMs() - start);
  }

  while (read(g_hold[0], buffer, sizeof buffer) != 0) {
  }
  double spent = NowMs() - start;
  close(g_hold[0]);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  if (!floor) TreeAbandon();
  return spent;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000};
  const char* runs_text = std::getenv("RUNS");
  int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : 15;
  // The floor's orphans come here too, to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::printf("%8s %12s %12s %8s %14s\n", "N", "fallback ms", "floor ms",
              "ratio", "in TreeKill ms");
  for (int n : sizes) {
    std::vector<double> fallback, floor;
    g_kill_ms.clear();
    for (int run = 0; run < runs; ++run) {
      fallback.push_back(Run(n, false));
      floor.push_back(Run(n, true));
    }
    double f = Median(fallback), g = Median(floor);
    std::printf("%8d %12.2f %12.2f %8.2f %14.2f\n", n, f, g, f / g,
                Median(g_kill_ms));
  }
  return 0;
}
