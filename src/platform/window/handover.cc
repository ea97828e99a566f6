// The hand-over with keldrune-window over a unix socket. Only a process of the
// supervisor's own user can reach the socket (its directory is 0700, in a
// directory no other user can rearrange), and the peer's credentials are
// checked on top of that; the helper checks the supervisor's in turn.
#include "platform/window/handover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/window/private_place.h"
#include "platform/window/protocol.h"

namespace {

// How long the helper may take to call once the multiplexer has answered
// or the emulator has started: an emulator on a busy desktop takes seconds
// to show its window, and one that fails is seen to end at once.
const int kCallMs = 10000;
// The socket's name in the private directory.
const char kSocketName[] = "s";
// The private directory is "keldrune-PID-XXXXXX": its owner's pid, for the
// sweep, and random letters that another user cannot guess in advance to
// take the name first.
const char kPrefix[] = "keldrune-";
// The hand-over's key: letters that the helper keldrune started is given,
// and no other process that calls.
const std::size_t kKeyLength = 16;

// The private directory being used, by descriptors: of the directory it was
// made in and of itself. Taken atomically by HandoverRemove, which a
// signal handler may run.
struct MadeDirectory {
  int base_fd = -1;
  int directory_fd = -1;
  char name[64] = "";
};
MadeDirectory g_made;

// Removes, in the directory open at `base_fd`, the private directories of
// supervisors that are gone (killed outright, they could not): only its own
// user's, only real directories, and only when nothing but the socket is in
// them.
void SweepStale(int base_fd) {
  alignas(8) char buffer[4096];
  sys::ForEachEntry(
      base_fd, buffer, sizeof buffer,
      [&](const char* name, unsigned char type) {
        if (type != DT_DIR && type != DT_UNKNOWN) return;
        const char* rest = sys::LeftoverOfGoneOwner(name, kPrefix);
        if (rest == nullptr || rest[0] != '-') return;
        sys::Fd directory(
            sys::OpenAt(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        struct stat status;
        if (!directory.ok() || fstat(directory.get(), &status) != 0 ||
            status.st_uid != geteuid())
          return;
        unlinkat(directory.get(), kSocketName, 0);
        unlinkat(base_fd, name, AT_REMOVEDIR);
      });
}

// `count` random letters and digits, from the clock where the kernel has
// no getrandom.
std::string RandomLetters(std::size_t count, int attempt) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string letters;
  while (letters.size() < count) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof random)) {
      uint64_t now =
          static_cast<uint64_t>(sys::NowNs()) + attempt + letters.size();
      std::memcpy(random, &now, sizeof random);
    }
    for (unsigned char r : random)
      if (letters.size() < count)
        letters += kLetters[r % (sizeof kLetters - 1)];
  }
  return letters;
}

// Makes "keldrune-PID-XXXXXX", mode 0700, in the directory open at
// `base_fd`, and records both in g_made. Returns 0 or an errno value.
int MakePrivateDirectory(int base_fd, std::string* name) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    *name =
        kPrefix + std::to_string(getpid()) + "-" + RandomLetters(6, attempt);
    if (mkdirat(base_fd, name->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    int fd = sys::OpenAt(base_fd, name->c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_uid != geteuid() ||
        fchmod(fd, 0700) != 0) {
      int error = fd < 0 ? errno : EPERM;
      sys::CloseFd(&fd);
      unlinkat(base_fd, name->c_str(), AT_REMOVEDIR);
      return error;
    }
    std::memcpy(g_made.name, name->c_str(), name->size() + 1);
    __atomic_store_n(&g_made.directory_fd, fd, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_made.base_fd, base_fd, __ATOMIC_SEQ_CST);
    return 0;
  }
  return EEXIST;
}

// The listening socket in g_made's directory, bound by a path through this
// process's descriptor of it: nothing between can be swapped, and the path
// is short whatever the directory's own.
int Listen(std::string* reason) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(g_made.directory_fd) +
                     "/" + kSocketName;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Never blocking: a caller that hangs up before it is accepted must not
  // hold the wait in accept.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    *reason = std::string("no socket: ") + strerror(errno);
    sys::CloseFd(&fd);
  }
  return fd;
}

// How many callers may wait at once for their message to be read; an
// older one goes first when more call.
const std::size_t kMaxCallers = 8;

// The caller may be the helper: it runs as keldrune's user and, where the
// multiplexer named the helper's process, it is that process.
bool MayBeTheHelper(int connection, pid_t window_pid) {
  ucred peer = {};
  socklen_t size = sizeof peer;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == geteuid() && (window_pid <= 0 || peer.pid == window_pid);
}

