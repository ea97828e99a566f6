// In a booted systemd system, keldrune killed outright on both cgroup
// paths: an ordinary user's, in a scope from her own service manager, and
// root's, in its own group in its login session. Killed while it waits,
// while it asks the frozen tree to end, and as it kills (held at the point
// by ptrace from outside the system), with a storm of processes in
// sessions of their own that ignore SIGTERM: its guard ends the storm and
// removes the group, and then the scope goes too, since nothing is left in
// it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "booted/booted_system.h"
#include "guard_process.h"
#include "process_state.h"
#include "syscall_stop.h"

namespace {

// The image's user (make-image) and a uid of no one's for root's storm.
const uid_t kAlice = 43320;
const uid_t kRootsStorm = 43322;

// How long anything a case waits for may take on a busy machine: keldrune
// and its storm to start in the booted system, keldrune to come to the
// point, the guard to end what is left.
const int kBoundMs = 180000;
// How long killed processes may take to be gone.
const int kStormEndMs = 30000;

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

enum class Point { kWaiting, kAsking, kKilling };

struct GuardCase {
  const char* name;
  const char* user;
  uid_t uid;        // the user's
  uid_t storm_uid;  // the storm's
  Point point;
};

void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }

const GuardCase kCases[] = {
    {"UsersScopeWhileWaiting", "alice", kAlice, kAlice, Point::kWaiting},
    {"UsersScopeWhileTheFrozenTreeIsAsked", "alice", kAlice, kAlice,
     Point::kAsking},
    {"UsersScopeAsItKills", "alice", kAlice, kAlice, Point::kKilling},
    {"RootsGroupWhileWaiting", "root", 0, kRootsStorm, Point::kWaiting},
    {"RootsGroupWhileTheFrozenTreeIsAsked", "root", 0, kRootsStorm,
     Point::kAsking},
    {"RootsGroupAsItKills", "root", 0, kRootsStorm, Point::kKilling},
};

class GuardedRun : public testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    std::string error = system_.BootImage(&skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(error, "");
  }

  // The guard of the keldrune that the system numbers `inside`, run as
  // `uid`: its pid here and its group's directory as this machine reaches
  // it; pid -1 when none shows.
  GuardProcess FindGuard(uid_t uid, pid_t inside) {
    for (int64_t deadline = NowMs() + kBoundMs; NowMs() < deadline;
         usleep(20000)) {
      for (pid_t pid : system_.ProcessesOf(uid, "keldrune-guard")) {
        for (int fd = 0; fd < 64; ++fd) {
          std::string group =
              TreeGroupIn(pid, std::to_string(fd).c_str(), inside);
          if (!group.empty())
            return {pid, "/proc/" + std::to_string(system_.leader()) + "/root" +
                             group};
        }
      }
    }
    return {};
  }

  // No process of the storm run as `storm_uid` left, and no cgroup of
  // keldrune's. Killed, the storm's processes may still be on their way out
  // on a busy machine; one that lives on past kStormEndMs, well short of
  // the time each lives by itself, was never killed.
  void ExpectNothingLeft(uid_t storm_uid) {
    std::size_t left = 0;
    for (int64_t deadline = NowMs() + kStormEndMs;
         (left = system_.ProcessesOf(storm_uid, "storm").size()) > 0 &&
         NowMs() < deadline;
         usleep(50000)) {
    }
    EXPECT_EQ(left, 0u) << "processes of the storm outlived their keldrune";
    std::vector<std::string> groups;
    for (int64_t deadline = NowMs() + kBoundMs; NowMs() < deadline;
         usleep(50000)) {
      groups = system_.CgroupsNamed("keldrune");
      if (groups.empty()) break;
    }
    EXPECT_EQ(groups, std::vector<std::string>{})
        << "cgroups of keldrune's outlived it";
  }

  BootedSystem system_;
};

class KilledOutright : public GuardedRun,
                       public testing::WithParamInterface<GuardCase> {};

