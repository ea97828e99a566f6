// The end of the program's tree as a program meets it: SIGTERM to every
// process of the tree, a grace for it to save and go, then the kill, with no
// survivor. Run as root (where the tree gets a cgroup of its own) and as
// nobody (where it is walked), through the paths a user takes: the allowance
// used up, a signal to keldrune, Ctrl-C on its terminal.
//
// Also what the end leaves alone: a child keldrune did not start, and what
// keldrune does as the first process of a PID namespace (a container), where
// a process cannot die by a signal it raises itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"
#include "private_cgroup.h"
#include "row_name.h"

namespace {

// Waits until process `pid` is blocked in a write, as its system call
// (/proc/PID/syscall) tells.
bool AwaitBlockedInWrite(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  std::string write_call = std::to_string(SYS_write) + " ";
  for (int64_t deadline = NowMs() + kTreeStartMs;; usleep(10000)) {
    if (ReadFile(path).compare(0, write_call.size(), write_call) == 0)
      return true;
    if (NowMs() >= deadline) return false;
  }
}

// Who runs keldrune: root, whose tree gets a cgroup of its own where the
// hierarchy is writable, or nobody, for whom it is walked.
struct User {
  const char* name;
  bool nobody;
};

const User kUsers[] = {{"Root", false}, {"Nobody", true}};

void PrintTo(const User& user, std::ostream* out) {
  *out << (user.nobody ? "keldrune as nobody, on the walk"
                       : "keldrune as root, in a cgroup where it can");
}

// A directory the program's tree may write in as either user, and the
// processes the test follows, killed whatever happens.
class Grace : public testing::TestWithParam<User> {
 protected:
  void SetUp() override {
    if (GetParam().nobody &&
        (!CanBecomeOtherUsers() || !Runnable("/usr/bin/setpriv")))
      GTEST_SKIP() << "needs root and setpriv to run as nobody";
    program_ = kProgram;
    if (GetParam().nobody) {
      copies_.reset(new ProgramCopies({program_}));
      ASSERT_EQ(copies_->error(), "");
      program_ = (*copies_)(program_);
    }
    char dir[] = "/tmp/keldrune-grace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir_.c_str(), 0777);
  }

