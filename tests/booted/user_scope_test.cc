// In a booted systemd system: an ordinary user's run gets a scope from the
// user's own service manager, and the tree's cgroup inside it, so a storm
// of processes in sessions of their own, ignoring SIGTERM, is ended with
// nothing left and the scope gone after the run; where there is no bus, no
// manager, or one that does not answer, the tree is walked as before and
// nothing is said; root's run keeps its own cgroup and asks no one.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "booted/booted_system.h"

namespace {

// The image's users (make-image) and a uid of no one's for root's storm.
const uid_t kAlice = 43320;
const uid_t kBob = 43321;
const uid_t kRootsStorm = 43322;

// The storm's allowance and grace; the bound on the whole run is generous,
// for a busy machine: only the bench tells how close to the deadline the
// end comes.
const int kAllowanceS = 4;
const int kGraceS = 1;
const int kRunBoundMs = (kAllowanceS + kGraceS + 180) * 1000;

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// keldrune over the tests' storm, its processes as `storm_uid` under a cap
// of 300, every one ignoring SIGTERM; ends by itself after a minute.
std::string StormCommand(uid_t storm_uid) {
  return "KELDRUNE_WINDOW=0 KELDRUNE_GRACE=" + std::to_string(kGraceS) + " " +
         BootedSystem::Inside(KELDRUNE_PATH) + " " +
         BootedSystem::Inside(STORM_PATH) + " -s" +
         std::to_string(kAllowanceS) + " '-a" + std::to_string(storm_uid) +
         " 300 60 ignore-term'";
}

// What one run showed while it ran and after.
struct Observed {
  Ran ran;
  pid_t inside = -1;           // keldrune, as the system numbers it
  std::string keldrune_group;  // keldrune's own cgroup, while the storm ran
  std::string storm_group;     // a process of the storm's
  std::vector<std::string> scopes_during;  // keldrune-*.scope groups
  std::string scope_status;  // systemctl --user status of keldrune's scope
};

class Booted : public testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    std::string error = system_.BootImage(&skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(error, "");
  }

  // Runs `command` (keldrune over a storm of `storm_uid`, the last thing
  // it runs) as `user`, with a look at it once the storm runs.
  Observed RunStorm(const std::string& user, uid_t storm_uid,
                    const std::string& command, bool ask_scope = false) {
    Observed seen;
    BootedSystem::Started run = system_.Start(user, command);
    pid_t keldrune = system_.FindBelow(run.pid, "keldrune", 120000);
    pid_t storm =
        keldrune > 0 ? system_.FindBelow(keldrune, "storm", 120000) : -1;
    if (keldrune > 0 && storm > 0) {
      seen.inside = BootedSystem::PidInside(keldrune);
      seen.keldrune_group = system_.CgroupOf(keldrune);
      seen.storm_group = system_.CgroupOf(storm);
      seen.scopes_during = system_.CgroupsNamed("keldrune-");
      if (ask_scope)
        seen.scope_status =
            system_
                .Run(user,
                     "systemctl --user status --no-pager --lines=0 "
                     "keldrune-" +
                         std::to_string(seen.inside) + ".scope")
                .out;
    }
    seen.ran = system_.Wait(&run, kRunBoundMs);
    EXPECT_GT(keldrune, 0) << "keldrune did not start: " << seen.ran.err;
    EXPECT_GT(storm, 0) << "the storm did not start: " << seen.ran.err;
    ExpectNothingLeft(storm_uid);
    return seen;
  }

  // No process of the storm, and no cgroup of keldrune's or scope, is left
  // once keldrune has exited; the manager's stop of an empty scope may
  // take a moment.
  void ExpectNothingLeft(uid_t storm_uid) {
    EXPECT_EQ(system_.ProcessesOf(storm_uid, "storm").size(), 0u)
        << "processes of the storm outlived keldrune";
    std::vector<std::string> groups;
    for (int64_t deadline = NowMs() + 30000; NowMs() < deadline;) {
      groups = system_.CgroupsNamed("keldrune");
      if (groups.empty()) break;
      usleep(50000);
    }
    EXPECT_EQ(groups, std::vector<std::string>{})
        << "cgroups of keldrune's outlived it";
  }

