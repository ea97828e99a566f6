// What only a virtual console shows: one whose output the user stopped,
// keldrunes that choose the same free console at once, and a console that
// a keldrune killed outright leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/places.h"
#include "guard_process.h"
#include "texts.h"

namespace {

// A console whose output the user stopped (Scroll Lock, Ctrl-S) takes no
// end line, and holds keldrune neither where the watch waits nor in the
// tree's kill: the run ends on time, and nothing of it is left.
TEST(ConsoleStopped, HoldsNeitherTheWatchNorTheKill) {
  RunDirectory dir;
  ASSERT_EQ(dir.error(), "");
  ConsolePlace place;
  std::string missing = place.SetUp(dir);
  if (!missing.empty()) GTEST_SKIP() << missing;
  WriteFile(dir / "child.sh", ChildScript(dir));
  std::string program = dir / "prog";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string title = Title(program);
  std::unique_ptr<KeldruneTerminal> keldrune =
      place.Start(dir, {}, {program, "-s3", "-a" + (dir / "child.sh")});
  ASSERT_TRUE(place.AwaitWindow(title, true)) << ReadFile(dir / "err");
  Followed tree;
  ASSERT_EQ(tree.FromFile(dir / "pids", 3), "");
  // Stopped, the console stays so while keldrune and the program hold it.
  int console =
      open(place.TerminalOf(title).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(console, 0) << std::strerror(errno);
  EXPECT_EQ(tcflow(console, TCOOFF), 0) << std::strerror(errno);
  close(console);
  int status = keldrune->Wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << "still running: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  EXPECT_TRUE(place.AwaitWindow(title, false));
}

// keldrune as the test build that pauses between choosing a console and
// taking it, until the test lets it go on.
const std::string kPaused = PAUSED_PATH;

// The child on a console: its standard input, and its controlling
// terminal as /proc/PID/stat numbers it (1024 + N for /dev/ttyN), then a
// process that stays until the run ends it.
std::string ConsoleChild(const RunDirectory& dir) {
  return "cd " + Quote(dir / "") +
         "\n"
         "set -- $(cat /proc/$$/stat); echo \"$7\" >ctty\n"
         "readlink /proc/self/fd/0 >stdin.part; mv stdin.part stdin\n"
         "sleep 99 & echo $! >>pids\n"
         "wait\n";
}

// One keldrune started on a console of the test's, in a directory of its
// own, by `program` (the build's, or the paused one).
struct ConsoleRun {
  ConsoleRun(const Console& console, const std::string& program,
             const std::vector<std::string>& extra,
             const std::string& time = "-s3") {
    EXPECT_EQ(dir.error(), "");
    WriteFile(dir / "child.sh", ConsoleChild(dir));
    std::string name = dir / "prog";
    EXPECT_EQ(symlink("/bin/sh", name.c_str()), 0) << std::strerror(errno);
    std::vector<std::string> environment = BaseEnvironment(dir);
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<std::string> command =
        KeldruneCommand(geteuid(), environment,
                        {name, time, "-a" + (dir / "child.sh")}, dir / "err");
    for (std::string& word : command)
      if (word == kProgram) word = program;
    keldrune.reset(new ConsoleTerminal(console, command));
  }

  // The console the child runs on, once it does, or 0; each must be its
  // controlling terminal too.
  int Taken() {
    std::string stdin_target = AwaitLine(dir / "stdin", kTreeStartMs);
    int number = 0;
    if (std::sscanf(stdin_target.c_str(), "/dev/tty%d", &number) != 1) return 0;
    EXPECT_EQ(atoi(ReadFile(dir / "ctty").c_str()), 1024 + number)
        << "the program's controlling terminal is not its console";
    return number;
  }

  RunDirectory dir;
  std::unique_ptr<ConsoleTerminal> keldrune;
};

// Whether console `number` (1 to 15) is held open by anything.
bool InUse(int number) {
  int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  vt_stat state = {};
  if (tty0 >= 0) ioctl(tty0, VT_GETSTATE, &state);
  if (tty0 >= 0) close(tty0);
  return (state.v_state & (1U << number)) != 0;
}

template <typename Condition>
bool Await(Condition condition, int timeout_ms = kWindowMs) {
  for (int64_t deadline = NowMs() + timeout_ms; !condition(); usleep(20000))
    if (NowMs() >= deadline) return false;
  return true;
}

// Two consoles of the test's for two keldrunes, or why there are none.
std::string TwoConsoles(std::unique_ptr<Console>* first,
                        std::unique_ptr<Console>* second) {
  std::string why;
  *first = Console::Open(&why);
  if (*first) *second = Console::Open(&why);
  if (!*second) return why;
  return Console::NextFree() > 0 ? "" : "needs more free virtual consoles";
}

// Lets every run end, and deallocates the consoles their programs took.
void EndRuns(std::vector<std::unique_ptr<ConsoleRun>>* runs,
             const std::vector<int>& taken) {
  for (auto& run : *runs) {
    int status = run->keldrune->Wait(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  runs->clear();
  for (int number : taken)
    if (number > 0 && Allocated(number)) Console::Deallocate(number);
}

// Two keldrunes started at the same moment, each on a console of its own,
// never share the free console they take; each program has its console as
// its controlling terminal.
TEST(ConsoleClaim, KeldrunesStartedTogetherTakeConsolesOfTheirOwn) {
  std::unique_ptr<Console> first, second;
  std::string missing = TwoConsoles(&first, &second);
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<ConsoleRun>> runs;
    runs.emplace_back(new ConsoleRun(*first, kProgram, {}));
    runs.emplace_back(new ConsoleRun(*second, kProgram, {}));
    std::vector<int> taken = {runs[0]->Taken(), runs[1]->Taken()};
    EXPECT_GT(taken[0], 0) << ReadFile(runs[0]->dir / "err");
    EXPECT_GT(taken[1], 0) << ReadFile(runs[1]->dir / "err");
    EXPECT_NE(taken[0], taken[1]);
    EndRuns(&runs, taken);
  }
}

// A console that another process takes between a keldrune's choosing it
// and taking it is passed over for the next free one: another keldrune
// that chose it too, or a session that holds it as its controlling
// terminal, as a getty or openvt's program does. The test build of
// keldrune waits there until the test lets it go on.
TEST(ConsoleClaim, AConsoleTakenMeanwhileIsPassedOver) {
  std::unique_ptr<Console> first, second;
  std::string missing = TwoConsoles(&first, &second);
  if (!missing.empty()) GTEST_SKIP() << missing;
  if (!Runnable(kPaused)) GTEST_SKIP() << "needs " << kPaused;

  {
    SCOPED_TRACE("another keldrune");
    RunDirectory pause;
    std::vector<std::string> extra = {"KELDRUNE_TEST_CONSOLES=" + pause.path()};
    std::vector<std::unique_ptr<ConsoleRun>> runs;
    runs.emplace_back(new ConsoleRun(*first, kPaused, extra));
    runs.emplace_back(new ConsoleRun(*second, kPaused, extra));
    std::vector<int> chosen;
    auto both_chose = [&] {
      chosen.clear();
      for (auto& run : runs) {
        std::string line = ReadFile(
            pause / ("chosen." + std::to_string(run->keldrune->pid())));
        if (!line.empty()) chosen.push_back(atoi(line.c_str()));
      }
      return chosen.size() == 2;
    };
    ASSERT_TRUE(Await(both_chose));
    EXPECT_EQ(chosen[0], chosen[1]) << "the two did not choose the same";
    WriteFile(pause / "go", "");
    std::vector<int> taken = {runs[0]->Taken(), runs[1]->Taken()};
    EXPECT_GT(taken[0], 0) << ReadFile(runs[0]->dir / "err");
    EXPECT_GT(taken[1], 0) << ReadFile(runs[1]->dir / "err");
    EXPECT_NE(taken[0], taken[1]);
    EndRuns(&runs, taken);
  }
  {
    SCOPED_TRACE("a session");
    RunDirectory pause;
    std::vector<std::unique_ptr<ConsoleRun>> runs;
    runs.emplace_back(new ConsoleRun(
        *first, kPaused, {"KELDRUNE_TEST_CONSOLES=" + pause.path()}));
    std::string chosen_file =
        pause / ("chosen." + std::to_string(runs[0]->keldrune->pid()));
    ASSERT_NE(AwaitLine(chosen_file, kWindowMs), "");
    int chosen = atoi(ReadFile(chosen_file).c_str());
    // The session's leader opens it as its controlling terminal.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t holder = fork();
    if (holder == 0) {
      setsid();
      int fd = open(("/dev/tty" + std::to_string(chosen)).c_str(), O_RDWR);
      char held = fd >= 0 && tcgetsid(fd) == getpid() ? 'y' : 'n';
      if (write(report[1], &held, 1) != 1) _exit(1);
      ::pause();
      _exit(0);
    }
    close(report[1]);
    char held = 'n';
    EXPECT_EQ(read(report[0], &held, 1), 1);
    close(report[0]);
    EXPECT_EQ(held, 'y');
    WriteFile(pause / "go", "");
    int taken = runs[0]->Taken();
    EXPECT_GT(taken, 0) << ReadFile(runs[0]->dir / "err");
    EXPECT_NE(taken, chosen);
    EndRuns(&runs, {taken});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (Allocated(chosen)) Console::Deallocate(chosen);
  }
}

// A keldrune killed outright with its guard (or one that had none, without
// a cgroup) cannot deallocate its console, which goes on showing its
// program's last screen. The next keldrune that takes a console deallocates
// it once nothing holds it, and never a console it finds no record of as a
// keldrune's: one the test left itself stays.
TEST(ConsoleLeftover, DeallocatedByTheNextStart) {
  std::unique_ptr<Console> own, spare;
  std::string missing = TwoConsoles(&own, &spare);
  if (!missing.empty()) GTEST_SKIP() << missing;
  int left = 0;
  {
    ConsoleRun killed(*own, kProgram, {}, "-m5");
    left = killed.Taken();
    ASSERT_GT(left, spare->number()) << ReadFile(killed.dir / "err");
    Followed tree;
    ASSERT_EQ(tree.FromFile(killed.dir / "pids", 1), "");
    GuardProcess guard = FindGuard(killed.keldrune->pid(), 0);
    if (guard.pid > 0) kill(guard.pid, SIGKILL);
    kill(killed.keldrune->pid(), SIGKILL);
    killed.keldrune->Wait(60000);
    tree.Forget();  // what outlived it, as a guard would end it
  }
  ASSERT_TRUE(Await([&] { return !InUse(left); }));
  EXPECT_TRUE(Allocated(left)) << "left over, until a later start";
  // A console the test leaves itself: allocated, and held by nothing.
  int others = 0;
  for (int n = left + 1; n < 16 && others == 0; ++n)
    if (!Allocated(n) && !InUse(n) && n != Console::Active()) others = n;
  if (others == 0) GTEST_SKIP() << "needs another free virtual console";
  close(open(("/dev/tty" + std::to_string(others)).c_str(),
             O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(Allocated(others));
  // The next start takes the lowest free console, the spare, and sweeps.
  int spare_number = spare->number();
  spare.reset();
  std::vector<std::unique_ptr<ConsoleRun>> runs;
  runs.emplace_back(new ConsoleRun(*own, kProgram, {}));
  int taken = runs[0]->Taken();
  EXPECT_EQ(taken, spare_number) << ReadFile(runs[0]->dir / "err");
  EXPECT_TRUE(Await([&] { return !Allocated(left); }))
      << "console " << left << " is left";
  EXPECT_TRUE(Allocated(others));
  EndRuns(&runs, {taken, left});
  Console::Deallocate(others);
}

}  // namespace