  void TearDown() override {
    tree_.Forget();
    if (!dir_.empty()) {
      std::string command = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(0, system(command.c_str()));
    }
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // keldrune's arguments for a program that is a shell script, since
  // keldrune takes at most 127 characters of argument text. In the script,
  // $D is the test's directory.
  std::vector<std::string> Script(const std::string& allowance,
                                  const std::string& text) {
    std::ofstream(Path("script")) << "D=" << dir_ << "\n" << text << "\n";
    return {"/bin/sh", allowance, "-a" + Path("script")};
  }

  // keldrune's command line for this test's user, with KELDRUNE_GRACE set
  // to `grace` (unset when null), and no window of its own: the tree is
  // what is looked at here. `before` runs first, as keldrune's parent.
  std::vector<std::string> Command(
      const char* grace, const std::vector<std::string>& args,
      const std::vector<std::string>& before = {}) {
    std::vector<std::string> command;
    const std::string nobody = std::to_string(kNobody);
    if (GetParam().nobody)
      command = {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody,
                 "--clear-groups"};
    command.insert(command.end(), before.begin(), before.end());
    command.push_back("/usr/bin/env");
    if (grace != nullptr)
      command.push_back(std::string("KELDRUNE_GRACE=") + grace);
    else
      command.insert(command.end(), {"-u", "KELDRUNE_GRACE"});
    command.push_back("KELDRUNE_WINDOW=0");
    command.push_back(program_);
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  std::string dir_;
  Followed tree_;  // the processes whose pids the tree writes
  std::unique_ptr<ProgramCopies> copies_;
  std::string program_;
};

// How a run is ended in a table of runs.
enum class End { kAllowance, kTerm, kHangUp, kCtrlC };

struct EndCase {
  const char* name;
  End end;
};

// keldrune's own end for `end`: status 0 when the allowance was used up,
// else death by the signal.
void ExpectEndedBy(End end, int status) {
  if (end == End::kAllowance) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    return;
  }
  int signal_number = end == End::kTerm     ? SIGTERM
                      : end == End::kHangUp ? SIGHUP
                                            : SIGINT;
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(signal_number, WTERMSIG(status));
}

// An allowance of three slices: long enough for the tree to start and set
// its traps before the allowance ends it, on a busy machine too.
const char kShortAllowance[] = "-s3";
const int kShortAllowanceMs = 3 * 959;

// Ends the run as `end` says, once the program is up: a long allowance
// otherwise, so that only the signal can end it.
std::string AllowanceFor(End end) {
  return end == End::kAllowance ? kShortAllowance : "-m5";
}

// Sends the end `end` names, once keldrune watches: one that came before
// its start is over would end the run without a grace.
void Send(ProgramRun* run, End end) {
  if (end == End::kAllowance) return;
  ASSERT_TRUE(run->AwaitWatching(kTreeStartMs)) << "keldrune does not watch";
  if (end == End::kTerm) run->Signal(SIGTERM);
  if (end == End::kHangUp) run->Signal(SIGHUP);
  if (end == End::kCtrlC) {
    ASSERT_TRUE(run->WaitForKeyboard(5000));
    run->Type("\x03");
  }
}

const EndCase kEnds[] = {
    {"the allowance used up", End::kAllowance},
    {"SIGTERM", End::kTerm},
    {"SIGHUP", End::kHangUp},
    {"Ctrl-C", End::kCtrlC},
};

// A program that saves when asked to end has saved by the time keldrune
// has gone, however the run ends: keldrune waits for it. The save itself
// takes a moment, in a process of its own, started after the SIGTERM.
TEST_P(Grace, AProgramThatSavesOnTermHasSavedWhenTheRunEnds) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    unlink(Path("saved").c_str());
    unlink(Path("p").c_str());
    ProgramRun run(
        c.end == End::kCtrlC ? Mode::kTerminal : Mode::kPipe,
        Command(nullptr,
                Script(AllowanceFor(c.end),
                       "trap 'sleep 0.3; echo saved >$D/saved; exit 0' TERM\n"
                       "echo $$ >$D/p\n"
                       "sleep 99 & wait")));
    ASSERT_EQ(tree_.FromFile(Path("p"), 1), "");
    Send(&run, c.end);
    int status = run.Wait(30000);
    ASSERT_NE(-1, status) << "still running";
    ExpectEndedBy(c.end, status);
    EXPECT_EQ("saved\n", ReadFile(Path("saved")));
    EXPECT_TRUE(tree_.AllEndWithin(0)) << "the program outlived keldrune";
  }
}

// Without a terminal of its own (here the program shares keldrune's, which
// is no controlling terminal of the program's) every process is asked with
// SIGTERM: a program that saves only on SIGHUP dies of it unsaved, one that
// saves on SIGTERM saves.
TEST_P(Grace, WithoutATerminalOfItsOwnEveryProcessGetsTerm) {
  std::string saver = kSaver;
  std::unique_ptr<ProgramCopies> copies;
  if (GetParam().nobody) {
    copies.reset(new ProgramCopies({kSaver}));
    ASSERT_EQ(copies->error(), "");
    saver = (*copies)(kSaver);
  }
  ProgramRun run(
      Mode::kTerminal,
      Command(nullptr, Script(kShortAllowance,
                              "S=" + saver +
                                  "\n"
                                  "$S hup $D/on-hup & echo $! >$D/p\n"
                                  "$S term $D/on-term & echo $! >>$D/p\n"
                                  "wait")));
  ASSERT_EQ(tree_.FromFile(Path("p"), 2), "");
  int status = run.Wait(30000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(tree_.AllEndWithin(5000));
  EXPECT_EQ("saved\n", ReadFile(Path("on-term")));
  EXPECT_FALSE(Exists(Path("on-hup"))) << "hung up, yet it has no terminal";
}

// A tree that catches or ignores SIGTERM is killed once the grace has
// passed, and nothing of it is left. It was asked first: the shell's trap
// ran. The grace is a lower bound, which a busy machine cannot shorten.
TEST_P(Grace, ATreeThatIgnoresTermIsKilledAfterTheGrace) {
  const EndCase cases[] = {{"the allowance used up", End::kAllowance},
                           {"SIGTERM", End::kTerm}};
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("asked").c_str());
    unlink(Path("p").c_str());
    int64_t start = NowMs();
    ProgramRun run(Mode::kPipe,
                   Command("1", Script(AllowanceFor(c.end),
                                       "trap 'echo asked >>$D/asked' TERM\n"
                                       "echo $$ >$D/p\n"
                                       "(trap '' TERM; exec sleep 99) &\n"
                                       "echo $! >>$D/p\n"
                                       "while :; do wait; done")));
    ASSERT_EQ(tree_.FromFile(Path("p"), 2), "");
    int64_t asked = NowMs();
    Send(&run, c.end);
    int status = run.Wait(30000);
    int64_t took = NowMs() - (c.end == End::kAllowance ? start : asked);
    ASSERT_NE(-1, status) << "still running";
    ExpectEndedBy(c.end, status);
    EXPECT_EQ("asked\n", ReadFile(Path("asked")));
    EXPECT_TRUE(tree_.AllEndWithin(5000)) << "a process of the tree survived";
    // The allowance's slices, if the allowance ended it, then the grace.
    EXPECT_GE(took, (c.end == End::kAllowance ? kShortAllowanceMs : 0) + 1000);
    tree_.Forget();
  }
}

