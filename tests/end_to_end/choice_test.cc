// Which terminal of its own the child gets, and what keldrune says about
// it: from keldrune's terminal and output, KELDRUNE_WINDOW and
// KELDRUNE_TERMINAL, and what the machine offers. Each row runs in a
// directory of its own, where tmux's default server is a private one, on a
// desktop of the test's own, or inside a private tmux server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "end_to_end/desktop.h"
#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/multiplexers.h"
#include "end_to_end/other_user.h"
#include "end_to_end/places.h"
#include "end_to_end/run_program.h"
#include "texts.h"

namespace {

// Where the child ran: nowhere of its own, an emulator's window, a detached
// tmux session, a window of the tmux keldrune runs in.
enum class Got { kNone, kDesktop, kDetached, kWindow };

// What keldrune runs in: a pseudo-terminal of the test's, or the first
// window of a private tmux server.
enum class Inside { kNothing, kTmux };

struct Choice {
  const char* name;
  std::vector<std::string> environment;  // added to the place's
  bool redirected;                       // keldrune's output to a file
  bool desktop;                          // DISPLAY names the test's Xvfb
  Got got;
  std::string error;          // with @ for the run's directory, # for its title
  std::string emulator = "";  // the name the desktop's emulator was run by
};

// `text` with @ for the run's directory and # for its title.
std::string Fill(std::string text, const RunDirectory& dir,
                 const std::string& title) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;)
    text.replace(at, 1, dir / "");
  for (std::size_t at; (at = text.find('#')) != std::string::npos;)
    text.replace(at, 1, title);
  return text;
}

