// The tree's cgroup v2 group: <our cgroup>/keldrune.<pid>, made before the
// child starts, ended with cgroup.kill and removed after the kill.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/sys/text.h"
#include "platform/tree/cgroup_paths.h"
#include "platform/tree/internal.h"
#include "platform/tree/user_scope.h"

namespace process_tree {
namespace {

// The tree's cgroup, while it exists.
struct Cgroup {
  char path[PATH_MAX];  // empty when there is none
  // As /proc/<pid>/cgroup names the group: "/keldrune.<pid>" under the
  // supervisor's own group.
  char name[PATH_MAX];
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

// How long the kill leaves a group to shrink between looks at it: a
// thousand killed processes may take a few tens of milliseconds to begin
// to end.
constexpr int64_t kLookMs = 100;
// How long the ask waits for the group to freeze, at most.
constexpr int64_t kFreezeWaitMs = 200;
// How long the sweep waits, for all the groups it ends together, for their
// killed processes to end: a start must not wait long for a tree that is
// not its own.
constexpr int64_t kSweepMs = 2000;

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
  {
    sys::Fd fd(
        sys::OpenAt(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd.ok()) return errno == ENOENT;
    RemoveInnerGroups(fd.get(), depth + 1);
  }
  return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// True when cgroup.events says the group and every group inside it are
// frozen.
bool Frozen() {
  char text[256];
  ssize_t n = sys::RetryEintr(
      [&] { return pread(g_cgroup.events_fd, text, sizeof text - 1, 0); });
  if (n < 0) return false;
  text[n] = '\0';
  const char* frozen = std::strstr(text, "frozen ");
  return frozen != nullptr && frozen[7] == '1';
}

// The text of cgroup.procs files, read a piece at a time.
char g_procs_text[4096];

// Calls visit(pid) for each process in the group open at `fd` and in the
// groups inside it, down to kMaxDepth.
template <typename Visit>
void ForEachMember(int fd, int depth, Visit visit) {
  {
    sys::Fd procs(sys::OpenAt(fd, "cgroup.procs", O_RDONLY));
    if (procs.ok())
      sys::ForEachPidIn(procs.get(), g_procs_text, sizeof g_procs_text, visit);
  }
  if (depth >= kMaxDepth || lseek(fd, 0, SEEK_SET) < 0) return;
  alignas(8) char buffer[1024];
  sys::ForEachEntry(
      fd, buffer, sizeof buffer, [&](const char* name, unsigned char type) {
        if (type != DT_DIR || std::strcmp(name, ".") == 0 ||
            std::strcmp(name, "..") == 0)
          return;
        sys::Fd inner(
            sys::OpenAt(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (inner.ok()) ForEachMember(inner.get(), depth + 1, visit);
      });
}

// How many processes the group open at `fd` and the groups inside it list.
int CountMembers(int fd) {
  int count = 0;
  ForEachMember(fd, 0, [&count](pid_t) { ++count; });
  return count;
}

// True when /proc/<pid>/cgroup puts the process in the group that it names
// `group` ("/keldrune.<pid>" under the supervisor's own), or in a group
// inside it.
bool InGroup(int proc_fd, pid_t pid, const char* group) {
  char path[32];
  sys::PidPath(pid, "/cgroup", path);
  sys::Fd fd(sys::OpenAt(proc_fd, path, O_RDONLY));
  if (!fd.ok()) return false;
  char text[4096];
  ssize_t n = sys::RetryEintr(
      [&] { return pread(fd.get(), text, sizeof text - 1, 0); });
  if (n <= 0) return false;
  text[n] = '\0';
  // The unified hierarchy's line: "0::<group>".
  const char* line = text;
  while (std::strncmp(line, "0::", 3) != 0) {
    line = std::strchr(line, '\n');
    if (line == nullptr) return false;
    ++line;
  }
  std::size_t length = std::strlen(group);
  return std::strncmp(line + 3, group, length) == 0 &&
         (line[3 + length] == '\n' || line[3 + length] == '/' ||
          line[3 + length] == '\0');
}

// Asks a process the group lists to end (AskProcess), and notes it for the
// walk that follows. The pidfd is opened first, so that the process cannot
// change between the looks and the signals. In a frozen group that is
// enough: a pid it lists names a member that can end only if killed from
// outside and reaped, and the kernel gives a pid out again only after every
// other has had its turn. In a group that runs, /proc must show the process
// in the group, and the process must still be running after that look:
// until it has ended its pid cannot pass to another, so /proc spoke of the
// pidfd's process.
void AskListedProcess(int proc_fd, pid_t pid, bool held_still) {
  sys::ProcessRef process;
  sys::ProcessStat stat;
  if (!sys::OpenProcess(proc_fd, pid, &process, &stat)) return;  // gone
  sys::ScopeExit closed([&] { sys::CloseProcess(&process); });
  if (HasEnded(stat)) return;
  if (!held_still &&
      (!InGroup(proc_fd, pid, g_cgroup.name) || !sys::StillRuns(process)))
    return;
  AskProcess(process, stat);
  WalkNoteAsked(pid, stat.start);
}

// ---- A group that no supervisor watches -------------------------------------
//
// The guard's, once its supervisor has died, and the sweep's, for a group
// whose supervisor and guard are both gone. Such a group may hold a tree
// that forks on, or one frozen for good by a supervisor that died while it
// asked the tree to end.

// Kills every process the group open at `group_fd` and the groups inside it
// list, each through a pidfd opened first and only once /proc shows that
// process in the group `proc_name` and the pidfd shows it still running:
// the group may run, so a listed pid may have passed to another process.
void KillListed(int proc_fd, int group_fd, const char* proc_name) {
  ForEachMember(group_fd, 0, [proc_fd, proc_name](pid_t pid) {
    sys::ProcessRef process;
    sys::ProcessStat stat;
    if (!sys::OpenProcess(proc_fd, pid, &process, &stat)) return;
    sys::ScopeExit closed([&] { sys::CloseProcess(&process); });
    if (!HasEnded(stat) && InGroup(proc_fd, pid, proc_name) &&
        sys::StillRuns(process))
      sys::SignalProcess(process, SIGKILL);
  });
}

// Removes the group `name` in the directory open at `parent_fd`, with the
// groups inside it, while that name still names the group open at
// `group_fd`: once that group is gone the name may be another's. True when
// the group is gone.
bool RemoveIfStillNamed(int parent_fd, const char* name, int group_fd) {
  struct stat ours, named;
  if (fstat(group_fd, &ours) != 0) return false;
  if (fstatat(parent_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (named.st_ino != ours.st_ino || named.st_dev != ours.st_dev) return true;
  return RemoveGroupAt(parent_fd, name, 0);
}

// Ends a group that no supervisor watches: `group_fd` is the group, `name`
// its entry in the directory open at `parent_fd`, `proc_name` the group as
// /proc/PID/cgroup names it. Frozen first, so that a tree that forks as fast
// as it can is held still, then killed in one write (cgroup.kill), or each
// listed process where there is none, then thawed, so that nothing the kill
// did not end stays frozen. A group that stops shrinking is killed again
// process by process (cgroup.kill passes over a process whose leader
// thread has ended). Waits for the group to empty until `deadline_ms`, then
// removes it. True when it is gone.
bool EndUnwatched(int parent_fd, const char* name, int group_fd,
                  const char* proc_name, int64_t deadline_ms) {
  sys::Fd proc(sys::OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
  {
    sys::Fd freeze(sys::OpenAt(group_fd, "cgroup.freeze", O_WRONLY));
    bool frozen = freeze.ok() && sys::WriteAll(freeze.get(), "1");
    sys::Fd kill(sys::OpenAt(group_fd, "cgroup.kill", O_WRONLY));
    if (!kill.ok() || !sys::WriteAll(kill.get(), "1"))
      KillListed(proc.get(), group_fd, proc_name);
    if (frozen) sys::WriteAll(freeze.get(), "0");
  }
  sys::Fd events(sys::OpenAt(group_fd, "cgroup.events", O_RDONLY));
  int members = CountMembers(group_fd);
  int64_t next_look = sys::NowMs() + kLookMs;
  for (;;) {
    // Without the events file an empty group is one that can be removed.
    if (events.ok() ? Populated(events.get()) == 0
                    : RemoveIfStillNamed(parent_fd, name, group_fd))
      break;
    int64_t now = sys::NowMs();
    if (now >= deadline_ms) return false;
    if (now >= next_look) {
      int left = CountMembers(group_fd);
      if (left >= members) KillListed(proc.get(), group_fd, proc_name);
      members = left;
      next_look = now + kLookMs;
    }
    struct pollfd change = {events.get(), POLLPRI, 0};
    sys::PollUntil(&change, events.ok() ? 1 : 0,
                   std::min(deadline_ms, now + 20));
  }
  // The kernel lets a group go once its last process has been reaped.
  for (;;) {
    if (RemoveIfStillNamed(parent_fd, name, group_fd)) return true;
    if (sys::NowMs() >= deadline_ms) return false;
    sys::SleepMs(2);
  }
}

// True for the name of a group that a supervisor now gone made:
// "keldrune.<pid>" or "keldrune.<pid>-N", where no process has the pid, or
// where we have it, so that its owner is gone too (an earlier start of
// ours, or a supervisor that had our pid).
bool NamesGoneOwnersGroup(const char* name) {
  const char kPrefix[] = "keldrune.";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* digits = name + sizeof kPrefix - 1;
  std::size_t count = std::strspn(digits, "0123456789");
  pid_t owner;
  if (!sys::ParsePid(digits, count, &owner)) return false;
  const char* rest = digits + count;
  int attempt;
  if (rest[0] != '\0' &&
      (rest[0] != '-' ||
       !sys::ParseNumber(rest + 1, std::strlen(rest + 1), &attempt)))
    return false;
  return owner == getpid() || (kill(owner, 0) != 0 && errno == ESRCH);
}

// Opens the group `name` in the directory open at `parent_fd` and takes its
// lock, when it is a group of our own user's that no live process holds:
// its supervisor holds the lock from the group's making until the run is
// over, and so does the supervisor's guard (the same open file, forked)
// until it has ended the tree. -1 otherwise.
int TakeUnheldGroup(int parent_fd, const char* name) {
  sys::Fd fd(sys::OpenAt(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat status;
  if (!fd.ok() || fstat(fd.get(), &status) != 0 || status.st_uid != geteuid() ||
      sys::RetryEintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0)
    return -1;
  return fd.Release();
}

// Ends the groups left in `directory` (our own group, `own` as /proc names
// it) by supervisors that are gone, with their guards: one that ends by
// _exit or a fatal signal cannot remove its own, and one killed outright
// may leave its tree running in it, or frozen. The group of a live run
// holds its lock, and is passed over.
void SweepStaleGroups(const std::string& directory, const std::string& own) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  const int64_t deadline = sys::NowMs() + kSweepMs;
  while (const struct dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (!NamesGoneOwnersGroup(name)) continue;
    sys::Fd group(TakeUnheldGroup(dirfd(listing), name));
    if (!group.ok()) continue;
    std::string proc_name = (own.back() == '/' ? own : own + "/") + name;
    EndUnwatched(dirfd(listing), name, group.get(), proc_name.c_str(),
                 deadline);
  }
  closedir(listing);
}

// Ends what keldrunes gone with their guards left in scopes of their own:
// an ordinary user's keldrune gets a scope from the user's manager, so its
// group is never beside the group of a later start, and a tree that
// outlived its keldrune and guard both (a `pkill -9 keldrune` matches the
// two) keeps the scope. `scope` and `scope_own` are our own scope's
// directory (ending in '/') and its name in /proc; its siblings named
// keldrune-<pid>.scope whose keldrune is gone are swept as our own group's
// neighbours are.
void SweepStaleScopes(const std::string& scope, const std::string& scope_own) {
  std::string slice =
      scope.substr(0, scope.find_last_of('/', scope.size() - 2));
  std::string slice_own = scope_own.substr(0, scope_own.find_last_of('/'));
  DIR* listing = opendir(slice.c_str());
  if (listing == nullptr) return;
  while (const struct dirent* entry = readdir(listing)) {
    const char* rest = sys::LeftoverOfGoneOwner(entry->d_name, "keldrune-");
    if (rest == nullptr || std::strcmp(rest, ".scope") != 0) continue;
    SweepStaleGroups(slice + "/" + entry->d_name + "/",
                     slice_own + "/" + entry->d_name);
  }
  closedir(listing);
}

// Our own cgroup as /proc/self/cgroup names it, and its directory (ending
// in '/') in the cgroup v2 mount. False where there is none.
bool FindOwnGroup(std::string* own, std::string* directory) {
  std::string self, mountinfo;
  if (!sys::ReadFile("/proc/self/cgroup", &self) ||
      !sys::ReadFile("/proc/self/mountinfo", &mountinfo) ||
      !cgroup_paths::OwnPath(self, own) ||
      !cgroup_paths::Directory(mountinfo, *own, directory))
    return false;
  if (directory->back() != '/') *directory += '/';
  return true;
}

// Moving the child needs write access to the cgroup.procs of the cgroup
// that holds both the old and the new group: ours, at `directory`.
bool MayMoveOut(const std::string& directory) {
  return faccessat(AT_FDCWD, (directory + "cgroup.procs").c_str(), W_OK,
                   AT_EACCESS) == 0;
}

}  // namespace

// True when cgroup.events says no live process is left. Without the file,
// a successful rmdir is the answer.
bool CgroupEmpty() {
  int populated = g_cgroup.events_fd < 0 ? -1 : Populated(g_cgroup.events_fd);
  return populated < 0 ? CgroupRemove() : populated == 0;
}

int CgroupEventsFd() { return g_cgroup.events_fd; }

void CgroupAsk(int proc_fd, pid_t last, int64_t deadline_ms) {
  // Frozen, the group starts no process that would miss the signal, and
  // every member has it before any runs again: a tree that forks as fast
  // as it can is asked whole. Freezing takes effect as each process next
  // runs; the wait for it is short, and bounded by the grace. A group that
  // cannot be frozen (before Linux 5.2) is asked as it runs.
  sys::Fd freeze(sys::OpenAt(g_cgroup.directory_fd, "cgroup.freeze", O_WRONLY));
  bool frozen = freeze.ok() && sys::WriteAll(freeze.get(), "1");
  const int64_t wait_until =
      std::min(deadline_ms, sys::NowMs() + kFreezeWaitMs);
  bool held_still = false;
  while (frozen && g_cgroup.events_fd >= 0 && !(held_still = Frozen())) {
    struct pollfd events = {g_cgroup.events_fd, POLLPRI, 0};
    if (sys::PollUntil(&events, 1, wait_until) <= 0) break;
  }
  // Process by process, none past the deadline: an ask that outran the
  // grace would hold back the kill that follows it.
  WalkAskBegin();
  ForEachMember(g_cgroup.directory_fd, 0, [&](pid_t pid) {
    if (pid != last && sys::NowMs() < deadline_ms)
      AskListedProcess(proc_fd, pid, held_still);
  });
  // A process that moved itself out of the group is still a descendant of
  // the supervisor, a subreaper: the walk finds it below the members it
  // passes over.
  NoteLast(proc_fd, last);
  WalkAsk(proc_fd, getpid(), 0, deadline_ms);
  AskLast(proc_fd, last);
  if (frozen) sys::WriteAll(freeze.get(), "0");
}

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
  std::string own, directory;
  if (!FindOwnGroup(&own, &directory)) return;
  // Where we may not, the user's own service manager may give us a group
  // of our own to make the tree's in.
  if (!MayMoveOut(directory)) {
    if (!(UserScopeEnter() && FindOwnGroup(&own, &directory) &&
          MayMoveOut(directory)))
      return;
    SweepStaleScopes(directory, own);
  }
  SweepStaleGroups(directory, own);
  // keldrune.<pid>, unless a group that the sweep could not end, or one
  // made meanwhile, holds that name.
  std::string base = directory + "keldrune." + std::to_string(getpid());
  std::string path;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8) return;
    path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (path.size() >= sizeof g_cgroup.path) return;
    if (mkdir(path.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return;
  }
  std::memcpy(g_cgroup.path, path.c_str(), path.size() + 1);
  std::string name =
      (own.back() == '/' ? own : own + "/") + path.substr(path.rfind('/') + 1);
  if (name.size() >= sizeof g_cgroup.name) {
    CgroupForget();
    return;
  }
  std::memcpy(g_cgroup.name, name.c_str(), name.size() + 1);
  int directory_fd =
      sys::OpenAt(AT_FDCWD, g_cgroup.path, O_RDONLY | O_DIRECTORY);
  // Held for as long as the descriptor is open, here and in the guard: the
  // sweep of a later start passes over the group of a live run by it.
  if (directory_fd >= 0 && sys::RetryEintr([&] {
                             return flock(directory_fd, LOCK_EX | LOCK_NB);
                           }) == 0) {
    g_cgroup.kill_fd = sys::OpenAt(directory_fd, "cgroup.kill", O_WRONLY);
    g_cgroup.events_fd = sys::OpenAt(directory_fd, "cgroup.events", O_RDONLY);
    g_cgroup.directory_fd = directory_fd;
  } else if (directory_fd >= 0) {
    close(directory_fd);  // a sweep that took it for stale has it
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
  const int64_t deadline = sys::NowMs() + 2000;
  // cgroup.kill passes over a process whose leader thread has ended while
  // its other threads run. Every member is also our descendant, so a group
  // that has stopped shrinking is walked as in the fallback. One that is
  // still shrinking is left to die: thousands of killed processes take a
  // while to end, and a walk through them would only slow them down.
  int members = CountMembers(g_cgroup.directory_fd);
  int64_t next_look = sys::NowMs() + kLookMs;
  bool walked = false;
  for (;;) {
    // Our own exited children are reaped here, since SIGCHLD is blocked.
    ReapExited();
    if (CgroupEmpty()) break;
    if (!walked && sys::NowMs() >= next_look) {
      int now = CountMembers(g_cgroup.directory_fd);
      if (now >= members) {
        walked = true;
        FallbackKill();
        continue;
      }
      members = now;
      next_look = sys::NowMs() + kLookMs;
    }
    int64_t left = deadline - sys::NowMs();
    if (left <= 0) {
      // What the kill could not end (a process that took ids we may not
      // signal) is not left frozen as well.
      freeze.Reset(
          sys::OpenAt(g_cgroup.directory_fd, "cgroup.freeze", O_WRONLY));
      if (freeze.ok()) sys::WriteAll(freeze.get(), "0");
      return result;
    }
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

bool CgroupEndUnwatched(int64_t deadline_ms) {
  if (g_cgroup.directory_fd < 0) return true;
  const char* name = std::strrchr(g_cgroup.path, '/');
  sys::Fd parent(
      sys::OpenAt(g_cgroup.directory_fd, "..", O_RDONLY | O_DIRECTORY));
  return name != nullptr && parent.ok() &&
         EndUnwatched(parent.get(), name + 1, g_cgroup.directory_fd,
                      g_cgroup.name, deadline_ms);
}

}  // namespace process_tree