TEST_P(KilledOutright, LeavesNoProcessOfTheTreeNoCgroupAndNoGuard) {
  const GuardCase& c = GetParam();
  BootedSystem::Started run = system_.Start(
      c.user, "KELDRUNE_WINDOW=0 KELDRUNE_GRACE=1 " +
                  BootedSystem::Inside(KELDRUNE_PATH) + " " +
                  BootedSystem::Inside(STORM_PATH) + " -m5 '-a" +
                  std::to_string(c.storm_uid) + " 300 60 ignore-term stay'");
  pid_t keldrune = system_.FindBelow(run.pid, "keldrune", kBoundMs);
  ASSERT_GT(keldrune, 0) << "keldrune did not start";
  ASSERT_GT(system_.FindBelow(keldrune, "storm", kBoundMs), 0)
      << "the storm did not start";
  const std::string inside = std::to_string(BootedSystem::PidInside(keldrune));
  GuardProcess guard = FindGuard(c.uid, BootedSystem::PidInside(keldrune));
  ASSERT_GT(guard.pid, 0) << "no guard";
  // The path the case is about: the scope the user's manager gave, or
  // root's own group in its session.
  const std::string within =
      c.uid != 0 ? "/app.slice/keldrune-" + inside + ".scope/keldrune." + inside
                 : "/session-";
  EXPECT_NE(guard.group.find(within), std::string::npos) << guard.group;
  int guard_pidfd = static_cast<int>(syscall(SYS_pidfd_open, guard.pid, 0));
  ASSERT_GE(guard_pidfd, 0);
  ASSERT_TRUE(AwaitSleeping(keldrune, kBoundMs));

  SyscallStop stop(keldrune);
  if (c.point == Point::kWaiting) {
    kill(keldrune, SIGKILL);
  } else {
    std::string why = stop.Seize();
    if (!why.empty()) GTEST_SKIP() << "needs ptrace, to stop keldrune: " << why;
    kill(keldrune, SIGTERM);
    const bool kills = c.point == Point::kKilling;
    ASSERT_TRUE(stop.StopAtWrite(kills ? "/cgroup.kill" : "/cgroup.freeze",
                                 kills ? "1" : "0", kBoundMs))
        << "keldrune did not come to the point";
    std::string freeze;
    std::getline(std::ifstream(guard.group + "/cgroup.freeze"), freeze);
    EXPECT_EQ(freeze, "1") << "the tree's cgroup is not frozen here";
    stop.Kill();
  }
  system_.Wait(&run, kBoundMs);

  pollfd ended = {guard_pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, kBoundMs), 1) << "the guard did not end";
  close(guard_pidfd);
  ExpectNothingLeft(c.storm_uid);
}

// keldrune and its guard killed outright together, as `pkill -9 keldrune`
// does, which matches both names: an ordinary user's next keldrune, in a
// scope of its own, ends the tree that the first left in its old scope, and
// both scopes go.
TEST_F(GuardedRun, WithItsGuardTheNextStartEndsWhatTheOldScopeHolds) {
  const std::string storm = BootedSystem::Inside(STORM_PATH) + " -m5 '-a" +
                            std::to_string(kAlice) +
                            " 300 600 ignore-term stay'";
  BootedSystem::Started run = system_.Start(
      "alice",
      "KELDRUNE_WINDOW=0 " + BootedSystem::Inside(KELDRUNE_PATH) + " " + storm);
  pid_t keldrune = system_.FindBelow(run.pid, "keldrune", kBoundMs);
  ASSERT_GT(keldrune, 0) << "keldrune did not start";
  ASSERT_GT(system_.FindBelow(keldrune, "storm", kBoundMs), 0)
      << "the storm did not start";
  GuardProcess guard = FindGuard(kAlice, BootedSystem::PidInside(keldrune));
  ASSERT_GT(guard.pid, 0) << "no guard";
  int guard_pidfd = static_cast<int>(syscall(SYS_pidfd_open, guard.pid, 0));
  ASSERT_GE(guard_pidfd, 0);
  ASSERT_TRUE(AwaitSleeping(keldrune, kBoundMs));
  kill(guard.pid, SIGKILL);
  pollfd ended = {guard_pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, kBoundMs), 1) << "the guard did not end";
  close(guard_pidfd);
  kill(keldrune, SIGKILL);
  system_.Wait(&run, kBoundMs);
  ASSERT_GT(system_.ProcessesOf(kAlice, "storm").size(), 0u)
      << "nothing was left for the next start to end";

  BootedSystem::Started next = system_.Start(
      "alice",
      "KELDRUNE_WINDOW=0 " + BootedSystem::Inside(KELDRUNE_PATH) + " true -s1");
  Ran ran = system_.Wait(&next, kBoundMs);
  EXPECT_TRUE(ran.ok()) << ran.status << ": " << ran.err;
  ExpectNothingLeft(kAlice);
}

INSTANTIATE_TEST_SUITE_P(Guard, KilledOutright, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GuardCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
