// A process tree to be killed: `tree N FIFO MODE TOKEN [ignore-term]` makes N
// processes in all (itself included) and reports on FIFO once every one is
// up. With ignore-term every process ignores SIGTERM, so that only a kill
// ends the tree.
//
// The processes are made by fork alone, so every one carries this command
// line, TOKEN included, for the benchmark's survivor count. Each holds FIFO
// open for writing: the reader sees end of file when the last one has gone.
// Each node has up to eight children; in MODE "mixed" every tenth node (index
// 5, 15, ...) starts a session of its own with setsid, taking its subtree
// with it, and every tenth (index 7, 17, ...) is a double-forked orphan whose
// parent exited at once. MODE "group" keeps every node in the root's process
// group and session (orphans included), for the kill -KILL floor. Every node
// ends on its own after two minutes (alarm), whatever happens to the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int g_ready[2];
static int g_mixed;

static void Rest(void) {
  for (;;) pause();
}

static void Build(int first, int count);

static void Node(int index, int subtree) {
  if (g_mixed && index % 10 == 5) setsid();
  Build(index + 1, subtree - 1);
  char byte = 1;
  while (write(g_ready[1], &byte, 1) < 0 && errno == EINTR) {
  }
  Rest();
}

// Makes `count` descendants of the calling process, with indexes first, ...
static void Build(int first, int count) {
  int kids = count < 8 ? count : 8;
  if (kids == 0) return;
  int rest = count - kids;
  int index = first;
  for (int k = 0; k < kids; k++) {
    int subtree = 1 + rest / kids + (k < rest % kids ? 1 : 0);
    pid_t pid = fork();
    if (pid < 0) {
      perror("tree: fork");
      _exit(1);
    }
    if (pid == 0) {
      if (index % 10 == 7) {
        // Orphaned at once: the intermediate exits after the fork.
        pid_t inner = fork();
        if (inner < 0) _exit(1);
        if (inner != 0) _exit(0);
      }
      Node(index, subtree);
    }
    if (index % 10 == 7) {
      while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
      }
    }
    index += subtree;
  }
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: tree N FIFO mixed|group TOKEN [ignore-term]\n");
    return 2;
  }
  alarm(120);  // inherited by every fork
  if (argc > 5 && strcmp(argv[5], "ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  int n = atoi(argv[1]);
  g_mixed = strcmp(argv[3], "mixed") == 0;
  int fifo = open(argv[2], O_WRONLY | O_CLOEXEC);
  if (fifo < 0 || pipe2(g_ready, O_CLOEXEC) != 0) {
    perror("tree");
    return 1;
  }
  Build(1, n - 1);
  close(g_ready[1]);
  // Every other node writes one byte once it is up.
  int have = 0;
  char buf[256];
  while (have < n - 1) {
    ssize_t got = read(g_ready[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 1;
    have += (int)got;
  }
  close(g_ready[0]);
  char line[32];
  int len = snprintf(line, sizeof line, "ready %d\n", n);
  if (write(fifo, line, (size_t)len) != len) return 1;
  Rest();
}
