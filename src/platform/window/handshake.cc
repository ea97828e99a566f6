// The meeting with keldrune-window over a unix socket. Only a process of the
// supervisor's own user can reach the socket (its directory is 0700), and
// the peer's credentials are checked on top of that.
#include "platform/window/handshake.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/window/protocol.h"

namespace {

// How long the helper may take to call once the multiplexer has answered.
const int kMeetMs = 5000;

// Waits until `fd` is readable. False when the deadline passes first or
// the process behind `pidfd` (if any) ends first; *reason says which.
bool AwaitReadable(int fd, int pidfd, int64_t deadline, std::string* reason) {
  pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
  int ready = sys::PollUntil(p, pidfd >= 0 ? 2 : 1, deadline);
  if (ready == 0) {
    *reason = "the window's helper did not call within " +
              std::to_string(kMeetMs / 1000) + " s";
    return false;
  }
  if (ready < 0) {
    *reason = std::string("poll: ") + strerror(errno);
    return false;
  }
  if (pidfd >= 0 && p[1].revents != 0 && p[0].revents == 0) {
    *reason = "the window's helper ended";
    return false;
  }
  return true;
}

bool Accept(const WindowRendezvous& rendezvous, pid_t window_pid, int pidfd,
            int64_t deadline, int* connection, std::string* reason) {
  if (!AwaitReadable(rendezvous.listener, pidfd, deadline, reason))
    return false;
  int fd = sys::RetryEintr([&] {
    return accept4(rendezvous.listener, nullptr, nullptr, SOCK_CLOEXEC);
  });
  if (fd < 0) {
    *reason = std::string("accept: ") + strerror(errno);
    return false;
  }
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != geteuid() || (window_pid > 0 && peer.pid != window_pid)) {
    close(fd);
    *reason = "the caller was not the window's helper";
    return false;
  }
  *connection = fd;
  return true;
}

// Takes the terminal and the texts out of the helper's one message.
bool Receive(int connection, int pidfd, int64_t deadline, int* terminal,
             std::vector<std::string>* variables, std::string* reason) {
  if (!AwaitReadable(connection, pidfd, deadline, reason)) return false;
  char bytes[kWindowMessageMax];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec io = {bytes, sizeof bytes};
  msghdr message = {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = sys::RetryEintr(
      [&] { return recvmsg(connection, &message, MSG_CMSG_CLOEXEC); });
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)) && fd < 0)
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  bool whole = n > 0 && bytes[n - 1] == '\0' &&
               (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (fd < 0 || !whole || !isatty(fd)) {
    if (fd >= 0) close(fd);
    *reason = n == 0 ? "the window's helper hung up"
                     : "the window's helper sent no terminal";
    return false;
  }
  variables->clear();
  for (ssize_t start = 0; start < n;) {
    std::string text(bytes + start);
    start += static_cast<ssize_t>(text.size()) + 1;
    for (const char* name : kWindowVariables) {
      std::size_t length = std::strlen(name);
      if (text.compare(0, length, name) == 0 && text.size() > length &&
          text[length] == '=')
        variables->push_back(text);
    }
  }
  *terminal = fd;
  return true;
}

}  // namespace

bool RendezvousOpen(WindowRendezvous* rendezvous, std::string* reason) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // "/keldrune-XXXXXX/s" must fit in sun_path after the temporary directory.
  const char* base = getenv("TMPDIR");
  if (base == nullptr || base[0] != '/' ||
      std::strlen(base) + 20 >= sizeof address.sun_path)
    base = "/tmp";
  std::string pattern = std::string(base) + "/keldrune-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    *reason =
        "no private directory in " + std::string(base) + ": " + strerror(errno);
    return false;
  }
  rendezvous->directory = pattern;
  rendezvous->path = pattern + "/s";
  std::memcpy(address.sun_path, rendezvous->path.c_str(),
              rendezvous->path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    *reason = std::string("no socket: ") + strerror(errno);
    if (fd >= 0) close(fd);
    RendezvousClose(rendezvous);
    return false;
  }
  rendezvous->listener = fd;
  return true;
}

bool RendezvousMeet(WindowRendezvous* rendezvous, pid_t window_pid,
                    int* connection, int* terminal,
                    std::vector<std::string>* variables, std::string* reason,
                    int ended_fd) {
  int64_t deadline = sys::NowMs() + kMeetMs;
  sys::Fd pidfd(window_pid > 0 ? sys::PidfdOpen(window_pid) : -1);
  int ended = pidfd.ok() ? pidfd.get() : ended_fd;
  int fd = -1;
  bool met = Accept(*rendezvous, window_pid, ended, deadline, &fd, reason) &&
             Receive(fd, ended, deadline, terminal, variables, reason);
  if (!met) {
    if (fd >= 0) close(fd);  // the helper then ends, and its window with it
    return false;
  }
  *connection = fd;
  return true;
}

void RendezvousClose(WindowRendezvous* rendezvous) {
  if (rendezvous->listener >= 0) close(rendezvous->listener);
  rendezvous->listener = -1;
  if (!rendezvous->path.empty()) unlink(rendezvous->path.c_str());
  if (!rendezvous->directory.empty()) rmdir(rendezvous->directory.c_str());
  rendezvous->path.clear();
  rendezvous->directory.clear();
}
