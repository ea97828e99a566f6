// The start-latency probe: writes CLOCK_MONOTONIC in nanoseconds to the file
// named by its argument as the first thing it does, then exits.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  if (argc < 2) return 2;
  char text[32];
  int n = snprintf(text, sizeof text, "%lld\n",
                   (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return 1;
  if (write(fd, text, (size_t)n) != n) return 1;
  close(fd);
  return 0;
}
