// The hand-over of a window's terminal, seen from outside: where keldrune
// makes its rendezvous socket, what a signal that ends it while it waits
// leaves behind, the sweep of what an earlier run left, and whom the window's
// helper gives its terminal to. A fake `tmux` first on PATH stands in for the
// multiplexer: it records how it was called and answers as each test needs,
// so no server is started.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/other_user.h"
#include "end_to_end/places.h"
#include "end_to_end/run_program.h"
#include "end_to_end/without_proc.h"
#include "process_state.h"

namespace {

// A script for /bin/sh, runnable.
void WriteScript(const std::string& path, const std::string& text) {
  WriteFile(path, "#!/bin/sh\n" + text);
}

// The names in `directory` that a window's rendezvous would have.
std::vector<std::string> RendezvousIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(d))
      if (std::strncmp(entry->d_name, "keldrune-", 9) == 0)
        names.push_back(entry->d_name);
    closedir(d);
  }
  return names;
}

// Waits until process `pid` has been reaped by its parent.
bool AwaitGone(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  for (int64_t deadline = NowMs() + kClientMs; Exists(proc); usleep(10000))
    if (NowMs() >= deadline) return false;
  return true;
}

// A unix socket file at `path`, as a server's would be: keldrune only looks
// whether it is a socket and whose.
bool MakeSocketFile(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address),
                              sizeof address) == 0;
  if (fd >= 0) close(fd);
  return made;
}

// keldrune asked for a window inside a tmux that the fake `tmux` in bin/
// answers for, with standard error joined to the output the test reads.
class Handover : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir_.error(), "");
    mkdir((dir_ / "bin").c_str(), 0755);
    ASSERT_TRUE(MakeSocketFile(dir_ / "server"));
  }

  // Makes bin/tmux run `body`. It sees the socket keldrune tells the
  // helper to call as $SOCKET, and the calls it got are logged in "calls".
  void FakeTmux(const std::string& body) {
    WriteScript(dir_ / "bin/tmux", "echo \"$*\" >>" + (dir_ / "calls") +
                                       "\n"
                                       "for SOCKET; do :; done\n" +
                                       body);
  }

  // keldrune, wanting a window, with `environment` added to a clean one.
  // `before`, when given, runs first, with the rest as its arguments.
  ProgramRun* Start(const std::vector<std::string>& environment,
                    const std::string& seconds = "-s0",
                    const std::vector<std::string>& before = {}) {
    std::vector<std::string> args = before;
    args.insert(
        args.end(),
        {"/usr/bin/env", "-i", "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin",
         "TMUX=" + (dir_ / "server") + ",1,0", "KELDRUNE_WINDOW=1"});
    args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(), {"/bin/sh", "-c", "exec 2>&1; exec \"$@\"", "sh",
                             kProgram, "", seconds, "-a/c true"});
    run_.reset(new ProgramRun(Mode::kPipe, args));
    return run_.get();
  }

  RunDirectory dir_;
  std::unique_ptr<ProgramRun> run_;
};

