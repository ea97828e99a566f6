// Process start-up on Linux: the buffering of standard output and the signal
// handlers, set before the entry routine runs, and the end of the watch once
// it has returned. The signal map (each handler and what it calls, what the
// forked child runs before exec, the end of the run, the exit hooks in
// their order) is at the top of signals.cc.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "keldrune.h"
#include "platform/run/end.h"
#include "platform/startup/signals.h"
#include "platform/sys/sys.h"

namespace {

// Standard output's buffer when it is a file or a pipe.
char g_output_buffer[4096];

// A standard stream the program was started without must not be taken over
// by the first file the platform opens, or output would land in it. Holding
// its place with /dev/null, close-on-exec, keeps it closed for the child.
void HoldStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (!sys::NullAt(fd)) return;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  HoldStandardStreams();
  // Line by line on a terminal, in 4096-byte blocks to a file or a pipe.
  if (isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  else
    setvbuf(stdout, g_output_buffer, _IOFBF, sizeof g_output_buffer);
  InstallSignalHandlers();
  int status = KeldruneMain(argc, argv);
  EndWatchOver();
  return status;
}
