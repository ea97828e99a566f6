// The tree's cgroup v2 group: <our cgroup>/keldrune.<pid>, made before the
// child starts, ended with cgroup.kill and removed after the kill.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/tree/cgroup_paths.h"
#include "platform/tree/internal.h"

namespace process_tree {
namespace {

// The tree's cgroup, while it exists.
struct Cgroup {
  char path[PATH_MAX];    // empty when there is none
  int kill_fd = -1;       // cgroup.kill; missing before Linux 5.14
  int events_fd = -1;     // cgroup.events, for "populated 0"
  int directory_fd = -1;  // the group itself, to start or join a child in
};

Cgroup g_cgroup;

void CloseFiles() {
  sys::CloseFd(&g_cgroup.kill_fd);
  sys::CloseFd(&g_cgroup.events_fd);
  sys::CloseFd(&g_cgroup.directory_fd);
}

bool ReadWholeFile(const char* path, std::string* text) {
  sys::Fd fd(sys::OpenAt(AT_FDCWD, path, O_RDONLY));
  if (!fd.ok()) return false;
  char buffer[4096];
  text->clear();
  for (;;) {
    ssize_t n =
        sys::RetryEintr([&] { return read(fd.get(), buffer, sizeof buffer); });
    if (n <= 0) return n == 0;
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

// What the cgroup.events open at `events_fd` says: 1 when a live process
// is in the group or in a group inside it (or the file does not say), 0
// when none is, -1 when it cannot be read.
int Populated(int events_fd) {
  char text[256];
  ssize_t n = sys::RetryEintr(
      [&] { return pread(events_fd, text, sizeof text - 1, 0); });
  if (n < 0) return -1;
  text[n] = '\0';
  const char* populated = std::strstr(text, "populated ");
  return populated == nullptr || populated[10] != '0' ? 1 : 0;
}

// Groups inside a group are removed deepest first: the kernel refuses to
// remove a group that holds groups, or a live process. Only directories
// are touched, and only by rmdir, so a group still in use stays whole. The
// depth is bounded, and with it the stack: these run in signal handlers.
constexpr int kMaxDepth = 32;

bool RemoveGroupAt(int parent_fd, const char* name, int depth);

// Removes every group inside the group open at `fd`.
void RemoveInnerGroups(int fd, int depth) {
  alignas(8) char buffer[1024];
  if (lseek(fd, 0, SEEK_SET) < 0) return;
  sys::ForEachEntry(fd, buffer, sizeof buffer,
                    [fd, depth](const char* name, unsigned char type) {
                      if (type == DT_DIR && std::strcmp(name, ".") != 0 &&
                          std::strcmp(name, "..") != 0)
                        RemoveGroupAt(fd, name, depth);
                    });
}

// Removes the group `name` in the directory open at `parent_fd`, with the
// groups inside it. True when it is gone.
bool RemoveGroupAt(int parent_fd, const char* name, int depth) {
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
    return true;
  if ((errno != EBUSY && errno != ENOTEMPTY) || depth >= kMaxDepth)
    return false;
  int fd = sys::OpenAt(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  RemoveInnerGroups(fd, depth + 1);
  close(fd);
  return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// True when the cgroup.events of the group `name` in the directory open at
// `parent_fd` says a live process is in it or in a group inside it.
bool GroupPopulated(int parent_fd, const char* name) {
  sys::Fd fd(sys::OpenAt(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!fd.ok()) return true;
  sys::Fd events(sys::OpenAt(fd.get(), "cgroup.events", O_RDONLY));
  return !events.ok() || Populated(events.get()) != 0;
}

// Removes the groups left in `directory` by supervisors that are gone: one
// that ends by _exit or a fatal signal cannot remove its own. A group in
// which a live process is left (its owner was killed outright and its tree
// lives on) is left whole; of an empty one the groups its tree made inside
// it go too, deepest first.
void SweepStaleGroups(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const struct dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, "keldrune.", 9) != 0) continue;
    std::size_t digits = std::strspn(name + 9, "0123456789");
    pid_t owner;
    if (!sys::ParsePid(name + 9, digits, &owner) || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    if (GroupPopulated(dirfd(listing), name)) continue;
    RemoveGroupAt(dirfd(listing), name, 0);
  }
  closedir(listing);
}

// True when cgroup.events says no live process is left. Without the file,
// a successful rmdir is the answer.
bool CgroupEmpty() {
  int populated = g_cgroup.events_fd < 0 ? -1 : Populated(g_cgroup.events_fd);
  return populated < 0 ? CgroupRemove() : populated == 0;
}

}  // namespace

bool CgroupRemove() {
  if (g_cgroup.path[0] == '\0') return true;
  if (rmdir(g_cgroup.path) != 0 && errno != ENOENT) {
    // The tree made groups of its own inside ours (a keldrune run by the
    // program does): they go first.
    if ((errno != EBUSY && errno != ENOTEMPTY) || g_cgroup.directory_fd < 0)
      return false;
    RemoveInnerGroups(g_cgroup.directory_fd, 1);
    if (rmdir(g_cgroup.path) != 0 && errno != ENOENT) return false;
  }
  g_cgroup.path[0] = '\0';
  CloseFiles();
  return true;
}

void CgroupForget() {
  CgroupRemove();
  CloseFiles();
  g_cgroup.path[0] = '\0';
}

bool CgroupExists() { return g_cgroup.path[0] != '\0'; }

int CgroupDirectoryFd() { return g_cgroup.directory_fd; }

int CgroupJoin() {
  if (g_cgroup.directory_fd < 0) return 0;
  sys::ErrnoKeeper keep;
  // Opened here, as only a child that could not be born in the group needs
  // it. "0" names the writing process.
  sys::Fd procs(sys::OpenAt(g_cgroup.directory_fd, "cgroup.procs", O_WRONLY));
  if (!procs.ok()) return errno;
  return sys::WriteAll(procs.get(), "0") ? 0 : errno;
}

void CgroupCreate() {
  std::string self, mountinfo, own, directory;
  if (!ReadWholeFile("/proc/self/cgroup", &self) ||
      !ReadWholeFile("/proc/self/mountinfo", &mountinfo) ||
      !cgroup_paths::OwnPath(self, &own) ||
      !cgroup_paths::Directory(mountinfo, own, &directory))
    return;
  if (directory.back() != '/') directory += '/';
  // Moving the child needs write access to the cgroup.procs of the cgroup
  // that holds both the old and the new group: ours.
  if (faccessat(AT_FDCWD, (directory + "cgroup.procs").c_str(), W_OK,
                AT_EACCESS) != 0)
    return;
  SweepStaleGroups(directory);
  // keldrune.<pid>, unless an earlier tree of ours, or of a supervisor
  // that had our pid and died, still holds that name.
  std::string base = directory + "keldrune." + std::to_string(getpid());
  std::string path;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8) return;
    path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (path.size() >= sizeof g_cgroup.path) return;
    if (mkdir(path.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return;
    if (!GroupPopulated(AT_FDCWD, path.c_str()) &&
        RemoveGroupAt(AT_FDCWD, path.c_str(), 0) &&
        mkdir(path.c_str(), 0755) == 0)
      break;
  }
  std::memcpy(g_cgroup.path, path.c_str(), path.size() + 1);
  int directory_fd =
      sys::OpenAt(AT_FDCWD, g_cgroup.path, O_RDONLY | O_DIRECTORY);
  if (directory_fd >= 0) {
    g_cgroup.kill_fd = sys::OpenAt(directory_fd, "cgroup.kill", O_WRONLY);
    g_cgroup.events_fd = sys::OpenAt(directory_fd, "cgroup.events", O_RDONLY);
    g_cgroup.directory_fd = directory_fd;
  }
  if (g_cgroup.directory_fd < 0) CgroupForget();
}

int CgroupKill() {
  int result = 0;
  // A frozen group starts no process, so a tree that forks as fast as it
  // can is held still for the kill; SIGKILL ends frozen processes too.
  // Opened only now, so as not to hold a descriptor for the whole run
  // (cgroup.freeze is missing before Linux 5.2).
  sys::Fd freeze(sys::OpenAt(g_cgroup.directory_fd, "cgroup.freeze", O_WRONLY));
  if (freeze.ok()) sys::WriteAll(freeze.get(), "1");
  freeze.Reset();
  if (g_cgroup.kill_fd < 0 || !sys::WriteAll(g_cgroup.kill_fd, "1")) {
    // Before Linux 5.14: every member is also the supervisor's descendant.
    result = FallbackKill();
  }
  const int64_t start = sys::NowMs();
  const int64_t deadline = start + 2000;
  bool walked = false;
  for (;;) {
    // Our own exited children are reaped here, since SIGCHLD is blocked.
    ReapExited();
    if (CgroupEmpty()) break;
    // cgroup.kill passes over a process whose leader thread has ended while
    // its other threads run. Every member is also our descendant, so a
    // group still populated after a moment is walked as in the fallback.
    if (!walked && sys::NowMs() - start >= 50) {
      walked = true;
      FallbackKill();
      continue;
    }
    int64_t left = deadline - sys::NowMs();
    if (left <= 0) return result;
    if (g_cgroup.events_fd >= 0) {
      // The kernel raises POLLPRI when cgroup.events changes; the timeout
      // covers a change between the read and the poll.
      struct pollfd events = {g_cgroup.events_fd, POLLPRI, 0};
      poll(&events, 1, static_cast<int>(std::min<int64_t>(left, 20)));
    } else {
      sys::SleepMs(2);
    }
  }
  while (!CgroupRemove() && sys::NowMs() < deadline) sys::SleepMs(2);
  return result;
}

}  // namespace process_tree