// A directory another user can rearrange is never where the socket goes:
// one they own, or one others may write to without the sticky bit. Each
// candidate is judged the same way, in the order $TMPDIR, $XDG_RUNTIME_DIR,
// /tmp; the directory made there is private and gone after the run.
TEST_F(Handover, RendezvousOnlyWhereNoOtherUserCanRearrangeIt) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to make directories of another user";
  struct Case {
    const char* name;
    uid_t tmpdir_owner;
    mode_t tmpdir_mode;
    mode_t runtime_mode;   // of $XDG_RUNTIME_DIR, owned by root
    const char* expected;  // "TMPDIR", "XDG_RUNTIME_DIR" or "/tmp"
  } cases[] = {
      {"our own", 0, 0700, 0700, "TMPDIR"},
      {"shared, with the sticky bit", 0, 01777, 0700, "TMPDIR"},
      {"another user's", kNobody, 0700, 0700, "XDG_RUNTIME_DIR"},
      {"another user's, with the sticky bit", kNobody, 01777, 0700,
       "XDG_RUNTIME_DIR"},
      {"anyone may write to it", 0, 0777, 0700, "XDG_RUNTIME_DIR"},
      {"its group may write to it", 0, 0770, 0700, "XDG_RUNTIME_DIR"},
      // Judged alike, the runtime directory is passed over too.
      {"anyone may write to either", 0, 0777, 0777, "/tmp"},
  };
  FakeTmux("[ -S \"$SOCKET\" ] && echo socket >>" + (dir_ / "seen") +
           "\n"
           "stat -c '%a %u' \"${SOCKET%/*}\" >>" +
           (dir_ / "seen") +
           "\n"
           "echo \"$SOCKET\" >>" +
           (dir_ / "seen") + "\nexit 1\n");
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpdir = dir_ / ("tmp" + std::to_string(row));
    std::string runtime = dir_ / ("run" + std::to_string(row++));
    mkdir(tmpdir.c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
    ASSERT_EQ(chown(tmpdir.c_str(), c.tmpdir_owner, c.tmpdir_owner), 0);
    ASSERT_EQ(chmod(tmpdir.c_str(), c.tmpdir_mode), 0);
    ASSERT_EQ(chmod(runtime.c_str(), c.runtime_mode), 0);
    unlink((dir_ / "seen").c_str());

    ProgramRun* run = Start({"TMPDIR=" + tmpdir, "XDG_RUNTIME_DIR=" + runtime});
    int status = run->Wait(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << run->output();

    std::istringstream seen(ReadFile(dir_ / "seen"));
    std::string socket_line, mode_line, path;
    std::getline(seen, socket_line);
    std::getline(seen, mode_line);
    std::getline(seen, path);
    EXPECT_EQ(socket_line, "socket");
    EXPECT_EQ(mode_line, "700 0");  // private, and the caller's
    std::string expected_base = std::string(c.expected) == "TMPDIR" ? tmpdir
                                : std::string(c.expected) == "/tmp" ? "/tmp"
                                                                    : runtime;
    EXPECT_EQ(path.compare(0, expected_base.size() + 1, expected_base + "/"), 0)
        << path;
    EXPECT_FALSE(Exists(path.substr(0, path.rfind('/')))) << path;
  }
}

// Nor is it a directory reached through anything another user can change:
// a symbolic link they own in a sticky directory (which lets them swap
// it), a link in a directory they may write to, a directory of theirs on
// the way, or a link that leads through one.
TEST_F(Handover, RendezvousNeverThroughWhatAnotherUserCanChange) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to make links of another user";
  struct Case {
    const char* name;
    uid_t holder_owner;  // of the directory the link or our directory is in
    mode_t holder_mode;
    bool link;  // TMPDIR is a link in it to a directory of ours
    uid_t link_owner;
    bool expected;  // TMPDIR is taken, else XDG_RUNTIME_DIR
  } cases[] = {
      {"our link, in a directory of ours", 0, 0755, true, 0, true},
      {"our link, in a sticky directory", 0, 01777, true, 0, true},
      {"another user's link, in a sticky directory", 0, 01777, true, kNobody,
       false},
      {"our link, in a directory anyone may write to", 0, 0777, true, 0, false},
      {"our directory, in another user's", kNobody, 0755, false, 0, false},
      {"our link, in another user's directory", kNobody, 0755, true, 0, false},
  };
  FakeTmux("echo \"$SOCKET\" >" + (dir_ / "seen") + "\nexit 1\n");
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string holder = dir_ / ("holder" + std::to_string(row));
    std::string ours = dir_ / ("ours" + std::to_string(row));
    std::string runtime = dir_ / ("run" + std::to_string(row++));
    mkdir(holder.c_str(), 0700);
    mkdir(ours.c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
    ASSERT_EQ(chmod(holder.c_str(), c.holder_mode), 0);
    ASSERT_EQ(chown(holder.c_str(), c.holder_owner, c.holder_owner), 0);
    std::string tmpdir = holder + "/tmp";
    if (c.link) {
      ASSERT_EQ(symlink(ours.c_str(), tmpdir.c_str()), 0);
      ASSERT_EQ(lchown(tmpdir.c_str(), c.link_owner, c.link_owner), 0);
    } else {
      ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    }
    unlink((dir_ / "seen").c_str());

    ProgramRun* run = Start({"TMPDIR=" + tmpdir, "XDG_RUNTIME_DIR=" + runtime});
    int status = run->Wait(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << run->output();
    std::string path = ReadFile(dir_ / "seen");
    std::string expected_base = c.expected ? tmpdir : runtime;
    EXPECT_EQ(path.compare(0, expected_base.size() + 1, expected_base + "/"), 0)
        << path;
  }
}

