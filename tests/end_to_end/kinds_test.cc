// What every kind of the child's own terminal does, one row per kind: a
// window of the tmux (as the user running the tests, and as uid 65534) or
// GNU screen that keldrune runs in, a free virtual console, a window on a
// desktop, a detached session of the user's own tmux server (as either
// user). Each row starts what its place uses and ends it by its own handle.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/other_user.h"
#include "end_to_end/places.h"
#include "end_to_end/run_program.h"
#include "texts.h"

namespace {

// How long a run of a few seconds may take to end, on a busy machine.
const int kRunEndMs = 60000;

// The parent of `pid`, from /proc, or 0.
pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  char state;
  int parent = 0;
  if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

bool DescendsFrom(pid_t pid, pid_t ancestor) {
  for (int i = 0; i < 64 && pid > 1; ++i) {
    pid = ParentOf(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

std::string Link(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// Waits until `slices` slices of the watch have surely passed since
// `watching`, a moment at which the watch had begun.
void PastSlices(int64_t watching, int slices) {
  int64_t until = watching + int64_t{slices} * 960 + 1000;
  for (int64_t now; (now = NowMs()) < until;)
    usleep(static_cast<useconds_t>(until - now) * 1000);
}

// The test's own limit on core files at 0 while it lives, so that a
// keldrune started meanwhile, and a multiplexer's server that starts it,
// leave none when it dies by SIGQUIT.
class NoCoreFiles {
 public:
  NoCoreFiles() {
    getrlimit(RLIMIT_CORE, &saved_);
    rlimit none = {0, saved_.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &saved_); }
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit saved_ = {};
};

class OwnTerminal : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    uid_t uid = UidOf(GetParam());
    if (uid != geteuid()) {
      if (!CanBecomeOtherUsers())
        GTEST_SKIP() << "needs root, to run keldrune as uid 65534";
      ASSERT_EQ(CopiesForOtherUsers().error(), "");
    }
    dir_.reset(new RunDirectory(uid));
    ASSERT_EQ(dir_->error(), "");
    place_ = MakePlace(GetParam());
    std::string missing = place_->SetUp(*dir_);
    if (!missing.empty()) GTEST_SKIP() << missing;
    WriteFile(*dir_ / "child.sh", ChildScript(*dir_));
    program_ = *dir_ / place_->ProgramName();
    ASSERT_EQ(symlink("/bin/sh", program_.c_str()), 0) << std::strerror(errno);
    title_ = Title(program_);
  }

  void TearDown() override {
    terminal_.reset();
    place_.reset();
  }

  // Starts keldrune on the child script (or on `program`) for `time`.
  void Run(const std::string& time, const std::vector<std::string>& extra = {},
           const std::string& program = "") {
    terminal_ = place_->Start(*dir_, extra,
                              {program.empty() ? program_ : program, time,
                               "-a" + (*dir_ / "child.sh")});
  }

  std::string Err() { return ReadFile(*dir_ / "err"); }

  std::unique_ptr<RunDirectory> dir_;
  std::unique_ptr<Place> place_;
  std::unique_ptr<KeldruneTerminal> terminal_;
  std::string program_, title_;
};

// The kinds whose window the test can read: xterm's cannot be.
class ReadableWindow : public OwnTerminal {};

// The kinds whose window has a name, and whose window the test can read.
class NamedWindow : public OwnTerminal {};

// The kinds whose window the test can close as its user may: a virtual
// console cannot be, and an emulator's window is the emulator's.
class ClosableWindow : public OwnTerminal {};

std::string NameOf(const testing::TestParamInfo<Kind>& info) {
  return KindName(info.param);
}

// The window under the title, in the background; the child on its
// terminal, told of its multiplexer, reading keys typed there; the line
// that says where it runs; the window's holder outside keldrune's tree. At
// the end of the allowance every escaping process is ended and the window
// goes.
TEST_P(OwnTerminal, ChildRunsThereAndEndsWithItsTree) {
  std::string cannot_type = place_->CanType();
  if (!cannot_type.empty())
    std::cerr << "not typing into the window: " << cannot_type << "\n";
  Run(kWindowAllowance, {cannot_type.empty() ? "READ_KEY=1" : "NO_KEY=1"});
  ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
  std::string stdin_target = AwaitLine(*dir_ / "stdin", kTreeStartMs);
  if (cannot_type.empty()) {
    EXPECT_EQ(place_->TypeLine(title_, "typed in the window"), "");
  }
  std::string terminal = place_->TerminalOf(title_);
  if (terminal.empty()) {
    EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
    EXPECT_NE(
        stdin_target,
        Link("/proc/" + std::to_string(terminal_->pid()) + "/fd/0") + "\n");
  } else {
    EXPECT_EQ(stdin_target, terminal + "\n");
  }
  EXPECT_EQ(ReadFile(*dir_ / "term"), place_->TERM() + "\n");
  EXPECT_EQ(ReadFile(*dir_ / "pane"), place_->Pane(title_) + "\n");
  EXPECT_EQ(ReadFile(*dir_ / "server"), place_->Server() + "\n");
  EXPECT_TRUE(place_->KeldruneInFront());
  pid_t holder = place_->Holder(title_);
  if (holder != 0) {
    EXPECT_FALSE(DescendsFrom(holder, terminal_->pid()));
  }

  Followed tree;
  ASSERT_EQ(tree.FromFile(*dir_ / "pids", 3), "");
  if (cannot_type.empty()) {
    EXPECT_EQ(ReadFile(*dir_ / "key"), "typed in the window\n");
  }
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  EXPECT_TRUE(place_->AwaitWindow(title_, false));
  EXPECT_EQ(Err(), place_->Line(title_));
}

// Esc, typed at once, is read at the first key test: the window and the
// tree outlast the allowance, until Ctrl-C ends them.
TEST_P(OwnTerminal, EscKeepsTheWindowAndCtrlCEndsIt) {
  std::string cannot_type = place_->CanType();
  if (!cannot_type.empty())
    GTEST_SKIP() << "needs keys on keldrune's console: " << cannot_type;
  Run("-s2");
  ASSERT_TRUE(terminal_->Shows("press Esc key.", kWindowMs)) << Err();
  terminal_->Type("\x1b");
  ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
  Followed tree;
  ASSERT_EQ(tree.FromFile(*dir_ / "pids", 3), "");
  ASSERT_TRUE(terminal_->Shows("will run indefinitely.", kWindowMs));
  // The notice comes from the watch, so the allowance began before it.
  PastSlices(NowMs(), 2);
  EXPECT_TRUE(place_->HasWindow(title_));
  EXPECT_EQ(tree.RunningAfter(0), 3);

  terminal_->Type("\x03");
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  EXPECT_TRUE(place_->AwaitWindow(title_, false));
}

// A program that ends by itself leaves its window as it was, with what it
// printed and the line that says how it ended, until the run ends, by the
// allowance or by a signal; then the window goes.
TEST_P(ReadableWindow, LastWordsStayUntilTheRunEnds) {
  struct Ending {
    const char* child;
    const char* end_line;
    bool by_signal;  // SIGTERM ends the run, else its allowance
  } const endings[] = {
      {"exit 3", "[keldrune: the program exited with status 3]", false},
      {"kill -KILL $$",
       "[keldrune: the program was ended by signal 9 (SIGKILL)]", true},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.child);
    WriteFile(*dir_ / "child.sh",
              std::string("echo last words; echo to stderr >&2; ") +
                  ending.child + "\n");
    Run(ending.by_signal ? "-m5" : kWindowAllowance);
    ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
    std::string shown;
    for (int64_t deadline = NowMs() + kWindowMs;
         (shown = place_->WindowText(title_)).find(ending.end_line) ==
             std::string::npos &&
         NowMs() < deadline;
         usleep(50000)) {
    }
    // Its output and its errors both, in the order it wrote them.
    std::size_t words = shown.find("last words");
    EXPECT_NE(words, std::string::npos) << shown << Err();
    EXPECT_NE(shown.find("to stderr", words), std::string::npos) << shown;
    EXPECT_NE(shown.find(ending.end_line), std::string::npos) << shown;
    EXPECT_EQ(terminal_->Wait(0), -1) << "the run did not go on meanwhile";
    EXPECT_TRUE(place_->HasWindow(title_));
    if (ending.by_signal) kill(terminal_->pid(), SIGTERM);
    int status = terminal_->Wait(kRunEndMs);
    if (ending.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_TRUE(place_->AwaitWindow(title_, false));
    EXPECT_EQ(Err(), place_->Line(title_));
  }
}

// The window bears the session title for the whole run: while the
// program runs, once it has ended and its last words show, and though it
// asked for another name by the escape sequence that tmux and screen take.
TEST_P(NamedWindow, TheNameStaysToTheEnd) {
  WriteFile(*dir_ / "child.sh",
            "printf '\\033kanother\\033\\\\'; echo last words\n");
  Run("-s4");
  ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
  EXPECT_EQ(place_->NameHeld(title_), "");
  const std::string end_line = "[keldrune: the program exited with status 0]";
  std::string shown;
  for (int64_t deadline = NowMs() + kWindowMs;
       (shown = place_->WindowText(title_)).find(end_line) ==
           std::string::npos &&
       NowMs() < deadline;
       usleep(50000)) {
  }
  EXPECT_NE(shown.find(end_line), std::string::npos) << shown << Err();
  EXPECT_EQ(terminal_->Wait(0), -1) << "the run did not go on meanwhile";
  EXPECT_TRUE(place_->Bears(title_));
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(place_->AwaitWindow(title_, false));
}

// At the end each process is asked in the words it understands. On the
// window's terminal: a program that saves on SIGHUP has it, as when its
// window is closed, and so saves; one that saves on SIGTERM (it catches
// SIGTERM and not SIGHUP) gets SIGTERM and saves; a nohup'd one, which
// ignores SIGHUP, gets SIGTERM. Off it, in a session of its own, each gets
// SIGTERM: the one that saves on SIGHUP dies of it unsaved, as it did
// before there were terminals of the program's own.
TEST_P(OwnTerminal, EachProcessIsAskedInItsOwnWords) {
  std::unique_ptr<ProgramCopies> copies;
  std::string saver = kSaver;
  if (UidOf(GetParam()) != geteuid()) {
    copies.reset(new ProgramCopies({kSaver}));
    ASSERT_EQ(copies->error(), "");
    saver = (*copies)(kSaver);
  }
  // The program stays until its processes have gone: a session leader's
  // end hangs its terminal up for the rest of its session, which would end
  // the one that saves on SIGTERM before it has, as a closed window would.
  WriteFile(
      *dir_ / "child.sh",
      "cd " + Quote(dir_->path()) + "\n" +
          "trap wait HUP TERM\n"
          "S=" +
          Quote(saver) +
          "\n"
          "\"$S\" hup on-hup & echo $! >>pids\n"
          "\"$S\" term on-term & echo $! >>pids\n"
          "nohup \"$S\" term nohup-term >/dev/null 2>&1 & echo $! >>pids\n"
          "setsid \"$S\" hup off-hup & echo $! >>pids\n"
          "setsid \"$S\" term off-term & echo $! >>pids\n"
          "wait\n");
  Run("-s8");
  ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
  Followed tree;
  ASSERT_EQ(tree.FromFile(*dir_ / "pids", 5), "");
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  for (const char* saved : {"on-hup", "on-term", "nohup-term", "off-term"})
    EXPECT_EQ(ReadFile(*dir_ / saved), "saved\n") << saved;
  EXPECT_FALSE(Exists(*dir_ / "off-hup")) << "off the terminal, yet hung up";
  EXPECT_TRUE(place_->AwaitWindow(title_, false));
  EXPECT_EQ(Err(), place_->Line(title_));
}

// An interactive shell, which ignores SIGTERM, is hung up at the end as
// when its window is closed, and writes its history as it goes.
TEST_P(OwnTerminal, AnInteractiveShellWritesItsHistory) {
  if (!HaveProgram("bash")) GTEST_SKIP() << "needs bash";
  std::string cannot_type = place_->CanType();
  if (!cannot_type.empty())
    GTEST_SKIP() << "needs keys typed into the window: " << cannot_type;
  WriteFile(*dir_ / "child.sh",
            "cd " + Quote(dir_->path()) +
                "\n"
                "exec env HISTFILE=history PROMPT_COMMAND='echo >>prompt' "
                "bash --norc --noprofile -i\n");
  Run("-m5");
  ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
  ASSERT_NE(AwaitLine(*dir_ / "prompt", kTreeStartMs), "") << "no prompt";
  ASSERT_EQ(place_->TypeLine(title_, "echo typed >typed"), "");
  ASSERT_EQ(AwaitLine(*dir_ / "typed", kTreeStartMs), "typed\n");
  kill(terminal_->pid(), SIGTERM);
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(ReadFile(*dir_ / "history"), "echo typed >typed\n");
  EXPECT_TRUE(place_->AwaitWindow(title_, false));
}

// A program that cannot be started leaves no window behind, and nothing
// claims that it runs anywhere.
TEST_P(OwnTerminal, StartErrorLeavesNoWindow) {
  std::string missing = *dir_ / "missing";
  Run("-s3", {}, missing);
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(
      terminal_->Shows("DosStartSession error: return code = 2", kWindowMs));
  EXPECT_TRUE(place_->AwaitWindow(Title(missing), false));
  EXPECT_EQ(Err(), "");
}

// A run whose allowance is under one slice ends the program before the
// watch first waits: no line names a terminal that is gone before anyone
// could look, and none is left.
TEST_P(OwnTerminal, NoLineForARunUnderOneSlice) {
  Run("-s0");
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Err(), "");
  EXPECT_TRUE(place_->AwaitWindow(title_, false));
}

// A signal that dumps core (Ctrl-\, a fault) ends the tree at once, with no
// grace, and only then lets the window go, as every end does: nothing the
// run made is left once keldrune has died by it.
TEST_P(OwnTerminal, ACoreDumpingSignalEndsTheTreeThenTheWindow) {
  NoCoreFiles no_core_files;
  Run("-m5");
  ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
  Followed tree;
  ASSERT_EQ(tree.FromFile(*dir_ / "pids", 3), "");
  kill(terminal_->pid(), SIGQUIT);
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  EXPECT_TRUE(place_->AwaitWindow(title_, false));
}

// Closing the window early hangs the program up but ends nothing else: the
// watch goes on to its end, and then ends the tree.
TEST_P(ClosableWindow, WindowClosedEarlyLeavesTheWatchToItsEnd) {
  int64_t start = NowMs();
  Run(kWindowAllowance);
  ASSERT_TRUE(place_->AwaitWindow(title_, true)) << Err();
  Followed tree;
  ASSERT_EQ(tree.FromFile(*dir_ / "pids", 3), "");
  ASSERT_EQ(place_->CloseWindow(title_), "");
  int status = terminal_->Wait(kRunEndMs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(NowMs() - start, kWindowSlices * 959);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  EXPECT_EQ(Err(), place_->Line(title_));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OwnTerminal,
                         testing::Values(Kind::kTmux, Kind::kTmuxUser,
                                         Kind::kScreen, Kind::kConsole,
                                         Kind::kDesktop, Kind::kDetached,
                                         Kind::kDetachedUser),
                         NameOf);
INSTANTIATE_TEST_SUITE_P(Kinds, ReadableWindow,
                         testing::Values(Kind::kTmux, Kind::kTmuxUser,
                                         Kind::kScreen, Kind::kConsole,
                                         Kind::kDetached, Kind::kDetachedUser),
                         NameOf);
INSTANTIATE_TEST_SUITE_P(Kinds, NamedWindow,
                         testing::Values(Kind::kTmux, Kind::kTmuxUser,
                                         Kind::kScreen, Kind::kDetached,
                                         Kind::kDetachedUser),
                         NameOf);
INSTANTIATE_TEST_SUITE_P(Kinds, ClosableWindow,
                         testing::Values(Kind::kTmux, Kind::kTmuxUser,
                                         Kind::kScreen, Kind::kDetached,
                                         Kind::kDetachedUser),
                         NameOf);

}  // namespace
