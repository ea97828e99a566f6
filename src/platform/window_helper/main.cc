// keldrune-window SOCKET: run by tmux or screen in the new window. It hands
// the window's terminal to the keldrune listening on SOCKET, which starts
// the program on it, and then keeps the window open until keldrune closes
// the connection (or ends): the multiplexer removes a window when its own
// process exits.
#include <fcntl.h>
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

int Connect(const char* path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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

// The terminal now belongs to the program alone.
void LeaveTerminal() {
  int null = sys::OpenAt(AT_FDCWD, "/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
  close(null);
}

void WaitForHangUp(int fd) {
  char byte;
  while (sys::RetryEintr([&] { return read(fd, &byte, 1); }) > 0) {
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2 || !isatty(STDIN_FILENO)) {
    std::fprintf(stderr,
                 "usage: keldrune-window SOCKET\n"
                 "Run by keldrune in a new tmux or screen window.\n");
    return 64;
  }
  if (!GiveUpTerminal()) return 1;
  int fd = Connect(argv[1]);
  if (fd < 0 || !SendTerminal(fd)) return 1;
  LeaveTerminal();
  WaitForHangUp(fd);
  return 0;
}