// The socket is bound and reached through the open directory, so a base
// directory of any length will do.
TEST_F(Handover, RendezvousInADirectoryOfAnyLength) {
  std::string tmpdir = dir_.path();
  while (tmpdir.size() < 200) {
    tmpdir += "/" + std::string(40, 'd');
    mkdir(tmpdir.c_str(), 0700);
  }
  FakeTmux("echo \"$SOCKET\" >" + (dir_ / "seen") + "\nexit 1\n");
  ProgramRun* run = Start({"TMPDIR=" + tmpdir});
  run->Wait(20000);
  std::string path = ReadFile(dir_ / "seen");
  EXPECT_EQ(path.compare(0, tmpdir.size() + 1, tmpdir + "/"), 0) << path;
}

// A signal that ends keldrune while it waits for the window removes the
// rendezvous directory and ends the multiplexer's client it started; once
// the window exists it is closed by its identity.
TEST_F(Handover, EndingSignalWhileWaitingLeavesNothingBehind) {
  struct Case {
    const char* name;
    int signal;
    bool window_made;  // tmux answered; the helper is waited for
  } cases[] = {
      {"SIGTERM while tmux is slow", SIGTERM, false},
      {"SIGHUP while tmux is slow", SIGHUP, false},
      {"SIGINT while tmux is slow", SIGINT, false},
      {"SIGTERM while the helper is slow", SIGTERM, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpdir = dir_ / ("tmp" + std::to_string(row++));
    mkdir(tmpdir.c_str(), 0700);
    unlink((dir_ / "calls").c_str());
    unlink((dir_ / "client").c_str());
    unlink((dir_ / "answered").c_str());
    if (c.window_made)
      // Answers as tmux does for a window that was made, with the window's
      // identity and the pid of its process (one that never calls).
      FakeTmux(
          "case \"$*\" in *new-window*)\n"
          "  sleep 30 </dev/null >/dev/null 2>&1 & echo \"$!\" >" +
          (dir_ / "client") +
          "\n"
          "  echo $$ >" +
          (dir_ / "answered") +
          "\n"
          "  echo \"@7 $!\"; exit 0;;\n"
          "*kill-window*) kill \"$(cat " +
          (dir_ / "client") +
          ")\";;\n"
          "esac\n");
    else
      FakeTmux("echo $$ >" + (dir_ / "client") + "\nexec sleep 30\n");

    ProgramRun* run = Start({"TMPDIR=" + tmpdir}, "-s30");
    Followed client;
    ASSERT_EQ(client.FromFile(dir_ / "client", 1), "") << run->output();
    EXPECT_EQ(RendezvousIn(tmpdir).size(), 1u);
    // Past the answer: the client has been reaped, and keldrune sleeps
    // again, in the wait for the helper.
    if (c.window_made) {
      std::string answered = AwaitLine(dir_ / "answered", kClientMs);
      ASSERT_NE(answered, "") << run->output();
      ASSERT_TRUE(AwaitGone(atoi(answered.c_str())));
      ASSERT_TRUE(AwaitSleeping(run->pid(), kClientMs));
    }

    run->Signal(c.signal);
    int status = run->Wait(10000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
        << status << run->output();
    EXPECT_TRUE(RendezvousIn(tmpdir).empty());
    if (c.window_made) {
      EXPECT_NE(ReadFile(dir_ / "calls").find("kill-window -t @7"),
                std::string::npos)
          << ReadFile(dir_ / "calls");
    }
    EXPECT_TRUE(client.AllEndWithin(5000));
  }
}

// Where a window is wanted, the start removes the rendezvous directories of
// supervisors that are gone: only its own user's, only real directories,
// never what a link points to, never one whose supervisor still runs.
TEST_F(Handover, StartSweepsWhatGoneSupervisorsLeft) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to make directories of another user";
  std::string tmpdir = dir_ / "tmp";
  mkdir(tmpdir.c_str(), 0700);
  chmod(tmpdir.c_str(), 01777);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::string dead = "keldrune-" + std::to_string(gone) + "-";
  std::string live = "keldrune-" + std::to_string(getpid()) + "-";
  auto make = [&](const std::string& name, uid_t owner) {
    std::string path = tmpdir + "/" + name;
    mkdir(path.c_str(), 0700);
    WriteScript(path + "/s", "");
    chown((path + "/s").c_str(), owner, owner);
    chown(path.c_str(), owner, owner);
    return path;
  };
  std::string stale = make(dead + "aaaaaa", 0);
  std::string running = make(live + "bbbbbb", 0);
  std::string others = make(dead + "cccccc", kNobody);
  std::string target = make("elsewhere", 0);
  std::string link = tmpdir + "/" + dead + "dddddd";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  FakeTmux("exit 1\n");

  ProgramRun* run = Start({"TMPDIR=" + tmpdir});
  int status = run->Wait(20000);
  EXPECT_TRUE(WIFEXITED(status)) << status << run->output();
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(running + "/s"));
  EXPECT_TRUE(Exists(others + "/s"));
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(target + "/s"));
}