  BootedSystem system_;
};

TEST_F(Booted, OrdinaryUserGetsAScopeAndTheStormEnds) {
  int64_t started = NowMs();
  Observed seen = RunStorm("alice", kAlice, StormCommand(kAlice), true);
  int64_t took = NowMs() - started;
  ASSERT_GT(seen.inside, 0);
  const std::string scope =
      "keldrune-" + std::to_string(seen.inside) + ".scope";
  const std::string group = "keldrune." + std::to_string(seen.inside);
  EXPECT_TRUE(EndsWith(seen.keldrune_group, "/app.slice/" + scope))
      << "keldrune ran in " << seen.keldrune_group;
  EXPECT_TRUE(EndsWith(seen.storm_group, "/" + scope + "/" + group))
      << "the storm ran in " << seen.storm_group;
  EXPECT_NE(seen.scope_status.find(scope + " - KELDRUNE of Process -- " +
                                   BootedSystem::Inside(STORM_PATH)),
            std::string::npos)
      << "the scope does not bear the session title:\n"
      << seen.scope_status;
  EXPECT_NE(seen.scope_status.find(group), std::string::npos)
      << "the scope does not show the tree's group:\n"
      << seen.scope_status;
  EXPECT_TRUE(seen.ran.ok())
      << "status " << seen.ran.status << ": " << seen.ran.err;
  EXPECT_EQ(seen.ran.err, "");
  EXPECT_LT(took, kRunBoundMs);
}

// Where keldrune finds no manager to ask, or one that does not answer.
struct WalkCase {
  const char* name;
  const char* user;  // "" for a command that becomes the user itself
  uid_t uid;
  const char* before;  // shell text before keldrune's command
  const char* after;   // and after it, with the status in $s
};

void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

const WalkCase kWalkCases[] = {
    // A login session whose environment names no bus.
    {"NoBusAddress", "alice", kAlice,
     "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR ", ""},
    // A bus of the user's own on which no manager answers.
    {"BusWithoutManager", "alice", kAlice,
     "p=$(dbus-daemon --session --address=unix:path=$HOME/other-bus --fork "
     "--print-pid) && DBUS_SESSION_BUS_ADDRESS=unix:path=$HOME/other-bus ",
     "; s=$?; kill $p; exit $s"},
    // The user's bus stopped.
    {"BusStopped", "alice", kAlice,
     "systemctl --user stop dbus.socket dbus.service && ", ""},
    // A manager that takes the call and never answers: keldrune gives up
    // after its bound. The manager goes on once keldrune has ended, and
    // can then put no process in a scope.
    {"ManagerDoesNotAnswer", "alice", kAlice,
     "m=$(pgrep -u alice -x systemd) && kill -STOP $m && ",
     "; s=$?; kill -CONT $m; exit $s"},
    // A user with no session and no lingering: no manager runs.
    {"NoSession", "", kBob,
     "setpriv --reuid=bob --regid=bob --init-groups env -i "
     "PATH=/usr/bin:/bin HOME=/home/bob ",
     ""},
};

class Walks : public Booted, public testing::WithParamInterface<WalkCase> {};

TEST_P(Walks, AsBeforeAndSaysNothing) {
  const WalkCase& c = GetParam();
  std::string command = std::string(c.before) + StormCommand(c.uid);
  if (c.after[0] != '\0') command = "{ " + command + "; }" + c.after;
  Observed seen = RunStorm(c.user, c.uid, command);
  EXPECT_EQ(seen.storm_group.find("/keldrune"), std::string::npos)
      << "the storm ran in " << seen.storm_group;
  EXPECT_EQ(seen.scopes_during, std::vector<std::string>{});
  EXPECT_TRUE(seen.ran.ok())
      << "status " << seen.ran.status << ": " << seen.ran.err;
  EXPECT_EQ(seen.ran.err, "");
}

INSTANTIATE_TEST_SUITE_P(Booted, Walks, testing::ValuesIn(kWalkCases),
                         [](const testing::TestParamInfo<WalkCase>& info) {
                           return std::string(info.param.name);
                         });

