// keldrune killed outright, on the cgroup path (root's here): its guard
// ends the tree and lets the window go. Killed while it waits, while it
// asks the tree to end with the cgroup frozen, in the grace, and as it
// kills, with a tree that forks and ignores SIGTERM; with its process group
// and its terminal's session; on every kind of terminal of its own. Then
// no process of the tree is left, no cgroup of keldrune's, frozen or not,
// no window, and no guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/other_user.h"
#include "end_to_end/places.h"
#include "end_to_end/run_program.h"
#include "end_to_end/tree_run.h"
#include "end_to_end/user_processes.h"
#include "guard_process.h"
#include "private_cgroup.h"
#include "row_name.h"
#include "syscall_stop.h"
#include "texts.h"

namespace {

// How long the guard may take to end a tree once keldrune is gone, and a
// stopped keldrune to come to the point a case names, on a busy machine.
const int kEndMs = 60000;

bool DirectoryExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Waits until nothing is at `path` any more.
bool GoneWithin(const std::string& path, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  while (DirectoryExists(path)) {
    if (NowMs() >= deadline) return false;
    usleep(20000);
  }
  return true;
}

// What the guard of a run must leave once keldrune has been killed: its
// tree's cgroup gone, and then the guard itself.
void ExpectTheGuardsEnd(const GuardProcess& guard) {
  EXPECT_TRUE(GoneWithin(guard.group, kEndMs))
      << guard.group << " outlived keldrune";
  int pidfd = OpenPidfd(guard.pid);
  if (pidfd >= 0) {
    EXPECT_TRUE(EndsWithin(pidfd, kEndMs)) << "the guard did not end";
    close(pidfd);
  }
}

// ---- A storm, killed at every point of the run's end ------------------------

// Where keldrune is killed: in its watch, or stopped at one of the writes
// its end makes to the tree's cgroup once a SIGTERM has ended the run.
enum class Point { kWaiting, kAsking, kInTheGrace, kKilling };

struct KillCase {
  const char* name;
  uid_t uid;  // the storm's, used by nothing else on the machine
  Point point;
};

void PrintTo(const KillCase& c, std::ostream* out) {
  *out << c.name << " (uid " << c.uid << ")";
}

const KillCase kKillCases[] = {
    {"WhileWaiting", 43230, Point::kWaiting},
    // The tree asked to end, the group frozen: killed just before the thaw.
    {"WhileTheFrozenTreeIsAsked", 43231, Point::kAsking},
    {"InTheGrace", 43232, Point::kInTheGrace},
    // The grace over, the group frozen for the kill, not yet killed.
    {"AsItKills", 43233, Point::kKilling},
};

class KilledOutright : public testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    if (!CanBecomeOtherUsers())
      GTEST_SKIP() << "needs root, for the tree's cgroup and the storm's user";
    priority_.reset(new ObserverPriority);
    KillAllOf(GetParam().uid);
    ASSERT_EQ(0, LiveProcessesOf(GetParam().uid))
        << "a storm is already running";
  }
  std::unique_ptr<ObserverPriority> priority_;
  void TearDown() override {
    if (CanBecomeOtherUsers()) KillAllOf(GetParam().uid);
  }
};

TEST_P(KilledOutright, LeavesNoProcessOfTheTreeAndNoCgroup) {
  const KillCase& c = GetParam();
  std::string uid = std::to_string(c.uid);
  // Every process in a session of its own, ignoring SIGTERM, none ending
  // of its own accord before ten minutes: only a kill ends the storm.
  ProgramRun run(
      Mode::kPipe,
      WithErrors({"/usr/bin/env", "KELDRUNE_GRACE=1", kProgram, STORM_PATH,
                  "-m5", "-a" + uid + " 300 600 ignore-term stay"}));
  GuardProcess guard = FindGuard(run.pid(), kTreeStartMs);
  ASSERT_GT(guard.pid, 0) << "no guard: " << run.output();
  int started = 0;
  for (int64_t deadline = NowMs() + kTreeStartMs;
       (started = LiveProcessesOf(c.uid)) < 2 && NowMs() < deadline;)
    usleep(20000);
  ASSERT_GE(started, 2) << "the storm did not start";
  ASSERT_TRUE(run.AwaitWatching(kTreeStartMs));

  SyscallStop stop(run.pid());
  if (c.point != Point::kWaiting) {
    std::string why = stop.Seize();
    if (!why.empty()) GTEST_SKIP() << "needs ptrace, to stop keldrune: " << why;
    run.Signal(SIGTERM);
    const bool kills = c.point == Point::kKilling;
    ASSERT_TRUE(stop.StopAtWrite(kills ? "/cgroup.kill" : "/cgroup.freeze",
                                 kills ? "1" : "0", kEndMs))
        << "keldrune did not come to the point";
    if (c.point == Point::kInTheGrace) {
      ASSERT_TRUE(stop.FinishCall(kEndMs));
    } else {
      EXPECT_EQ(ReadFile(guard.group + "/cgroup.freeze"), "1\n")
          << "the tree's cgroup is not frozen here";
    }
    stop.Kill();
  } else {
    run.Signal(SIGKILL);
  }
  int status = run.Wait(kEndMs);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_TRUE(NoneLeftWithin(c.uid, kEndMs))
      << LiveProcessesOf(c.uid) << " processes of the storm outlived keldrune";
  ExpectTheGuardsEnd(guard);
}

