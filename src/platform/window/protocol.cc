// The window's end line, shared by the helper, which writes it in a
// multiplexer's window or an emulator's, and the supervisor, which writes it
// itself where no helper runs.
#include "platform/window/protocol.h"

#include <string.h>
#include <sys/wait.h>

#include "platform/sys/sys.h"

namespace {

// Appends `text` to the line at *length, as far as `size` allows with the
// NUL that always ends it.
void Append(const char* text, char* line, std::size_t size,
            std::size_t* length) {
  for (; *text != '\0' && *length + 1 < size; ++text) line[(*length)++] = *text;
  line[*length] = '\0';
}

void AppendNumber(unsigned value, char* line, std::size_t size,
                  std::size_t* length) {
  char digits[12];
  sys::DecimalText(value, digits);
  Append(digits, line, size, length);
}

}  // namespace

std::size_t WindowEndLine(int wait_status, char* line, std::size_t size) {
  std::size_t length = 0;
  if (size == 0) return 0;
  line[0] = '\0';
  Append("\r\n[keldrune: the program ", line, size, &length);
  if (WIFEXITED(wait_status)) {
    Append("exited with status ", line, size, &length);
    AppendNumber(static_cast<unsigned>(WEXITSTATUS(wait_status)), line, size,
                 &length);
  } else if (WIFSIGNALED(wait_status)) {
    int signal_number = WTERMSIG(wait_status);
    Append("was ended by signal ", line, size, &length);
    AppendNumber(static_cast<unsigned>(signal_number), line, size, &length);
    // A table lookup in the C library: no allocation, no lock.
    if (const char* name = sigabbrev_np(signal_number)) {
      Append(" (SIG", line, size, &length);
      Append(name, line, size, &length);
      Append(")", line, size, &length);
    }
    if (WCOREDUMP(wait_status)) Append(" and dumped core", line, size, &length);
  } else {
    Append("ended", line, size, &length);
  }
  Append("]\r\n", line, size, &length);
  return length;
}