// Takes the terminal and the texts out of the caller's one message, which
// must begin with the hand-over's key: only the helper keldrune started
// was given it. False, with *reason, for anything else; what came is
// closed.
bool Receive(int connection, const std::string& key, int* terminal,
             std::vector<std::string>* variables, std::string* reason) {
  char bytes[kWindowMessageMax];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io = {bytes, sizeof bytes};
  msghdr message = {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = sys::RetryEintr([&] {
    return recvmsg(connection, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  });
  // A failed recvmsg fills in nothing, not even msg_controllen: the
  // control buffer holds no descriptor then.
  if (n < 0) message.msg_controllen = 0;
  // The helper sends one descriptor. Whatever else came is closed: a
  // message with more is not the helper's, and nothing of it is kept.
  int fd = -1;
  int received = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int one;
      std::memcpy(&one, CMSG_DATA(c) + i * sizeof one, sizeof one);
      if (received++ == 0)
        fd = one;
      else
        close(one);
    }
  }
  bool whole = n > 0 && bytes[n - 1] == '\0' && received == 1 &&
               (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (fd < 0 || !whole || !isatty(fd) || key != bytes) {
    if (fd >= 0) close(fd);
    *reason = n == 0 ? "the window's helper hung up"
                     : "the window's helper sent no terminal";
    return false;
  }
  variables->clear();
  for (ssize_t start = static_cast<ssize_t>(key.size()) + 1; start < n;) {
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

std::vector<std::string> HelperArguments(const Handover& handover) {
  return {handover.key, handover.path};
}

bool HandoverOpen(Handover* handover, std::string* reason) {
  *reason = "no directory for its socket that only its user may change";
  for (const std::string& base : PrivatePlaceCandidates()) {
    sys::Fd base_fd(OpenPrivatePlace(base));
    if (!base_fd.ok()) continue;
    SweepStale(base_fd.get());
    std::string name;
    int error = MakePrivateDirectory(base_fd.get(), &name);
    if (error != 0) {
      *reason = "no private directory in " + base + ": " + strerror(error);
      continue;
    }
    base_fd.Release();  // g_made's now
    handover->path = base + "/" + name + "/" + kSocketName;
    handover->key = RandomLetters(kKeyLength, 0);
    int fd = Listen(reason);
    if (fd < 0) {
      HandoverRemove();
      return false;
    }
    handover->listener = fd;
    return true;
  }
  return false;
}

bool HandoverMeet(Handover* handover, pid_t window_pid, int* connection,
                  int* terminal, std::vector<std::string>* variables,
                  std::string* reason, int ended_fd) {
  const int64_t deadline = sys::NowMs() + kCallMs;
  sys::Fd pidfd(window_pid > 0 ? sys::PidfdOpen(window_pid) : -1);
  if (window_pid > 0 && !pidfd.ok() && errno == ESRCH) {
    *reason = "the window's helper ended";
    return false;
  }
  int ended = pidfd.ok() ? pidfd.get() : ended_fd;
  // Those who called and have not yet been heard. Another process of the
  // user's that calls (by mistake, say) is closed once it has shown it is
  // not the helper, and the wait goes on for the helper.
  std::vector<sys::Fd> callers;
  for (;;) {
    std::vector<pollfd> p = {{handover->listener, POLLIN, 0},
                             {ended, POLLIN, 0}};
    for (const sys::Fd& caller : callers)
      p.push_back({caller.get(), POLLIN, 0});
    int ready = sys::PollUntil(p.data(), p.size(), deadline);
    if (ready == 0) {
      *reason = "the window's helper did not call within " +
                std::to_string(kCallMs / 1000) + " s";
      return false;
    }
    if (ready < 0) {
      *reason = std::string("poll: ") + strerror(errno);
      return false;
    }
    for (std::size_t i = callers.size(); i-- > 0;) {
      if (p[i + 2].revents == 0) continue;
      std::string why;
      if (Receive(callers[i].get(), handover->key, terminal, variables, &why)) {
        *connection = callers[i].Release();
        return true;
      }
      callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
      // The very process the multiplexer named has failed: no other will
      // come.
      if (window_pid > 0) {
        *reason = why;
        return false;
      }
    }
    if (p[0].revents != 0) {
      sys::Fd caller(sys::RetryEintr([&] {
        return accept4(handover->listener, nullptr, nullptr, SOCK_CLOEXEC);
      }));
      if (caller.ok() && MayBeTheHelper(caller.get(), window_pid)) {
        if (callers.size() == kMaxCallers) callers.erase(callers.begin());
        callers.push_back(std::move(caller));
      }
    }
    if (ended >= 0 && p[1].revents != 0) {
      *reason = "the window's helper ended";
      return false;
    }
  }
}

void HandoverClose(Handover* handover) {
  sys::CloseFd(&handover->listener);
  handover->path.clear();
  HandoverRemove();
}

void HandoverRemove() {
  sys::ErrnoKeeper keep;
  int directory =
      __atomic_exchange_n(&g_made.directory_fd, -1, __ATOMIC_SEQ_CST);
  int base = __atomic_exchange_n(&g_made.base_fd, -1, __ATOMIC_SEQ_CST);
  if (directory >= 0) {
    unlinkat(directory, kSocketName, 0);
    close(directory);
  }
  if (base >= 0) {
    unlinkat(base, g_made.name, AT_REMOVEDIR);
    close(base);
  }
}
