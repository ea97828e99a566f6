// keldrune-window SOCKET: run in the new window by tmux, screen or the
// desktop's terminal emulator. It hands the window's terminal to the
// keldrune listening on SOCKET, which starts the program on it, and then
// keeps the window open until keldrune closes the connection (or ends):
// the multiplexer or the emulator removes a window when its own process
// exits. When keldrune says that the program has ended, it writes
// the last line in the window (see protocol.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sys/sys.h"
#include "platform/window/protocol.h"

namespace {

// The terminal must be free before the program can make it its own
// controlling terminal. This process leads the window's session, and
// giving the terminal up hangs up its foreground group, which is this
// process: the hang-up is ignored meanwhile.
bool GiveUpTerminal() {
  signal(SIGHUP, SIG_IGN);
  bool given_up = ioctl(STDIN_FILENO, TIOCNOTTY) == 0;
  signal(SIGHUP, SIG_DFL);  // a window closed by the user ends the helper
  return given_up;
}

// Calls the listener at `path`, through a descriptor of its directory: the
// path through /proc stays short whatever the directory's own length.
int Connect(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return -1;
  std::string directory(path, static_cast<std::size_t>(slash - path));
  sys::Fd directory_fd(sys::OpenAt(AT_FDCWD,
                                   directory.empty() ? "/" : directory.c_str(),
                                   O_PATH | O_DIRECTORY));
  if (!directory_fd.ok()) return -1;
  std::string short_path =
      "/proc/self/fd/" + std::to_string(directory_fd.get()) + slash;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (short_path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, short_path.c_str(), short_path.size() + 1);
  sys::Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.ok() || sys::RetryEintr([&] {
                    return connect(fd.get(),
                                   reinterpret_cast<sockaddr*>(&address),
                                   sizeof address);
                  }) != 0)
    return -1;
  return fd.Release();
}

// The terminal goes only to keldrune's user, which is this helper's: the
// multiplexer's server runs as the user whose socket keldrune found its
// own. A listener of any other user (one who could rename the directory
// the path passes through, say) gets nothing.
bool ListenerIsOurs(int fd) {
  ucred peer = {};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof peer && peer.uid == geteuid();
}

// The window's terminal, with the window's values of the variables that
// name it, in one message.
bool SendTerminal(int fd) {
  std::string text;
  for (const char* name : kWindowVariables) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    std::string entry = std::string(name) + "=" + value;
    if (text.size() + entry.size() + 2 > kWindowMessageMax) continue;
    text += entry;
    text += '\0';
  }
  text += '\0';  // the end of the texts

  int terminal = STDIN_FILENO;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io = {&text[0], text.size()};
  msghdr message = {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &terminal, sizeof terminal);
  ssize_t n =
      sys::RetryEintr([&] { return sendmsg(fd, &message, MSG_NOSIGNAL); });
  return n == static_cast<ssize_t>(text.size());
}

// Writes the line that says how the program ended, unless the terminal
// has stopped taking output (Ctrl-S) for longer than a moment.
void SayEnd(int terminal, int wait_status) {
  char line[128];
  std::size_t length = WindowEndLine(wait_status, line, sizeof line);
  pollfd p = {terminal, POLLOUT, 0};
  if (sys::PollUntil(&p, 1, sys::NowMs() + 1000) == 1)
    sys::WriteAll(terminal, line, length);
}

// Follows keldrune's notices until it closes the connection.
void Serve(int fd, int terminal) {
  for (;;) {
    WindowNotice notice;
    ssize_t n = sys::RetryEintr(
        [&] { return recv(fd, &notice, sizeof notice, MSG_TRUNC); });
    if (n <= 0) return;
    if (n == static_cast<ssize_t>(sizeof notice) &&
        notice.kind == kNoticeProgramEnded)
      SayEnd(terminal, notice.wait_status);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2 || !isatty(STDIN_FILENO)) {
    std::fprintf(stderr,
                 "usage: keldrune-window SOCKET\n"
                 "Run by keldrune in the terminal it opens for a program.\n");
    return 64;
  }
  if (!GiveUpTerminal()) return 1;
  // Kept for the last line; standard input, output and error let go of the
  // terminal, which is the program's now.
  int terminal = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int fd = Connect(argv[1]);
  if (terminal < 0 || fd < 0 || !ListenerIsOurs(fd) || !SendTerminal(fd))
    return 1;
  // The terminal now belongs to the program alone.
  sys::NullStandardStreams();
  Serve(fd, terminal);
  return 0;
}
