// A program that saves its work when asked to end in one way only, for the
// tests of the ask before the grace:
//   saver hup FILE    saves on SIGHUP, the end a terminal program knows
//   saver term FILE   saves on SIGTERM
// On its signal it writes "saved" to FILE and exits with 0. Every other
// signal keeps the disposition it was started with: at the default, the
// other of the two ends it without a save; ignored (under nohup), it is
// ignored. It ends by itself after ten minutes, so no test leaves it
// behind for longer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

const char* g_file = nullptr;

void Save(int) {
  int fd = open(g_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool saved = fd >= 0 && write(fd, "saved\n", 6) == 6;
  if (fd >= 0) close(fd);
  _exit(saved ? 0 : 1);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) return 2;
  int signal_number = std::strcmp(argv[1], "hup") == 0    ? SIGHUP
                      : std::strcmp(argv[1], "term") == 0 ? SIGTERM
                                                          : 0;
  if (signal_number == 0) return 2;
  g_file = argv[2];
  struct sigaction save = {};
  save.sa_handler = Save;
  sigemptyset(&save.sa_mask);
  if (sigaction(signal_number, &save, nullptr) != 0) return 3;
  alarm(600);
  for (;;) pause();
}