// keldrune killed outright while it asks the user's manager for a scope.
// The manager is held still (SIGSTOP) from before the ask, and keldrune
// is stopped as soon as its busctl runs, so that however busy the machine
// the kill lands where the case says: while the call waits, after busctl
// has given up, or once the manager, let go, has put keldrune in the
// scope. Nothing may be left: no process, no cgroup, no unit, no busctl.
struct KillCase {
  const char* name;
  int delay_ms;     // after keldrune is stopped
  bool let_answer;  // the manager goes on before the kill
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

const KillCase kKillCases[] = {
    {"WhileTheCallWaits", 100, false},
    {"WhileTheCallStillWaits", 1000, false},
    {"AfterBusctlGaveUp", 6000, false},
    {"OnceInTheScope", 0, true},
};

class KilledDuringTheAsk : public Booted,
                           public testing::WithParamInterface<KillCase> {};

TEST_P(KilledDuringTheAsk, LeavesNoScopeAndNoProcess) {
  const KillCase& c = GetParam();
  BootedSystem::Started run = system_.Start(
      "alice", "m=$(pgrep -u alice -x systemd) && kill -STOP $m && { " +
                   StormCommand(kAlice) + "; }; kill -CONT $m");
  pid_t keldrune = system_.FindBelow(run.pid, "keldrune", 120000);
  ASSERT_GT(keldrune, 0);
  pid_t busctl = system_.FindBelow(keldrune, "busctl", 120000);
  kill(keldrune, SIGSTOP);
  EXPECT_GT(busctl, 0) << "keldrune did not ask the manager";
  usleep(static_cast<useconds_t>(c.delay_ms) * 1000);
  if (c.let_answer) {
    std::vector<pid_t> manager = system_.ProcessesOf(kAlice, "systemd");
    ASSERT_EQ(manager.size(), 1u);
    kill(manager[0], SIGCONT);
    std::string group;
    for (int64_t deadline = NowMs() + 120000; NowMs() < deadline;) {
      group = system_.CgroupOf(keldrune);
      if (EndsWith(group, ".scope") &&
          group.find("/keldrune-") != std::string::npos)
        break;
      usleep(10000);
    }
    EXPECT_TRUE(
        EndsWith(group, "/keldrune-" +
                            std::to_string(BootedSystem::PidInside(keldrune)) +
                            ".scope"))
        << "the manager did not put keldrune in its scope: " << group;
  }
  EXPECT_EQ(system_.FindBelow(keldrune, "storm", 0), -1)
      << "the storm started before the manager answered";
  kill(keldrune, SIGKILL);
  Ran ran = system_.Wait(&run, kRunBoundMs);
  EXPECT_TRUE(ran.ok()) << "status " << ran.status << ": " << ran.err;
  std::vector<pid_t> left;
  for (int64_t deadline = NowMs() + 30000; NowMs() < deadline;) {
    left = system_.ProcessesOf(kAlice, "busctl");
    if (left.empty()) break;
    usleep(50000);
  }
  EXPECT_EQ(left.size(), 0u) << "busctl outlived its own bound";
  ExpectNothingLeft(kAlice);
  EXPECT_EQ(system_
                .Run("alice",
                     "systemctl --user list-units --all --no-legend "
                     "'keldrune-*'")
                .out,
            "");
}

INSTANTIATE_TEST_SUITE_P(Booted, KilledDuringTheAsk,
                         testing::ValuesIn(kKillCases),
                         [](const testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Booted, RootKeepsItsOwnCgroupAndAsksNoOne) {
  Observed seen = RunStorm("root", kRootsStorm, StormCommand(kRootsStorm));
  ASSERT_GT(seen.inside, 0);
  EXPECT_NE(seen.keldrune_group.find("/session-"), std::string::npos)
      << "keldrune ran in " << seen.keldrune_group;
  EXPECT_EQ(seen.storm_group,
            seen.keldrune_group + "/keldrune." + std::to_string(seen.inside));
  EXPECT_EQ(seen.scopes_during, std::vector<std::string>{});
  EXPECT_TRUE(seen.ran.ok())
      << "status " << seen.ran.status << ": " << seen.ran.err;
  EXPECT_EQ(seen.ran.err, "");
}

}  // namespace