// KELDRUNE_GRACE=0 is the kill at once: no process of the tree is asked.
TEST_P(Grace, GraceZeroKillsAtOnce) {
  ProgramRun run(Mode::kPipe,
                 Command("0", Script(kShortAllowance,
                                     "trap 'echo asked >$D/asked' TERM\n"
                                     "echo $$ >$D/p\n"
                                     "sleep 99 & echo $! >>$D/p\n"
                                     "wait")));
  ASSERT_EQ(tree_.FromFile(Path("p"), 2), "");
  int status = run.Wait(30000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(tree_.AllEndWithin(5000));
  EXPECT_FALSE(Exists(Path("asked"))) << "the tree was sent SIGTERM";
}

// An end asked for during the grace ends the tree at once. keldrune dies by
// the signal that began the end, or by the one that cut the allowance's
// grace short: a stop request is never reported as an allowance used up.
TEST_P(Grace, AnotherEndDuringTheGraceKillsAtOnce) {
  struct Case {
    const char* name;
    End first;  // kAllowance: the short allowance runs out
    End second;
    int dies_by;
  };
  const Case cases[] = {
      {"Ctrl-C twice", End::kCtrlC, End::kCtrlC, SIGINT},
      {"SIGTERM, then Ctrl-C", End::kTerm, End::kCtrlC, SIGTERM},
      {"the allowance, then SIGTERM", End::kAllowance, End::kTerm, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("p").c_str());
    unlink(Path("asked").c_str());
    // The shell notes the SIGTERM that begins the grace and lives on; its
    // child ignores it.
    ProgramRun run(Mode::kTerminal,
                   Command("60", Script(AllowanceFor(c.first),
                                        "trap 'echo asked >>$D/asked' TERM\n"
                                        "echo $$ >$D/p\n"
                                        "(trap '' TERM; exec sleep 99) &\n"
                                        "echo $! >>$D/p\n"
                                        "while :; do wait; done")));
    ASSERT_EQ(tree_.FromFile(Path("p"), 2), "");
    ASSERT_TRUE(run.WaitForKeyboard(5000));
    if (c.first != End::kAllowance) Send(&run, c.first);
    ASSERT_NE(AwaitLine(Path("asked"), kTreeStartMs), "")
        << "the grace did not begin";
    EXPECT_EQ(-1, run.Wait(1500)) << "ended before the grace had passed";
    EXPECT_FALSE(tree_.AnyEnded()) << "the tree ignores SIGTERM, yet ended";
    // Ctrl-C still interrupts: keldrune's terminal keeps its signals.
    if (c.second == End::kCtrlC)
      run.Type("\x03");
    else
      Send(&run, c.second);
    int status = run.Wait(15000);
    ASSERT_NE(-1, status) << "the second end did not end the run";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(c.dies_by, WTERMSIG(status));
    EXPECT_TRUE(tree_.AllEndWithin(5000));
    termios now = run.Modes(), before = run.InitialModes();
    EXPECT_EQ(before.c_lflag, now.c_lflag);
    tree_.Forget();
  }
}

// A child keldrune did not start (a shell's background job, left to it by
// `exec keldrune`) is no part of the program's tree: it is never signalled,
// and the end does not wait for it, which a grace of a minute would show.
TEST_P(Grace, AChildFromBeforeTheStartIsLeftAlone) {
  {
    std::ofstream script(Path("bystander"));
    script << "trap 'echo hit >>" << Path("hit")
           << "' TERM INT HUP QUIT USR1 USR2\n"
           << "echo $$ >" << Path("b") << "\n"
           << "while :; do sleep 1; done\n";
  }
  ProgramRun run(
      Mode::kPipe,
      Command("60",
              Script(kShortAllowance,
                     "echo $$ >$D/p\n"
                     "sleep 99 & echo $! >>$D/p\n"
                     "wait"),
              {"/bin/sh", "-c", "sh \"$0\" & exec \"$@\"", Path("bystander")}));
  // Killed at the end of the test, whichever way it ends: no run of the
  // test leaves one behind.
  Followed bystander;
  ASSERT_EQ(bystander.FromFile(Path("b"), 1), "");
  ASSERT_EQ(tree_.FromFile(Path("p"), 2), "");
  int status = run.Wait(20000);
  ASSERT_NE(-1, status) << "the end waited for a child it did not start";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(tree_.AllEndWithin(5000));
  EXPECT_FALSE(bystander.AnyEnded()) << "the bystander was killed";
  EXPECT_FALSE(Exists(Path("hit"))) << ReadFile(Path("hit"));
}

// A run blocked in a write to its terminal (the terminal stopped, the
// program filling it) still ends when asked: the write is given up.
TEST_P(Grace, AnEndReachesARunBlockedInAWrite) {
  ProgramRun run(Mode::kTerminal, Command("5", Script("-m5",
                                                      "echo $$ >$D/p\n"
                                                      "exec yes keldrune")));
  ASSERT_EQ(tree_.FromFile(Path("p"), 1), "");
  ASSERT_TRUE(run.WaitForKeyboard(5000));
  // Nothing is read from the terminal from here on: `yes` fills it, and the
  // notice that Esc brings cannot be written.
  run.Type("\x1b");
  ASSERT_TRUE(run.AwaitRead(kTreeStartMs)) << "the Esc was not read";
  ASSERT_TRUE(AwaitBlockedInWrite(run.pid())) << "keldrune did not write";
  run.Signal(SIGTERM);
  int status = run.WaitWithoutReading(15000);
  ASSERT_NE(-1, status) << "still blocked";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  EXPECT_TRUE(tree_.AllEndWithin(5000));
}

INSTANTIATE_TEST_SUITE_P(Users, Grace, testing::ValuesIn(kUsers), RowName());

// As the first process of a PID namespace keldrune cannot die by a signal
// it raises itself: it exits at once with 128 plus the signal's number, its
// tree gone, and does not go on to wait out the allowance.
TEST(GracePidNamespace, AStopRequestEndsTheRunAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  if (!Runnable("/usr/bin/unshare")) GTEST_SKIP() << "needs unshare";
  if (system("/usr/bin/unshare --pid --fork --mount-proc true 2>/dev/null") !=
      0)
    GTEST_SKIP() << "needs unshare --pid, which is not allowed here";
  // keldrune there sees none of the supervisors of the tests beside it.
  PrivateCgroup apart;
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int signal_number : signals) {
    SCOPED_TRACE(strsignal(signal_number));
    ProgramRun run(Mode::kPipe,
                   {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                    "/usr/bin/env", "KELDRUNE_WINDOW=0", kProgram, "", "-s60",
                    "-a/c sleep 99 & sleep 99"});
    // keldrune is unshare's child, and the program keldrune's. Once the
    // program has a child of its own, it runs its command: keldrune's
    // start is over, and the stop request comes during the run.
    auto first_child = [](pid_t parent) {
      std::string path = "/proc/" + std::to_string(parent) + "/task/" +
                         std::to_string(parent) + "/children";
      pid_t child = 0;
      std::ifstream(path) >> child;
      return child;
    };
    pid_t keldrune = 0, program = 0, sleeper = 0;
    for (int64_t deadline = NowMs() + kTreeStartMs;
         sleeper == 0 && NowMs() < deadline; usleep(20000)) {
      if (keldrune == 0) keldrune = first_child(run.pid());
      if (keldrune != 0 && program == 0) program = first_child(keldrune);
      if (program != 0) sleeper = first_child(program);
    }
    ASSERT_NE(0, sleeper) << "the program did not start its command";
    Followed tree;
    ASSERT_EQ(tree.Add(program), "");
    kill(keldrune, signal_number);
    int status = run.Wait(15000);
    bool ended = tree.AllEndWithin(5000);
    ASSERT_NE(-1, status) << "still running";
    // unshare passes on keldrune's exit status, or dies by its signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(128 + signal_number, WEXITSTATUS(status));
    EXPECT_TRUE(ended);
  }
}

}  // namespace