INSTANTIATE_TEST_SUITE_P(Storm, KilledOutright, testing::ValuesIn(kKillCases),
                         RowName());

// ---- A guard that did not outlive keldrune --------------------------------

// keldrune killed outright while its tree, frozen, is asked to end, and its
// guard killed before it: the tree is left frozen in its cgroup with no one
// to end it, until the next start beside it, which thaws it, kills it and
// removes the group.
class TheNextStart : public testing::Test {
 protected:
  static constexpr uid_t kStorm = 43234;
  void SetUp() override {
    if (!CanBecomeOtherUsers())
      GTEST_SKIP() << "needs root, for the tree's cgroup and the storm's user";
    priority_.reset(new ObserverPriority);
    KillAllOf(kStorm);
    ASSERT_EQ(0, LiveProcessesOf(kStorm)) << "a storm is already running";
    apart_.reset(new PrivateCgroup);
  }
  void TearDown() override {
    if (CanBecomeOtherUsers()) KillAllOf(kStorm);
    apart_.reset();
  }
  std::unique_ptr<PrivateCgroup> apart_;
  std::unique_ptr<ObserverPriority> priority_;
};

TEST_F(TheNextStart, EndsAFrozenTreeWhoseGuardIsGoneToo) {
  ProgramRun first(Mode::kPipe, WithErrors({"/usr/bin/env", "KELDRUNE_GRACE=1",
                                            kProgram, STORM_PATH, "-m5",
                                            "-a" + std::to_string(kStorm) +
                                                " 300 600 ignore-term stay"}));
  GuardProcess guard = FindGuard(first.pid(), kTreeStartMs);
  ASSERT_GT(guard.pid, 0) << "no guard: " << first.output();
  int started = 0;
  for (int64_t deadline = NowMs() + kTreeStartMs;
       (started = LiveProcessesOf(kStorm)) < 2 && NowMs() < deadline;)
    usleep(20000);
  ASSERT_GE(started, 2) << "the storm did not start";
  ASSERT_TRUE(first.AwaitWatching(kTreeStartMs));
  SyscallStop stop(first.pid());
  std::string why = stop.Seize();
  if (!why.empty()) GTEST_SKIP() << "needs ptrace, to stop keldrune: " << why;
  first.Signal(SIGTERM);
  ASSERT_TRUE(stop.StopAtWrite("/cgroup.freeze", "0", kEndMs));
  int guard_pidfd = OpenPidfd(guard.pid);
  ASSERT_GE(guard_pidfd, 0);
  syscall(SYS_pidfd_send_signal, guard_pidfd, SIGKILL, nullptr, 0);
  EXPECT_TRUE(EndsWithin(guard_pidfd, kEndMs));
  close(guard_pidfd);
  stop.Kill();
  first.Wait(kEndMs);
  // What is left: the storm, frozen, in the group of a keldrune now gone.
  for (int64_t deadline = NowMs() + kEndMs;
       ReadFile(guard.group + "/cgroup.events").find("frozen 1") ==
       std::string::npos;
       usleep(20000))
    ASSERT_LT(NowMs(), deadline) << "the group is not frozen";
  ASSERT_GT(LiveProcessesOf(kStorm), 0);

  ProgramRun next(Mode::kPipe, WithErrors({kProgram, "true"}));
  int status = next.Wait(kEndMs);
  ASSERT_TRUE(WIFEXITED(status)) << status << ": " << next.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << next.output();
  EXPECT_TRUE(NoneLeftWithin(kStorm, kEndMs))
      << LiveProcessesOf(kStorm) << " processes of the storm are left";
  EXPECT_TRUE(GoneWithin(guard.group, kEndMs));
}

