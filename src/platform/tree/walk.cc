// The walk down the tree.
//
// Where the kernel lists each thread's children (/proc/<pid>/task/<tid>/
// children), the tree is found by walking down from the supervisor, at a
// cost that grows with the tree, not with the system. Each member is killed
// as soon as it is found, before its children are read: a process with
// SIGKILL pending starts no child and no thread, and when it ends its
// children go to the supervisor, or to a subreaper inside the tree.
//
// A children file read while entries leave its list may skip some, so no
// single read is trusted. A pass that begins when every member signalled so
// far has ended and finds no process it did not know has found them all: a
// live process never signalled would have only unsignalled live ancestors
// up to a child of the supervisor, and that child, new to the pass, stays
// on the supervisor's list until the supervisor reaps it, which it does
// only between passes.
//
// The same walk asks the tree to end before a grace: once each member,
// and nothing that would stop one. No pass of it is proof of anything; the
// kill after the grace finds whatever it missed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/tree/internal.h"

namespace process_tree {
namespace {

// Processes named by children files and not settled yet, each with the
// slot of the member whose file named it (-1: the supervisor's).
struct Found {
  pid_t pid;
  int parent;
};

Found g_found[kCapacity];
int g_found_count = 0;
char g_children_text[4096];

// Writes "<pid>/task/<tid>/children" into `out`, which holds 64.
void ChildrenPath(pid_t pid, pid_t tid, char* out) {
  char tail[32];
  sys::PidPath(pid, "/task/", out);
  sys::PidPath(tid, "/children", tail);
  std::size_t length = std::strlen(out);
  std::memcpy(out + length, tail, std::strlen(tail) + 1);
}

// Stacks the pids in /proc/<pid>/task/<tid>/children. Returns false when
// some may be left out: a failed read, or the stack full. A thread that has
// ended has no file, and its children have gone elsewhere.
bool ReadChildren(int proc_fd, pid_t pid, pid_t tid, int parent) {
  char path[64];
  ChildrenPath(pid, tid, path);
  sys::Fd fd(sys::OpenAt(proc_fd, path, O_RDONLY));
  if (!fd.ok()) return errno == ENOENT || errno == ESRCH;
  bool whole = true;
  int result = sys::ForEachPidIn(fd.get(), g_children_text,
                                 sizeof g_children_text, [&](pid_t child) {
                                   if (g_found_count < kCapacity)
                                     g_found[g_found_count++] = {child, parent};
                                   else
                                     whole = false;
                                 });
  return whole && (result == 0 || result == ESRCH);
}

// Stacks the children of every thread of `pid`. `threads` is its thread
// count, or 0 when unknown.
bool StackChildren(int proc_fd, pid_t pid, int threads, int parent) {
  if (threads == 1) return ReadChildren(proc_fd, pid, pid, parent);
  char path[32];
  sys::PidPath(pid, "/task", path);
  sys::Fd fd(sys::OpenAt(proc_fd, path, O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return errno == ENOENT || errno == ESRCH;
  bool whole = true;
  int error = ForEachIdEntry(fd.get(), [&](pid_t tid) {
    if (!ReadChildren(proc_fd, pid, tid, parent)) whole = false;
  });
  fd.Reset();
  // A process that ended meanwhile has no threads left to list.
  return whole && (error == 0 || error == ENOENT || error == ESRCH);
}

// Every process found in this kill, by pid: an open-addressing table at
// most half full, with the slots in use listed for the sweep and clearing.
// A slot always names a process found in the tree.
struct Member {
  pid_t pid;      // 0 in a free slot
  uint32_t pass;  // the last pass that read its children
  uint64_t start;
  bool ended;    // a zombie or gone: it has no children and will have none
  bool refused;  // may not be signalled (it changed its user)
};

constexpr int kSlots = 2 * kCapacity;
Member g_members[kSlots];
int g_member_slots[kCapacity];
int g_member_count = 0;
// Members before this index in g_member_slots have ended or were refused.
int g_first_running = 0;

int FirstSlot(pid_t pid) {
  return static_cast<int>((static_cast<uint32_t>(pid) * 2654435761u) &
                          (kSlots - 1));
}

int FindMember(pid_t pid) {
  for (int slot = FirstSlot(pid);; slot = (slot + 1) & (kSlots - 1)) {
    if (g_members[slot].pid == pid) return slot;
    if (g_members[slot].pid == 0) return -1;
  }
}

// Records a process new to this kill, replacing an ended one that had its
// pid. Returns its slot, or -1 when the table is full.
int AddMember(pid_t pid, uint64_t start) {
  int slot = FirstSlot(pid);
  while (g_members[slot].pid != 0 && g_members[slot].pid != pid)
    slot = (slot + 1) & (kSlots - 1);
  if (g_members[slot].pid == 0) {
    if (g_member_count == kCapacity) return -1;
    g_member_slots[g_member_count++] = slot;
  }
  g_members[slot] = {pid, 0, start, false, false};
  return slot;
}

void ClearMembers() {
  for (int i = 0; i < g_member_count; ++i)
    g_members[g_member_slots[i]] = Member{};
  g_member_count = 0;
  g_first_running = 0;
}

// What a walk does to each member it finds: kills it, or asks it to end
// (AskProcess, once to each member, and nothing that would stop one).
enum class WalkFor { kKill, kAsk };

struct Walk {
  int proc_fd;
  pid_t self;
  WalkFor purpose;
  uint32_t pass;
  int fresh;   // processes this pass found that no earlier one knew
  bool whole;  // false when a table was full or a read failed
  // The process group (the child's) asked or killed before the walk
  // began, or 0.
  pid_t signalled_group;
  // New members are stopped before their children are read (see
  // SettleBatch).
  bool stop_first;
  // A descriptor could not be had: the walk cannot be made.
  bool starved;
  // When a pass is given up, on sys::NowMs; 0 for none.
  int64_t deadline_ms;
};

Walk StartWalk(int proc_fd, pid_t self, WalkFor purpose, pid_t signalled_group,
               bool stop_first, int64_t deadline_ms) {
  Walk walk = {};
  walk.proc_fd = proc_fd;
  walk.self = self;
  walk.purpose = purpose;
  walk.whole = true;
  walk.signalled_group = signalled_group;
  walk.stop_first = stop_first;
  walk.deadline_ms = deadline_ms;
  return walk;
}

bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

// True once the walk's deadline has come. A supervisor that a tree of
// thousands of processes keeps waiting for the processor may take seconds
// over a few dozen members, so the deadline is looked at before each one,
// not once for a parent's run of children.
bool PastDeadline(const Walk* walk) {
  return walk->deadline_ms != 0 && sys::NowMs() >= walk->deadline_ms;
}

// Reads the children of a member once a pass.
void ReadMemberChildren(Walk* walk, int slot, int threads) {
  Member& member = g_members[slot];
  if (member.pass == walk->pass) return;
  member.pass = walk->pass;
  if (!StackChildren(walk->proc_fd, member.pid, member.refused ? 0 : threads,
                     slot))
    walk->whole = false;
}

// New children of one parent, held by pidfds until the parent is known to
// have kept its pid past the reading of theirs.
constexpr int kBatch = 64;

struct Candidate {
  sys::ProcessRef process;
  sys::ProcessStat stat;
};

Candidate g_batch[kBatch];

// Signals again a known member still running on a later pass: one still
// dying, or one that joined the child's group after the group was killed.
// The pidfd is checked to name the member before it is used.
void Resignal(Walk* walk, int slot) {
  const Member& member = g_members[slot];
  sys::ProcessRef process;
  sys::ProcessStat stat;
  if (!sys::OpenProcess(walk->proc_fd, member.pid, &process, &stat))
    return;  // gone
  // Without pidfds the first signal stands.
  if (process.pidfd >= 0 && stat.start == member.start && !HasEnded(stat))
    sys::SignalProcess(process, SIGKILL);
  sys::CloseProcess(&process);
}

// Settles a process found on its parent's list: one already known has its
// children read again while it runs; a new one is checked and goes into
// g_batch.
void Examine(Walk* walk, pid_t pid, pid_t parent, int* count) {
  sys::ProcessStat stat;
  int slot = FindMember(pid);
  if (slot >= 0) {
    if (!sys::ReadProcessStat(walk->proc_fd, pid, &stat)) return;  // reaped
    Member& member = g_members[slot];
    if (stat.start == member.start) {
      if (HasEnded(stat)) {
        member.ended = true;
      } else {
        ReadMemberChildren(walk, slot, stat.threads);
        if (!member.refused && walk->purpose == WalkFor::kKill)
          Resignal(walk, slot);
      }
      return;
    }
    // Its pid has passed to a new process.
  }
  sys::ProcessRef process;
  if (!sys::OpenProcess(walk->proc_fd, pid, &process, &stat)) {
    if (errno != ESRCH) walk->whole = false;
    if (OutOfDescriptors()) walk->starved = true;
    return;
  }
  if ((stat.ppid != parent && stat.ppid != walk->self) ||
      (parent == walk->self && IsStranger(pid, stat.start))) {
    // Moved, and to be found under its new parent.
    sys::CloseProcess(&process);
    return;
  }
  g_batch[(*count)++] = {process, stat};
}

// Kills a member. One that leads a session of its own (a process that called
// setsid) is killed with its process group, which lies in that session, whose
// every process descends from it: the rest of its subtree starts dying while
// the walk goes on down to it.
// Before Linux 5.3 there are no pidfds, no group is signalled, and the
// window between the check and the kill stays open.
int KillMember(const sys::ProcessRef& process, const sys::ProcessStat& stat) {
  if (stat.session == process.pid && process.pidfd >= 0) {
    if (SignalGroup(process.pidfd, SIGKILL) == 0) return 0;
    if (errno != EINVAL) return -1;  // EINVAL: a kernel without group signals
  }
  return sys::SignalProcess(process, SIGKILL);
}

// Asks a new member to end: its children are read first, so that the pass
// goes on down past a member that ends at once. A member of the group that
// was asked already is not asked twice; a stopped one is continued, so that
// it can take the signal. Each is asked by itself (AskProcess), never
// through its group, which the walk would then meet again member by member.
void AskNewMember(Walk* walk, int slot, const Candidate& kid) {
  if (slot >= 0) ReadMemberChildren(walk, slot, kid.stat.threads);
  bool asked_already = walk->signalled_group != 0 &&
                       kid.stat.session == walk->signalled_group &&
                       kid.stat.group == walk->signalled_group;
  if (asked_already)
    ContinueIfStopped(kid.process, kid.stat);
  else if (AskProcess(kid.process, kid.stat) != 0 && errno == EPERM &&
           slot >= 0)
    g_members[slot].refused = true;
}

// Kills the new processes in g_batch, each read to be a child of `parent`
// or of the supervisor after its pidfd was opened. When the parent still
// has its pid afterwards, neither pid can have passed to an outsider. Each
// one's children are read before it is killed: once it has ended they are
// the supervisor's, on a list this pass may have read already.
void SettleBatch(Walk* walk, int parent, int count) {
  bool parent_held = parent < 0;
  if (!parent_held) {
    sys::ProcessStat check;
    const Member& member = g_members[parent];
    parent_held = sys::ReadProcessStat(walk->proc_fd, member.pid, &check) &&
                  check.start == member.start;
  }
  for (int i = 0; i < count; ++i) {
    Candidate& kid = g_batch[i];
    sys::ScopeExit closed([&kid] { sys::CloseProcess(&kid.process); });
    if (PastDeadline(walk)) {  // the kill finds the rest
      walk->whole = false;
      continue;
    }
    if (!parent_held && kid.stat.ppid != walk->self) continue;
    ++walk->fresh;
    int slot = AddMember(kid.process.pid, kid.stat.start);
    if (slot < 0) walk->whole = false;
    if (HasEnded(kid.stat)) {
      if (slot >= 0) g_members[slot].ended = true;
      continue;
    }
    if (walk->purpose == WalkFor::kAsk) {
      AskNewMember(walk, slot, kid);
      continue;
    }
    // A member of the child's killed group is dying already, and its
    // children come to the supervisor's list when it has ended, to be found
    // by a later pass: reading every such list would hold the walk back
    // longer than the group takes to die.
    if (walk->signalled_group != 0 &&
        kid.stat.session == walk->signalled_group &&
        kid.stat.group == walk->signalled_group) {
      if (slot >= 0) g_members[slot].pass = walk->pass;
      continue;
    }
    // A process forks until it is killed, so a child it makes between the
    // reading of its list and the kill is missed by this pass; its parent
    // then dies, and it comes to the supervisor's list, to be found by the
    // next pass. A tree that forks without end refills itself that way
    // faster than passes find it. Once a pass has shown that, members are
    // stopped first: with SIGSTOP pending a fork is restarted, so the list
    // read then is whole, and it stays whole, as a stopped process does
    // not end.
    if (walk->stop_first && kid.process.pidfd >= 0)
      sys::SignalProcess(kid.process, SIGSTOP);
    if (slot >= 0) ReadMemberChildren(walk, slot, kid.stat.threads);
    if (KillMember(kid.process, kid.stat) != 0 && slot >= 0) {
      bool refused = errno == EPERM;
      g_members[slot].refused = refused;
      g_members[slot].ended = !refused;  // reaped since
    }
  }
}

// One pass down from the supervisor. The found stack is taken a parent's
// run of children at a time, so that one check of the parent serves many.
void WalkPass(Walk* walk) {
  ++walk->pass;
  walk->fresh = 0;
  walk->whole = true;
  g_found_count = 0;
  if (!StackChildren(walk->proc_fd, walk->self, 0, -1)) {
    walk->whole = false;
    if (OutOfDescriptors()) walk->starved = true;
  }
  while (g_found_count > 0) {
    if (PastDeadline(walk)) {
      g_found_count = 0;
      walk->whole = false;
      return;
    }
    const int parent = g_found[g_found_count - 1].parent;
    const pid_t parent_pid = parent < 0 ? walk->self : g_members[parent].pid;
    pid_t run[kBatch];
    int length = 0;
    while (g_found_count > 0 && length < kBatch &&
           g_found[g_found_count - 1].parent == parent)
      run[length++] = g_found[--g_found_count].pid;
    int count = 0;
    for (int i = 0; i < length && !PastDeadline(walk); ++i)
      Examine(walk, run[i], parent_pid, &count);
    if (count > 0) SettleBatch(walk, parent, count);
  }
}

// True when every member signalled so far has ended. Otherwise *running
// gets one that has not.
bool AllEnded(int proc_fd, pid_t* running) {
  for (; g_first_running < g_member_count; ++g_first_running) {
    Member& member = g_members[g_member_slots[g_first_running]];
    if (member.ended || member.refused) continue;
    sys::ProcessStat stat;
    if (sys::ReadProcessStat(proc_fd, member.pid, &stat) &&
        stat.start == member.start && !HasEnded(stat)) {
      *running = member.pid;
      return false;
    }
    member.ended = true;
  }
  return true;
}

// Waits up to `milliseconds` for `pid` to end: a pidfd becomes readable
// then. Should the pid have passed to another process, this only waits.
void WaitForEnd(pid_t pid, int milliseconds) {
  sys::Fd pidfd(sys::PidfdOpen(pid));
  if (!pidfd.ok()) {
    if (errno == ENOSYS) sys::SleepMs(1);
    return;
  }
  struct pollfd ended = {pidfd.get(), POLLIN, 0};
  poll(&ended, 1, milliseconds);
}

// Stops the supervisor's own children at once, before the walk: a tree
// that forks as fast as it can takes nearly all the processor time, and
// most of such a tree is orphans that came to the supervisor. One signal
// each, by pid: a pid on our own list stays our child, if only as a zombie,
// until we reap it, which nothing does meanwhile. A stopped process starts
// nothing and keeps its children, so the walk that kills it still finds
// them. Returns how many there were.
int StopOwnChildren(int proc_fd, pid_t self) {
  g_found_count = 0;
  StackChildren(proc_fd, self, 0, -1);
  for (int i = 0; i < g_found_count; ++i)
    if (!IsStrangerPid(proc_fd, g_found[i].pid)) kill(g_found[i].pid, SIGSTOP);
  int count = g_found_count;
  g_found_count = 0;
  return count;
}

// The most passes the ask makes.
constexpr uint32_t kAskPasses = 4;

// More children of our own than a tree that is not forking without end
// leaves (the child, and the odd double-forked daemon).
constexpr int kManyOrphans = 16;

}  // namespace

WalkEnd WalkKill(int proc_fd, pid_t self, pid_t killed_group) {
  ClearMembers();
  bool storm = StopOwnChildren(proc_fd, self) >= kManyOrphans;
  Walk walk = StartWalk(proc_fd, self, WalkFor::kKill, killed_group, storm, 0);
  // Two seconds for members to end once no pass finds more. A tree that
  // forks as fast as it can starves the supervisor of processor time, so a
  // pass may take long; while passes still find new members the walk goes
  // on, up to a limit.
  const int64_t start = sys::NowMs();
  const int64_t limit = start + 30000;
  int64_t deadline = start + 2000;
  bool ended = true;  // nothing signalled yet
  bool over = false;
  for (;;) {
    WalkPass(&walk);
    if (walk.fresh == 0 && ended && walk.whole) {
      over = true;
      break;
    }
    if (walk.starved) break;  // the peel may do better
    if (walk.fresh > 0) deadline = std::min(limit, sys::NowMs() + 2000);
    if (sys::NowMs() >= deadline) break;
    // A pass after the first that finds new processes: the tree forks
    // while it is being killed.
    if (walk.pass >= 2 && walk.fresh > 0) walk.stop_first = true;
    // Wait for the members to end, so the next pass is the last unless
    // one was missed; walk again every few milliseconds for those.
    const int64_t walk_again = sys::NowMs() + 10;
    pid_t running = 0;
    for (;;) {
      // Our own children that ended need not be looked at again. But
      // against a tree that forks while it is killed they are left: held
      // at a process cap, such a tree refills every place a reap frees, and
      // an unreaped process keeps its place.
      if (!walk.stop_first) ReapExited();
      ended = AllEnded(proc_fd, &running);
      if (ended || sys::NowMs() >= std::min(walk_again, deadline)) break;
      WaitForEnd(running, 1);
    }
  }
  // One we may not signal may yet start processes we may; but no walk
  // after this one can signal it either.
  bool refused = false;
  for (int i = 0; i < g_member_count; ++i)
    refused = refused || g_members[g_member_slots[i]].refused;
  ClearMembers();
  if (!over) return WalkEnd::kUnsure;
  return refused ? WalkEnd::kRefused : WalkEnd::kOver;
}

void WalkAskBegin() { ClearMembers(); }

void WalkNoteAsked(pid_t pid, uint64_t start) { AddMember(pid, start); }

void WalkAsk(int proc_fd, pid_t self, pid_t asked_group, int64_t deadline_ms) {
  Walk walk =
      StartWalk(proc_fd, self, WalkFor::kAsk, asked_group, false, deadline_ms);
  // A process that is asked may fork yet: a later pass asks what an
  // earlier one could not have seen. Against a tree that forks without end
  // the passes would never stop, and one pass through thousands of
  // processes that run on may take the supervisor longer than the grace:
  // a few passes at most, and none past the grace's deadline. The kill
  // after the grace finds the rest.
  do {
    WalkPass(&walk);
  } while (walk.fresh > 0 && !walk.starved && walk.pass < kAskPasses &&
           sys::NowMs() < deadline_ms);
  ClearMembers();
}

bool LiveOwnChild(int proc_fd, pid_t self) {
  g_found_count = 0;
  bool alive = !StackChildren(proc_fd, self, 0, -1);
  for (int i = 0; i < g_found_count && !alive; ++i) {
    sys::ProcessStat stat;
    pid_t pid = g_found[i].pid;
    alive = sys::ReadProcessStat(proc_fd, pid, &stat) && !HasEnded(stat) &&
            !IsStranger(pid, stat.start);
  }
  g_found_count = 0;
  return alive;
}

int OwnChildren(int proc_fd, pid_t self, pid_t* pids, int capacity) {
  g_found_count = 0;
  bool whole = StackChildren(proc_fd, self, 0, -1);
  int count = g_found_count;
  g_found_count = 0;
  if (!whole || count > capacity) return -1;
  for (int i = 0; i < count; ++i) pids[i] = g_found[i].pid;
  return count;
}

bool HasChildrenFiles(int proc_fd, pid_t self) {
  char path[64];
  ChildrenPath(self, self, path);
  return faccessat(proc_fd, path, R_OK, 0) == 0;
}

// Our own children are killed by pid, which is safe while we do not reap
// them (see StopOwnChildren); reaping in between lets the list show the
// next generation. The supervisor has one thread, so its list is one file.
bool PeelKill(int proc_fd, pid_t self, int* spare_fd) {
  const int64_t deadline = sys::NowMs() + 2000;
  for (;;) {
    g_found_count = 0;
    bool read = ReadChildren(proc_fd, self, self, -1);
    if (!read && (errno == EMFILE || errno == ENFILE) && *spare_fd >= 0) {
      sys::CloseFd(spare_fd);
      continue;
    }
    int count = 0;
    for (int i = 0; i < g_found_count; ++i) {
      if (IsStrangerPid(proc_fd, g_found[i].pid)) continue;
      kill(g_found[i].pid, SIGKILL);
      ++count;
    }
    g_found_count = 0;
    if (read && count == 0) return true;
    if (sys::NowMs() >= deadline) return false;
    ReapExited();
    sys::SleepMs(1);
  }
}

}  // namespace process_tree
