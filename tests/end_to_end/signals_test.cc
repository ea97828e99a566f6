// Signals sent to the program from outside, and the dispositions and mask it
// was started with: which end the run, and how the run ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/run_program.h"
#include "end_to_end/tree_run.h"

namespace {

class Signals : public TreeRun {};

// The core-dumping signals would leave a core file per row.
void NoCoreFiles() {
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Every signal whose default action ends a process ends the program by that
// signal; by then the tree has ended and the terminal has its modes back.
TEST_F(Signals, DeadlySignalsEndTheTreeAndRestoreTheTerminal) {
  struct Case {
    int signal;
    Mode mode;
  };
  std::vector<Case> cases = {
      {SIGTERM, Mode::kTerminal},
      {SIGHUP, Mode::kTerminal},
      {SIGINT, Mode::kTerminal},
      {SIGQUIT, Mode::kTerminal},
      {SIGUSR1, Mode::kTerminal},
      {SIGUSR2, Mode::kTerminal},
      {SIGALRM, Mode::kTerminal},
      {SIGVTALRM, Mode::kTerminal},
      {SIGPROF, Mode::kTerminal},
      {SIGXCPU, Mode::kTerminal},
      {SIGXFSZ, Mode::kTerminal},
      {SIGPWR, Mode::kTerminal},
      {SIGSTKFLT, Mode::kTerminal},
      {SIGRTMIN, Mode::kTerminal},
      {SIGRTMIN + 5, Mode::kTerminal},
      {SIGRTMAX, Mode::kTerminal},
      // Core-dumping ones, sent from outside.
      {SIGABRT, Mode::kTerminal},
      {SIGSYS, Mode::kTerminal},
      {SIGTRAP, Mode::kTerminal},
      {SIGILL, Mode::kTerminal},
      // With a terminal, SIGIO tells the keyboard that input came.
      {SIGIO, Mode::kPipe},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer its own handlers take these, to report a fault.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE}) cases.push_back({s, Mode::kTerminal});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Reset();
    ProgramRun run(c.mode, Command("-m5"), NoCoreFiles);
    ASSERT_EQ(FollowTree(), "");
    if (c.mode == Mode::kTerminal) {
      ASSERT_TRUE(run.WaitForKeyboard(5000));
    }
    ASSERT_TRUE(run.AwaitWatching(kTreeStartMs));
    run.Signal(c.signal);
    int status = run.Wait(5000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_TRUE(TreeEndsWithin(5000));
    if (c.mode == Mode::kTerminal) ExpectModesBack(run);
  }
}

// What the program was started with: an ignored hang-up (nohup) or interrupt
// key (a shell without job control) stays ignored, so the run goes on; a
// signal blocked by the launcher still ends the run as it would unblocked.
TEST_F(Signals, InheritedDispositionsAndMask) {
  enum Send { kHangUp, kKill, kType };
  struct {
    const char* name;
    BeforeExec setup;
    Send send;
    int signal;  // sent with kill, or raised by the key typed
    const char* key;
    bool ends;
  } const cases[] = {
      {"nohup", [] { signal(SIGHUP, SIG_IGN); }, kHangUp, SIGHUP, "", false},
      {"SIGHUP ignored, sent", [] { signal(SIGHUP, SIG_IGN); }, kKill, SIGHUP,
       "", false},
      {"SIGINT ignored, Ctrl-C", [] { signal(SIGINT, SIG_IGN); }, kType, SIGINT,
       "\x03", false},
      {"SIGQUIT ignored, Ctrl-\\", [] { signal(SIGQUIT, SIG_IGN); }, kType,
       SIGQUIT, "\x1c", false},
      {"SIGTERM blocked",
       [] {
         sigset_t term;
         sigemptyset(&term);
         sigaddset(&term, SIGTERM);
         sigprocmask(SIG_BLOCK, &term, nullptr);
       },
       kKill, SIGTERM, "", true},
      {"SIGINT blocked, Ctrl-C",
       [] {
         sigset_t interrupt;
         sigemptyset(&interrupt);
         sigaddset(&interrupt, SIGINT);
         sigprocmask(SIG_BLOCK, &interrupt, nullptr);
       },
       kType, SIGINT, "\x03", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ProgramRun run(Mode::kTerminal, Command("-m5"), c.setup);
    ASSERT_EQ(FollowTree(), "");
    ASSERT_TRUE(run.WaitForKeyboard(5000));
    ASSERT_TRUE(run.AwaitWatching(kTreeStartMs));
    if (c.send == kHangUp) run.HangUp();
    if (c.send == kKill) run.Signal(c.signal);
    if (c.send == kType) run.Type(c.key);
    if (!c.ends) {
      EXPECT_EQ(run.Wait(1500), -1) << "the run ended";
      EXPECT_TRUE(TreeAlive());
      run.Signal(SIGTERM);  // the run is still the program's to end
    }
    int status = run.Wait(5000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.ends ? c.signal : SIGTERM);
    EXPECT_TRUE(TreeEndsWithin(5000));
    if (c.send != kHangUp) ExpectModesBack(run);
  }
}

}  // namespace