// ---- What ends keldrune does not end its guard ----------------------------

// keldrune on a terminal it leads the session of, as a shell's job in a
// terminal emulator: its process group killed, or itself killed and its
// terminal hung up. A guard in keldrune's group, or one its terminal's
// hang-up reached, would end before it could end the tree.
struct EndCase {
  const char* name;
  bool whole_group;  // the process group, or keldrune alone
  bool hang_up;      // the terminal hangs up after that
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

const EndCase kEndCases[] = {
    {"ItsProcessGroupKilled", true, false},
    {"ItsTerminalHungUp", false, true},
    {"BothAtOnce", true, true},
};

class WhatEndsKeldrune : public TreeRun,
                         public testing::WithParamInterface<EndCase> {
 protected:
  void SetUp() override {
    if (!CanBecomeOtherUsers())
      GTEST_SKIP() << "needs root, for the tree's cgroup";
    TreeRun::SetUp();
  }
};

TEST_P(WhatEndsKeldrune, LeavesTheGuardToEndTheTree) {
  const EndCase& c = GetParam();
  ProgramRun run(Mode::kTerminal, Command("-m5"));
  ASSERT_EQ(FollowTree(), "");
  GuardProcess guard = FindGuard(run.pid(), kTreeStartMs);
  ASSERT_GT(guard.pid, 0) << "no guard";
  ASSERT_TRUE(run.AwaitWatching(kTreeStartMs));
  // keldrune leads its session and its process group, as login_tty made it.
  if (c.whole_group)
    kill(-run.pid(), SIGKILL);
  else
    run.Signal(SIGKILL);
  if (c.hang_up) run.HangUp();
  int status = run.Wait(kEndMs);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(TreeEndsWithin(kEndMs));
  ExpectTheGuardsEnd(guard);
}

INSTANTIATE_TEST_SUITE_P(Guard, WhatEndsKeldrune, testing::ValuesIn(kEndCases),
                         RowName());

// ---- The program's own terminal -------------------------------------------

// Every kind of terminal of its own that root's run gets, with its tree in
// a cgroup: the guard closes the window, or deallocates the console, once
// the tree has ended.
class GuardedWindow : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (!CanBecomeOtherUsers())
      GTEST_SKIP() << "needs root, for the tree's cgroup";
    dir_.reset(new RunDirectory);
    ASSERT_EQ(dir_->error(), "");
    place_ = MakePlace(GetParam());
    std::string missing = place_->SetUp(*dir_);
    if (!missing.empty()) GTEST_SKIP() << missing;
    WriteFile(*dir_ / "child.sh", ChildScript(*dir_));
    program_ = *dir_ / place_->ProgramName();
    ASSERT_EQ(symlink("/bin/sh", program_.c_str()), 0) << std::strerror(errno);
  }
  void TearDown() override {
    terminal_.reset();
    place_.reset();
  }

  std::unique_ptr<RunDirectory> dir_;
  std::unique_ptr<Place> place_;
  std::unique_ptr<KeldruneTerminal> terminal_;
  std::string program_;
};

TEST_P(GuardedWindow, GoesOnceTheTreeHasEnded) {
  terminal_ = place_->Start(*dir_, {"NO_KEY=1"},
                            {program_, "-m5", "-a" + (*dir_ / "child.sh")});
  const std::string title = Title(program_);
  ASSERT_TRUE(place_->AwaitWindow(title, true)) << ReadFile(*dir_ / "err");
  Followed tree;
  ASSERT_EQ(tree.FromFile(*dir_ / "pids", 3), "");
  pid_t keldrune = terminal_->pid();
  ASSERT_GT(keldrune, 0);
  GuardProcess guard = FindGuard(keldrune, kTreeStartMs);
  ASSERT_GT(guard.pid, 0) << "no guard";

  kill(keldrune, SIGKILL);
  int status = terminal_->Wait(kEndMs);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(tree.AllEndWithin(kEndMs));
  EXPECT_TRUE(place_->AwaitWindow(title, false));
  ExpectTheGuardsEnd(guard);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuardedWindow,
                         testing::Values(Kind::kTmux, Kind::kScreen,
                                         Kind::kConsole, Kind::kDesktop,
                                         Kind::kDetached),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return KindName(info.param);
                         });

}  // namespace