// The helper hands over one terminal. A message with more descriptors is
// not the helper's: it gives no window, and keldrune keeps none of them.
TEST_F(Handover, AMessageWithMoreThanOneDescriptorIsRefusedWhole) {
  WriteFile(dir_ / "handed", "");
  FakeTmux(
      "case \"$*\" in *new-window*)\n"
      "  \"" PROBE_PATH "\" hand-over \"$SOCKET\" " +
      (dir_ / "handed") +
      " </dev/null >/dev/null 2>&1 &\n"
      "  echo \"@1 $!\";;\n"
      "esac\n");
  ProgramRun* run = Start({}, "-s3");
  ASSERT_TRUE(run->ReadUntil("it runs without one\n", 15000)) << run->output();
  EXPECT_NE(run->output().find("tmux window: the window's helper sent no "
                               "terminal;"),
            std::string::npos)
      << run->output();
  // keldrune's own descriptors while the program runs without a window.
  EXPECT_EQ(DescriptorsOn(run->pid(), dir_ / "handed"), 0);
  int status = run->Wait(20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Without /proc keldrune can find neither its helper nor a path to bind
// its socket by: the line says so.
TEST_F(Handover, WithoutProcTheLineSaysWhy) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to unmount /proc in a mount namespace";
  std::string failure = WithoutProcFailure();
  if (!failure.empty()) GTEST_SKIP() << failure;
  FakeTmux("exit 1\n");
  ProgramRun* run = Start({}, "-s0", kWithoutProc);
  run->Wait(20000);
  EXPECT_NE(run->output().find(
                "keldrune: no terminal of its own for the program (tmux "
                "window: /proc is not mounted; not on a virtual console; no "
                "desktop); it runs without one\n"),
            std::string::npos)
      << run->output();
  EXPECT_EQ(ReadFile(dir_ / "calls"), "");  // tmux was not asked
}

// Other processes of keldrune's user that call its socket before the
// helper does take nothing: one that hands over a terminal of its own, as
// the helper would but without the key the helper was given, and one that
// says nothing. Each is closed, and the wait goes on for the helper, whose
// window the program gets. An emulator's wrapper starts them first.
TEST(HandoverOnADesktop, StrayCallersDoNotTakeTheWindow) {
  RunDirectory dir;
  ASSERT_EQ(dir.error(), "");
  DesktopPlace place;
  std::string missing = place.SetUp(dir);
  if (!missing.empty()) GTEST_SKIP() << missing;
  WriteFile(dir / "child.sh", ChildScript(dir));
  std::string program = dir / "prog";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string title = Title(program);
  WriteScript(dir / "strays",
              "for SOCKET; do :; done\n"
              "\"" PROBE_PATH "\" stray \"$SOCKET\" " +
                  Quote(dir / "stray1") +
                  " </dev/null >/dev/null 2>&1 &\n"
                  "\"" PROBE_PATH "\" stray \"$SOCKET\" " +
                  Quote(dir / "stray2") +
                  " silent </dev/null >/dev/null 2>&1 &\n"
                  "for i in $(seq 200); do\n"
                  "  [ -e " +
                  Quote(dir / "stray1") + " ] && [ -e " +
                  Quote(dir / "stray2") +
                  " ] && break\n"
                  "  sleep 0.05\n"
                  "done\n"
                  "exec xterm \"$@\"\n");
  std::unique_ptr<KeldruneTerminal> keldrune =
      place.Start(dir, {"KELDRUNE_TERMINAL=" + (dir / "strays")},
                  {program, "-s3", "-a" + (dir / "child.sh")});
  std::string stdin_target = AwaitLine(dir / "stdin", kTreeStartMs);
  EXPECT_TRUE(Exists(dir / "stray1"));
  EXPECT_TRUE(Exists(dir / "stray2"));
  EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0)
      << stdin_target << ReadFile(dir / "err");
  EXPECT_EQ(ReadFile(dir / "term"), "xterm\n") << "not the helper's terminal";
  EXPECT_TRUE(place.HasWindow(title));
  Followed tree;
  ASSERT_EQ(tree.FromFile(dir / "pids", 3), "");
  int status = keldrune->Wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  EXPECT_EQ(ReadFile(dir / "err"),
            DesktopLine(place.desktop().display(), dir / "strays"));
}