// Runs each row as the tests' user, in a directory of its own, and checks
// where the child ran and what keldrune said. Once the child has said where
// it runs, a SIGTERM ends the run: only where the child starts is looked
// at here, and the run's end does not race it.
void RunChoices(const std::vector<Choice>& rows, const Desktop* desktop,
                Inside inside) {
  for (const Choice& row : rows) {
    SCOPED_TRACE(row.name);
    RunDirectory dir;
    ASSERT_EQ(dir.error(), "");
    WriteFile(dir / "child.sh", ChildScript(dir));
    std::string program = dir / "prog";
    ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
    std::string title = Title(program);
    std::vector<std::string> environment;
    if (row.desktop) environment.push_back("DISPLAY=" + desktop->display());
    for (const std::string& variable : row.environment)
      environment.push_back(Fill(variable, dir, title));
    // Emulators: one that never runs its command, one that fails, and one
    // that logs how it was called before it runs xterm.
    WriteFile(dir / "silent", "#!/bin/sh\necho $$ >" +
                                  Quote(dir / "silent.pid") +
                                  "\nexec sleep 60\n");
    WriteFile(dir / "failing",
              "#!/bin/sh\necho 'cannot open the display' >&2\nexit 1\n");
    // One that warns before the error it fails with.
    WriteFile(dir / "warning",
              "#!/bin/sh\necho 'Warning: a word first' >&2\n"
              "echo 'cannot open the display' >&2\nexit 1\n");
    // A wrapper that runs its emulator as a child, which never calls back.
    WriteFile(dir / "wrapping", "#!/bin/sh\necho $$ >" +
                                    Quote(dir / "wrapping.pid") +
                                    "\nsleep 60 &\necho $! >" +
                                    Quote(dir / "wrapped.pid") + "\nwait\n");
    WriteFile(dir / "logging", "#!/bin/sh\necho \"${0##*/} $*\" >" +
                                   Quote(dir / "emulator") +
                                   "\nexec /usr/bin/xterm \"$@\"\n");
    for (const char* name : {"xte/x-terminal-emulator", "xt/xterm"}) {
      std::string path = dir / name;
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      ASSERT_EQ(symlink((dir / "logging").c_str(), path.c_str()), 0)
          << std::strerror(errno);
    }
    Tmux tmux(geteuid(), dir, DefaultSocket(geteuid()));
    TmuxWindowPlace multiplexer(geteuid());
    ASSERT_EQ(multiplexer.SetUp(dir), "");

    std::vector<std::string> arguments = {program, "-m5",
                                          "-a" + (dir / "child.sh")};
    std::string out = row.redirected ? dir / "out" : "";
    std::unique_ptr<KeldruneTerminal> keldrune;
    if (inside == Inside::kTmux) {
      keldrune = multiplexer.Start(dir, environment, arguments, out);
    } else {
      std::vector<std::string> base = BaseEnvironment(dir);
      environment.insert(environment.begin(), base.begin(), base.end());
      keldrune.reset(new PtyTerminal(KeldruneCommand(
          geteuid(), environment, arguments, dir / "err", out)));
    }
    std::string stdin_target = AwaitLine(dir / "stdin", kTreeStartMs);
    std::string pane = ReadFile(dir / "pane");
    std::string server = ReadFile(dir / "server");
    if (inside == Inside::kTmux) {
      EXPECT_EQ(multiplexer.HasWindow(title), row.got == Got::kWindow);
    }
    kill(keldrune->pid(), SIGTERM);
    int status = keldrune->Wait(60000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    switch (row.got) {
      case Got::kNone:
        EXPECT_EQ(stdin_target, "/dev/null\n");
        break;
      case Got::kDesktop:
        EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
        EXPECT_EQ(pane, " \n");
        EXPECT_EQ(server, "\n");
        break;
      case Got::kDetached:
        EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
        EXPECT_EQ(pane.compare(0, 1, "%"), 0) << pane;
        // It is told the server it runs in, as any program in tmux is.
        EXPECT_EQ(server, tmux.socket() + "\n");
        break;
      case Got::kWindow:
        EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
        // A pane of keldrune's server, not keldrune's own, the first.
        EXPECT_EQ(pane.compare(0, 1, "%"), 0) << pane;
        EXPECT_NE(pane, "%0 \n");
        EXPECT_EQ(server, multiplexer.Server() + "\n");
        break;
    }
    EXPECT_EQ(ReadFile(dir / "err"), Fill(row.error, dir, title));
    if (row.got == Got::kDesktop) {
      // Called as Debian's policy has x-terminal-emulator called.
      std::string called = ReadFile(dir / "emulator");
      std::string expected = row.emulator + " -T " + title + " -e ";
      EXPECT_EQ(called.compare(0, expected.size(), expected), 0) << called;
    }
    // An emulator that never called back was given up and ended, with
    // what it started.
    for (const char* file : {"silent.pid", "wrapping.pid", "wrapped.pid"}) {
      std::string pid = ReadFile(dir / file);
      if (pid.empty()) continue;
      SCOPED_TRACE(file);
      Followed emulator;
      if (emulator.Add(atoi(pid.c_str())).empty()) {
        EXPECT_TRUE(emulator.AllEndWithin(5000));
      }
    }
  }
}

const char kNoTerminal[] = "keldrune: no terminal of its own for the program (";
const char kRunsWithout[] = "); it runs without one\n";

std::string NoTerminal(const std::string& why) {
  return kNoTerminal + why + kRunsWithout;
}

TEST(Choice, WithoutADesktop) {
  if (!HaveProgram("tmux"))
    GTEST_SKIP() << "needs tmux, which is not on the PATH";
  std::string detached = SessionLine("#");
  std::string no_tmux = "tmux session: tmux is not on the PATH";
  std::vector<Choice> rows = {
      {"tmux on the PATH", {}, false, false, Got::kDetached, detached},
      {"no tmux",
       {"PATH=/nonexistent"},
       false,
       false,
       Got::kNone,
       NoTerminal("not inside tmux or screen; not on a virtual console; no "
                  "desktop; " +
                  no_tmux)},
      {"output redirected", {}, true, false, Got::kNone, ""},
      {"KELDRUNE_WINDOW=0",
       {"KELDRUNE_WINDOW=0"},
       false,
       false,
       Got::kNone,
       ""},
      {"KELDRUNE_WINDOW=1, output redirected",
       {"KELDRUNE_WINDOW=1"},
       true,
       false,
       Got::kDetached,
       detached},
      {"KELDRUNE_WINDOW=1,detached, output redirected",
       {"KELDRUNE_WINDOW=1,detached"},
       true,
       false,
       Got::kDetached,
       detached},
      {"KELDRUNE_WINDOW=detached, output redirected",
       {"KELDRUNE_WINDOW=detached"},
       true,
       false,
       Got::kNone,
       ""},
      {"KELDRUNE_WINDOW=desktop",
       {"KELDRUNE_WINDOW=desktop"},
       false,
       false,
       Got::kNone,
       NoTerminal("no desktop")},
      {"KELDRUNE_WINDOW=-detached",
       {"KELDRUNE_WINDOW=-detached"},
       false,
       false,
       Got::kNone,
       NoTerminal(
           "not inside tmux or screen; not on a virtual console; no desktop")},
      {"an unknown word",
       {"KELDRUNE_WINDOW=console,typo"},
       false,
       false,
       Got::kNone,
       "keldrune: KELDRUNE_WINDOW: 'typo' is not 0, 1 or a kind (multiplexer, "
       "console, desktop, detached); it is ignored\n" +
           NoTerminal("not on a virtual console")},
  };
  RunChoices(rows, nullptr, Inside::kNothing);
}

// A display of this machine on which no X server listens: keldrune says
// so itself, whoever runs it (xterm run by root would say only that it
// may not say why), and runs no emulator.
TEST(Choice, OnADisplayWithNoServer) {
  int number = 59999;
  while (number > 0 && Exists("/tmp/.X11-unix/X" + std::to_string(number)))
    --number;
  std::string display = ":" + std::to_string(number);
  RunChoices({{"DISPLAY names no server",
               {"DISPLAY=" + display, "KELDRUNE_WINDOW=desktop"},
               false,
               false,
               Got::kNone,
               NoTerminal("desktop window: no X server on display " + display)},
              {"the same, with its screen",
               {"DISPLAY=unix" + display + ".0", "KELDRUNE_WINDOW=desktop"},
               false,
               false,
               Got::kNone,
               NoTerminal("desktop window: no X server on display unix" +
                          display + ".0")}},
             nullptr, Inside::kNothing);
}

TEST(Choice, OnADesktop) {
  if (!HaveProgram("tmux"))
    GTEST_SKIP() << "needs tmux, which is not on the PATH";
  std::string why;
  std::unique_ptr<Desktop> desktop = Desktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  std::string detached = SessionLine("#");
  std::vector<Choice> rows = {
      {"KELDRUNE_TERMINAL first",
       {"KELDRUNE_TERMINAL=@logging", "PATH=@xte:/usr/bin:/bin"},
       false,
       true,
       Got::kDesktop,
       DesktopLine(desktop->display(), "@logging"),
       "logging"},
      {"then x-terminal-emulator",
       {"PATH=@xte:/usr/bin:/bin"},
       false,
       true,
       Got::kDesktop,
       DesktopLine(desktop->display(), "x-terminal-emulator"),
       "x-terminal-emulator"},
      {"then xterm",
       {"PATH=@xt"},
       false,
       true,
       Got::kDesktop,
       DesktopLine(desktop->display(), "xterm"),
       "xterm"},
      {"KELDRUNE_WINDOW=detached",
       {"KELDRUNE_WINDOW=detached"},
       false,
       true,
       Got::kDetached,
       detached},
      {"KELDRUNE_WINDOW=-desktop",
       {"KELDRUNE_WINDOW=-desktop"},
       false,
       true,
       Got::kDetached,
       detached},
      {"an emulator that is missing",
       {"KELDRUNE_TERMINAL=@missing"},
       false,
       true,
       Got::kDetached,
       detached},
      {"an emulator that never calls back",
       {"KELDRUNE_TERMINAL=@silent"},
       false,
       true,
       Got::kDetached,
       detached},
      {"an emulator's wrapper whose emulator never calls back",
       {"KELDRUNE_TERMINAL=@wrapping"},
       false,
       true,
       Got::kDetached,
       detached},
      {"an emulator that warns, then fails, and no tmux",
       {"KELDRUNE_TERMINAL=@warning", "PATH=/nonexistent"},
       false,
       true,
       Got::kNone,
       NoTerminal("not inside tmux or screen; not on a virtual console; "
                  "desktop window: @warning ended with status 1 (cannot open "
                  "the display); tmux session: tmux is not on the PATH")},
      {"an emulator that fails, and no tmux",
       {"KELDRUNE_TERMINAL=@failing", "PATH=/nonexistent"},
       false,
       true,
       Got::kNone,
       NoTerminal("not inside tmux or screen; not on a virtual console; "
                  "desktop window: @failing ended with status 1 (cannot open "
                  "the display); tmux session: tmux is not on the PATH")},
  };
  RunChoices(rows, desktop.get(), Inside::kNothing);
}

// Inside tmux, a window of that tmux is had where it is wanted; where it
// cannot be had, the child runs as it would outside a multiplexer, and one
// line says why.
TEST(Choice, InsideTmux) {
  if (!HaveProgram("tmux"))
    GTEST_SKIP() << "needs tmux, which is not on the PATH";
  std::vector<Choice> rows = {
      {"output redirected", {}, true, false, Got::kNone, ""},
      {"KELDRUNE_WINDOW=0",
       {"KELDRUNE_WINDOW=0"},
       false,
       false,
       Got::kNone,
       ""},
      {"KELDRUNE_WINDOW=1, output redirected",
       {"KELDRUNE_WINDOW=1"},
       true,
       false,
       Got::kWindow,
       ""},
      // Inside a tmux that gave no window, no session of the same tmux is
      // tried, and on a pane there is no virtual console to take.
      {"tmux missing from PATH",
       {"PATH=/nonexistent"},
       false,
       false,
       Got::kNone,
       NoTerminal("tmux window: tmux is not on the PATH; not on a virtual "
                  "console; no desktop")},
  };
  RunChoices(rows, nullptr, Inside::kTmux);
}

// As root, inside a server that belongs to someone else.
TEST(Choice, NoWindowInAnotherUsersServer) {
  if (!HaveProgram("tmux"))
    GTEST_SKIP() << "needs tmux, which is not on the PATH";
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to start a tmux server as uid 65534";
  RunDirectory other_dir(kNobody);
  ASSERT_EQ(other_dir.error(), "");
  Tmux other(kNobody, other_dir);
  other.Start({"sleep", "600"}, other_dir / "");
  // Only that kind: root's own tmux would give a detached session.
  RunChoices(
      {{"another user's server",
        {"KELDRUNE_WINDOW=multiplexer", "TMUX=" + other.socket() + ",1,0"},
        false,
        false,
        Got::kNone,
        NoTerminal("tmux window: its server belongs to another user")}},
      nullptr, Inside::kTmux);
}

}  // namespace
