// A program that forks as fast as it can, held at a process cap, its
// processes in sessions of their own: the allowance still ends, a SIGTERM
// still ends the run, a storm that ignores SIGTERM goes on forking through
// the grace and is killed after it, one whose processes never end keeps its
// cap full of processes forking in vain, one that storms only once asked to
// end forks through the grace, and no process of the storm is left, on the
// cgroup (root) and on the walk (any other user).
//
// Each storm runs as a user of its own (one per case, as the cases may run
// at once, each killing every process of its user) under a cap of a few
// hundred processes and ends by itself after a minute; whatever is left of
// it is killed at the end of each test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"
#include "end_to_end/user_processes.h"
#include "row_name.h"

namespace {

const char kCap[] = "300";

struct StormCase {
  const char* name;
  uid_t uid;          // used by nothing else on the machine
  bool as_root;       // root gets the cgroup; the storm's user gets the walk
  bool terminate;     // SIGTERM in the middle of a long allowance
  const char* words;  // how the storm behaves (see helpers/storm.cc)
};

void PrintTo(const StormCase& c, std::ostream* out) {
  *out << c.name << " (uid " << c.uid << ", keldrune as "
       << (c.as_root ? "root" : "that user") << ", "
       << (c.terminate ? "SIGTERM during the run" : "the allowance ends")
       << (c.words[0] != '\0' ? ", the storm: " : "") << c.words << ")";
}

const StormCase kCases[] = {
    {"CgroupAllowanceEnds", 43210, true, false, ""},
    {"CgroupTerminated", 43211, true, true, ""},
    {"WalkAllowanceEnds", 43212, false, false, ""},
    {"WalkTerminated", 43213, false, true, ""},
    {"CgroupStormThroughTheGrace", 43214, true, false, "ignore-term"},
    {"WalkStormThroughTheGrace", 43215, false, false, "ignore-term"},
    {"CgroupCapHeldFull", 43216, true, false, "ignore-term stay"},
    {"WalkCapHeldFull", 43217, false, false, "ignore-term stay"},
    {"CgroupStormWhenAsked", 43218, true, false, "on-term stay"},
    {"WalkStormWhenAsked", 43219, false, false, "on-term stay"},
};

class Storm : public testing::TestWithParam<StormCase> {
 protected:
  void SetUp() override {
    if (!CanBecomeOtherUsers())
      GTEST_SKIP() << "needs root, to run the storm as a user of its own";
    priority_.reset(new ObserverPriority);
    if (!GetParam().as_root &&
        (!Runnable("/usr/bin/setpriv") || !Runnable("/usr/bin/prlimit")))
      GTEST_SKIP() << "needs setpriv and prlimit";
    KillAllOf(GetParam().uid);
    ASSERT_EQ(0, LiveProcessesOf(GetParam().uid))
        << "a storm is already running";
    program_ = kProgram;
    storm_ = STORM_PATH;
    if (!GetParam().as_root) {
      // keldrune runs as the storm's user, and the storm with it.
      copies_.reset(new ProgramCopies({program_, storm_}));
      ASSERT_EQ(copies_->error(), "");
      program_ = (*copies_)(program_);
      storm_ = (*copies_)(storm_);
    }
  }
  void TearDown() override {
    KillAllOf(GetParam().uid);
    priority_.reset();
  }

  std::unique_ptr<ObserverPriority> priority_;
  std::unique_ptr<ProgramCopies> copies_;
  std::string program_, storm_;
};

TEST_P(Storm, EndsOnTimeAndLeavesNothing) {
  const StormCase& c = GetParam();
  std::string uid = std::to_string(c.uid);
  std::vector<std::string> args;
  if (!c.as_root) {
    args = {"/usr/bin/setpriv",
            "--reuid=" + uid,
            "--regid=" + uid,
            "--clear-groups",
            "/usr/bin/prlimit",
            std::string("--nproc=") + kCap,
            "--"};
  }
  // A grace of a second, through which the storm that ignores SIGTERM
  // forks on.
  args.insert(args.end(), {"/usr/bin/env", "KELDRUNE_GRACE=1", program_, storm_,
                           c.terminate ? "-s100" : "-s2",
                           "-a" + uid + " " + kCap + " 60 " + c.words});
  int64_t start = NowMs();
  ProgramRun run(Mode::kPipe, WithErrors(args));
  int peak = 0;
  if (c.terminate) {
    // Under way, then interrupted.
    int64_t deadline = NowMs() + 10000;
    while (peak < 100 && NowMs() < deadline) {
      peak = std::max(peak, LiveProcessesOf(c.uid));
      usleep(20000);
    }
    kill(run.pid(), SIGTERM);
  }
  int status = run.Wait(30000);
  int64_t took = NowMs() - start;
  std::printf("[   info   ] %s: ended after %lld ms (storm peak seen %d)\n",
              c.name, static_cast<long long>(took), peak);
  ASSERT_NE(-1, status) << "still running after 30 s";
  if (c.terminate) {
    ASSERT_TRUE(WIFSIGNALED(status))
        << "wait status " << status << "; it said: " << run.output();
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
  } else {
    ASSERT_TRUE(WIFEXITED(status))
        << "wait status " << status << "; it said: " << run.output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << run.output();
  }
  EXPECT_TRUE(NoneLeftWithin(c.uid, 10000))
      << LiveProcessesOf(c.uid) << " processes of the storm left";
}

INSTANTIATE_TEST_SUITE_P(Capped, Storm, testing::ValuesIn(kCases), RowName());

}  // namespace
