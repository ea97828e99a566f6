// The scope from the user's own service manager (see user_scope.h): a
// look at the user's bus, one StartTransientUnit call through busctl, and
// a wait until the supervisor stands in the scope.
#include "platform/tree/user_scope.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/sys/text.h"
#include "platform/tree/cgroup_paths.h"
#include "platform/tree/tree.h"

namespace process_tree {
namespace {

// How long the manager has to make the scope and move the supervisor,
// busctl's start included: a manager that takes longer is taken for one
// that does not answer, as a window's program is.
constexpr int64_t kAnswerMs = 5000;

// The scope's Description, which `systemctl --user status` and
// systemd-cgls show: the session title, whose storage outlives the start.
const char* g_title = nullptr;

// The value of one %-escaped address value, as D-Bus writes bytes that are
// not plain in an address. False for a broken escape.
bool UnescapeAddressValue(const std::string& value, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      *out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return false;
    int byte = 0;
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      char c = value[k];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return false;
      byte = byte * 16 + digit;
    }
    *out += static_cast<char>(byte);
    i += 2;
  }
  return true;
}

// True when a bus of our own user answers at the unix socket `path`. The
// manager learns which process to move by its number, so the bus must see
// the supervisor as the supervisor sees itself: a bus outside our pid
// namespace shows as pid 0 and is not asked. The socket is non-blocking,
// so a bus that does not accept cannot hold the start.
bool OurBusAt(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  sys::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok() || connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                          sizeof address) != 0)
    return false;
  ucred peer = {};
  socklen_t size = sizeof peer;
  return getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.pid > 0 && peer.uid == geteuid();
}

// Runs busctl, its output and errors into /dev/null, and waits for it
// until `deadline_ms`. True when it exited with 0: the manager took the
// call. A busctl still running at the deadline is killed.
bool RunBusctl(std::vector<std::string> argv, int64_t deadline_ms) {
  std::vector<char*> pointers = sys::Pointers(&argv);
  pid_t pid;
  {
    // No handler of the supervisor's may run in the child before exec.
    sys::SignalsHeld held(sys::AllSignals());
    pid = fork();
    if (pid == 0) {
      sys::DefaultSignals();
      if (!sys::NullStandardStreams()) _exit(127);
      sys::CloseFrom(STDERR_FILENO + 1);
      execve(pointers[0], pointers.data(), environ);
      _exit(127);
    }
  }
  if (pid < 0) return false;
  int status = 0;
  if (!sys::ReapUntil(pid, deadline_ms, &status)) {
    kill(pid, SIGKILL);
    sys::RetryEintr([&] { return waitpid(pid, &status, 0); });
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when /proc/self/cgroup puts the supervisor in the scope `unit`.
bool InScope(const std::string& unit) {
  std::string text, own;
  return sys::ReadFile("/proc/self/cgroup", &text) &&
         cgroup_paths::OwnPath(text, &own) && own.size() > unit.size() &&
         own.compare(own.size() - unit.size() - 1, std::string::npos,
                     "/" + unit) == 0;
}

// The manager answers once the job is queued; a scope's job moves the
// supervisor when it runs. Waits for that until `deadline_ms`.
bool WaitInScope(const std::string& unit, int64_t deadline_ms) {
  for (;;) {
    if (InScope(unit)) return true;
    if (sys::NowMs() >= deadline_ms) return false;
    sys::PollUntil(nullptr, 0, std::min(deadline_ms, sys::NowMs() + 2));
  }
}

}  // namespace

bool UserBusPath(const char* session_address, const char* runtime_dir,
                 std::string* path) {
  if (session_address != nullptr && session_address[0] != '\0') {
    // Addresses are tried in order, separated by ';': the first counts.
    std::string address = session_address;
    address = address.substr(0, address.find(';'));
    if (address.compare(0, 5, "unix:") != 0) return false;
    bool found = false;
    for (std::size_t at = 5; at <= address.size();) {
      std::size_t end = std::min(address.find(',', at), address.size());
      std::string pair = address.substr(at, end - at);
      at = end + 1;
      // An abstract socket, or a directory to listen in, is no path.
      if (pair.compare(0, 5, "path=") != 0) {
        if (pair.compare(0, 5, "guid=") == 0) continue;
        return false;
      }
      if (found || !UnescapeAddressValue(pair.substr(5), path)) return false;
      found = true;
    }
    return found && !path->empty() && (*path)[0] == '/' &&
           path->find('\0') == std::string::npos;
  }
  if (runtime_dir == nullptr || runtime_dir[0] != '/') return false;
  *path = std::string(runtime_dir) + "/bus";
  return true;
}

bool UserScopeEnter() {
  std::string bus, busctl;
  if (!UserBusPath(getenv("DBUS_SESSION_BUS_ADDRESS"),
                   getenv("XDG_RUNTIME_DIR"), &bus) ||
      !OurBusAt(bus) || !sys::FindOnPath("busctl", &busctl))
    return false;
  const int64_t deadline = sys::NowMs() + kAnswerMs;
  const std::string pid = std::to_string(getpid());
  const std::string unit = "keldrune-" + pid + ".scope";
  const std::string title =
      g_title != nullptr && g_title[0] != '\0' ? g_title : "keldrune";
  // busctl gives up by itself a little before we would kill it.
  const std::string timeout =
      "--timeout=" + std::to_string(kAnswerMs - 100) + "ms";
  // The scope holds the supervisor alone and is delegated to it; once
  // nothing is left in it the manager stops it, and forgets it even when
  // it failed.
  const char* const call[] = {busctl.c_str(),
                              "--user",
                              "--quiet",
                              timeout.c_str(),
                              "call",
                              "org.freedesktop.systemd1",
                              "/org/freedesktop/systemd1",
                              "org.freedesktop.systemd1.Manager",
                              "StartTransientUnit",
                              "ssa(sv)a(sa(sv))",
                              unit.c_str(),
                              "fail",
                              "4",
                              "PIDs",
                              "au",
                              "1",
                              pid.c_str(),
                              "Delegate",
                              "b",
                              "true",
                              "Description",
                              "s",
                              title.c_str(),
                              "CollectMode",
                              "s",
                              "inactive-or-failed",
                              "0"};
  return RunBusctl(std::vector<std::string>(std::begin(call), std::end(call)),
                   deadline) &&
         WaitInScope(unit, deadline);
}

}  // namespace process_tree

void TreeDescribe(const char* title) { process_tree::g_title = title; }