// The window's helper gives its terminal only to a listener of its own
// user, whatever path it was told; to anyone else it gives nothing.
TEST(WindowHelper, GivesItsTerminalOnlyToItsOwnUser) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to listen as another user";
  struct Case {
    const char* name;
    uid_t listener;
    size_t path_length;  // at least
    const char* got;
  } cases[] = {
      {"its own user", 0, 0, "terminal"},
      // Longer than a unix socket's address can hold.
      {"its own user, at a long path", 0, 200, "terminal"},
      {"another user", kNobody, 0, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDirectory dir;
    ASSERT_EQ(dir.error(), "");
    std::string directory = dir.path();
    while (directory.size() < c.path_length) {
      directory += "/" + std::string(40, 'd');
      mkdir(directory.c_str(), 0755);
    }
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(chown(directory.c_str(), c.listener, c.listener), 0);

    // The listener: binds through its open directory, says it is ready,
    // and then what the one caller sent.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t listener = fork();
    if (listener == 0) {
      if (c.listener != 0 &&
          (setresgid(c.listener, c.listener, c.listener) != 0 ||
           setresuid(c.listener, c.listener, c.listener) != 0))
        _exit(125);
      int base = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/s",
               base);
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
              0 ||
          listen(fd, 1) != 0)
        _exit(124);
      if (write(report[1], "ready\n", 6) != 6) _exit(123);
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) _exit(122);
      int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      p = {connection, POLLIN, 0};
      std::string got = "timeout\n";
      if (poll(&p, 1, 10000) == 1) {
        char bytes[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec io = {bytes, sizeof bytes};
        msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        got = "nothing\n";
        if (recvmsg(connection, &message, MSG_CMSG_CLOEXEC) > 0) {
          cmsghdr* cm = CMSG_FIRSTHDR(&message);
          int terminal = -1;
          if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS)
            std::memcpy(&terminal, CMSG_DATA(cm), sizeof terminal);
          got = terminal >= 0 && isatty(terminal) ? "terminal\n"
                                                  : "something else\n";
        }
      }
      if (write(report[1], got.data(), got.size()) < 0) _exit(121);
      _exit(0);
    }
    close(report[1]);
    char ready[7] = {};
    ASSERT_EQ(read(report[0], ready, 6), 6);

    int master;
    pid_t helper = forkpty(&master, nullptr, nullptr, nullptr);
    if (helper == 0) {
      execl(kWindowHelper.c_str(), kWindowHelper.c_str(), "key",
            (directory + "/s").c_str(), static_cast<char*>(nullptr));
      _exit(126);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int listener_status, helper_status;
    waitpid(listener, &listener_status, 0);
    waitpid(helper, &helper_status, 0);
    close(master);
    EXPECT_EQ(got, std::string(c.got) + "\n");
    EXPECT_TRUE(WIFEXITED(helper_status));
    EXPECT_EQ(WEXITSTATUS(helper_status) == 0, c.listener == 0)
        << helper_status;
  }
}

}  // namespace
