// A program for the tests to start.
//   probe record FILE [ARG...]  writes what it was handed and how it was
//                               started to FILE, then waits to be killed
//   probe sleep                 waits to be killed
//   probe hand-over SOCKET FILE calls keldrune's window listener at SOCKET
//                               as the window's helper does, but hands over
//                               two descriptors of FILE in its message,
//                               then waits for the listener to hang up
//   probe stray SOCKET MARK [silent]
//                               calls keldrune's window listener at SOCKET
//                               as a process that is not the helper may:
//                               hands over a terminal of its own, as the
//                               helper's message would but without its key
//                               (or, silent, says nothing), writes MARK once
//                               connected, then waits for the hang-up
// No mode outlives a forgotten test by more than ten minutes.
//
// The record is one "key value" line per item; each argv element is an
// "arg" line, with backslash, newline and other control bytes escaped as
// \\, \n and \xHH.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const unsigned kLifetimeSeconds = 600;

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The value of a "Name:" line of /proc/self/status, e.g. SigIgn.
std::string StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

std::string OpenDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == dirfd(dir)) continue;
    if (!list.empty()) list += ',';
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}

std::string StandardInputTarget() {
  char target[4096];
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  if (n < 0) return std::string("error ") + std::strerror(errno);
  return std::string(target, static_cast<std::size_t>(n));
}

bool HasControllingTerminal() {
  int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int Record(const std::string& path, int argc, char* argv[]) {
  // Taken first, before this program changes anything of its own.
  std::string ignored = StatusField("SigIgn");
  std::string blocked = StatusField("SigBlk");
  std::string fds = OpenDescriptors();

  std::ostringstream out;
  for (int i = 0; i < argc; ++i) out << "arg " << Escape(argv[i]) << '\n';
  out << "pid " << getpid() << '\n'
      << "sid " << getsid(0) << '\n'
      << "pgrp " << getpgrp() << '\n'
      << "tty " << (HasControllingTerminal() ? "yes" : "none") << '\n'
      << "sigign " << ignored << '\n'
      << "sigblk " << blocked << '\n'
      << "fds " << fds << '\n'
      << "stdin " << Escape(StandardInputTarget()) << '\n';

  // Written aside and renamed, so a reader never sees half a record.
  std::string partial = path + ".partial";
  {
    std::ofstream file(partial, std::ios::trunc);
    file << out.str();
    if (!file.flush()) return 2;
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) return 2;
  return 0;
}

// A connection to the hand-over's socket at `socket_path`; -1 on failure.
int Connect(const char* socket_path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `text` (its NUL included) with `count` descriptors, as one message.
bool SendWith(int fd, const char* text, std::size_t size, const int* handed,
              int count) {
  iovec io = {const_cast<char*>(text), size};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  std::size_t bytes = static_cast<std::size_t>(count) * sizeof(int);
  if (bytes > 2 * sizeof(int)) return false;
  msghdr message = {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(bytes);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(bytes);
  std::memcpy(CMSG_DATA(c), handed, bytes);
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Holds the connection until keldrune hangs up, or the probe's life ends.
void AwaitHangUp(int fd) {
  pollfd hang_up = {fd, POLLIN, 0};
  poll(&hang_up, 1, static_cast<int>(kLifetimeSeconds) * 1000);
}

int HandOver(const char* socket_path, const char* file) {
  int fd = Connect(socket_path);
  if (fd < 0) return 2;
  int handed[2] = {open(file, O_RDONLY | O_CLOEXEC),
                   open(file, O_RDONLY | O_CLOEXEC)};
  if (handed[0] < 0 || handed[1] < 0) return 2;
  // One text, as the helper's message holds, and the NUL after the last.
  const char text[] = "TERM=xterm\0";
  if (!SendWith(fd, text, sizeof text, handed, 2)) return 2;
  AwaitHangUp(fd);
  return 0;
}

int Stray(const char* socket_path, const char* mark, bool silent) {
  int fd = Connect(socket_path);
  if (fd < 0) return 2;
  if (!silent) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return 2;
    // What a helper's message held before it began with a key.
    const char text[] = "TERM=stray\0";
    if (!SendWith(fd, text, sizeof text, &terminal, 1)) return 2;
  }
  std::ofstream(mark) << "connected\n";
  AwaitHangUp(fd);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hand-over" && argc == 4) return HandOver(argv[2], argv[3]);
  if (mode == "stray" && (argc == 4 || argc == 5))
    return Stray(argv[2], argv[3], argc == 5);
  if (mode == "record" && argc > 2) {
    int rc = Record(argv[2], argc, argv);
    if (rc != 0) return rc;
  } else if (mode != "sleep") {
    std::fprintf(stderr,
                 "usage: probe record FILE [ARG...] | probe sleep | probe "
                 "hand-over SOCKET FILE | probe stray SOCKET MARK [silent]\n");
    return 64;
  }
  alarm(kLifetimeSeconds);
  for (;;) pause();
}
