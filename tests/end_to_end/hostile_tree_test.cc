// Trees that try to slip out of their end: a process that moves itself out
// of keldrune's cgroup is asked with the others, given the grace and
// ended; a setuid-root program that takes every id, which an ordinary
// user's keldrune may not signal (a limit of the kernel's), is said to be
// left at the end itself, not after retries that cannot end it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"

namespace {

const char kNotEnded[] =
    "keldrune: could not end every process of the program's tree\n";

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo; ""
// where it is not.
std::string CgroupMount() {
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
      continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point)
      return mount_point;
  }
  return "";
}

// A process of the tree moves itself into the root cgroup, out of the one
// keldrune made for the tree, and notes each ask it takes and runs on; the
// rest of the tree ends as soon as it is asked. The grace waits for the
// process that left, as for any other, and the kill ends it.
TEST(HostileTree, AProcessThatLeavesTheCgroupIsAskedAndEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to leave a cgroup";
  const std::string mount = CgroupMount();
  if (mount.empty() || access((mount + "/cgroup.procs").c_str(), W_OK) != 0)
    GTEST_SKIP() << "needs a cgroup v2 hierarchy whose root root may join";
  RunDirectory dir;
  ASSERT_EQ(dir.error(), "");
  WriteFile(dir / "escaper", "echo $$ >" + Quote(mount + "/cgroup.procs") +
                                 " || exit 1\n" + "trap 'echo asked >>" +
                                 Quote(dir / "asked") +
                                 "' HUP TERM\n"
                                 "echo $$ >>" +
                                 Quote(dir / "p") +
                                 "\n"
                                 "while :; do sleep 0.1; done\n");
  WriteFile(dir / "script",
            "trap 'exit 0' TERM\n"
            "cat /proc/$$/cgroup >" +
                Quote(dir / "group") + "\nsh " + Quote(dir / "escaper") +
                " &\n"
                "wait\n");
  const int grace_s = 3;
  int64_t start = NowMs();
  ProgramRun run(
      Mode::kPipe,
      WithErrors({"/usr/bin/env", "KELDRUNE_GRACE=" + std::to_string(grace_s),
                  kProgram, "/bin/sh", "-s3", "-a" + (dir / "script")}));
  Followed escaper;
  ASSERT_EQ(escaper.FromFile(dir / "p", 1), "") << run.output();
  if (ReadFile(dir / "group").find("/keldrune.") == std::string::npos)
    GTEST_SKIP() << "needs the tree in a cgroup of keldrune's, which it "
                    "could not make here";
  int status = run.Wait(60000);
  int64_t took = NowMs() - start;
  ASSERT_TRUE(WIFEXITED(status)) << status << ": " << run.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir / "asked"), "asked\n");
  // Three slices of 959 ms, then the whole grace: the process that left
  // was still saving, as far as keldrune could tell.
  EXPECT_GE(took, 3 * 959 + grace_s * 1000);
  EXPECT_TRUE(escaper.AllEndWithin(0)) << "it outlived keldrune";
  EXPECT_EQ(run.output().find(kNotEnded), std::string::npos) << run.output();
}

// A directory for a setuid-root copy of the tests' program that takes every
// id, on a file system that honours the set-id bits; removed at the end.
class SetuidCopy {
 public:
  SetuidCopy() {
    for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"}) {
      struct statvfs filesystem;
      if (statvfs(base, &filesystem) != 0 ||
          (filesystem.f_flag & (ST_NOEXEC | ST_NOSUID)) != 0)
        continue;
      std::string pattern = std::string(base) + "/keldrune-setuid-XXXXXX";
      if (mkdtemp(&pattern[0]) == nullptr) continue;
      directory_ = pattern;
      break;
    }
    if (directory_.empty()) {
      error_ = "needs a temporary file system that honours setuid programs";
      return;
    }
    std::error_code error;
    std::filesystem::permissions(directory_, std::filesystem::perms(0755),
                                 error);
    if (!error)
      std::filesystem::copy_file(TAKE_IDS_PATH, path(),
                                 std::filesystem::copy_options::none, error);
    if (error || chown(path().c_str(), 0, 0) != 0 ||
        chmod(path().c_str(), 04755) != 0)
      error_ = "cannot make " + path() + " setuid-root";
  }
  ~SetuidCopy() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  SetuidCopy(const SetuidCopy&) = delete;
  SetuidCopy& operator=(const SetuidCopy&) = delete;

  std::string path() const { return directory_ + "/take_ids"; }
  const std::string& error() const { return error_; }

 private:
  std::string directory_;
  std::string error_;
};

// True once process `pid` runs with every user id root's.
bool AwaitRoot(pid_t pid) {
  for (int64_t deadline = NowMs() + kTreeStartMs; NowMs() < deadline;
       usleep(20000)) {
    std::istringstream status(
        ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line == "Uid:\t0\t0\t0\t0") return true;
  }
  return false;
}

// As an ordinary user (on the walk), a tree that runs a setuid-root program
// which takes every id cannot be ended: keldrune may not signal it. What it
// can end it ends at the deadline, and then it says so and exits at once.
// The retries it used to make could not end it either, and took six
// seconds at the least.
TEST(HostileTree, WhatMayNotBeSignalledIsSaidAtOnce) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to make a setuid-root program";
  if (!Runnable("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  SetuidCopy take_ids;
  if (!take_ids.error().empty()) GTEST_SKIP() << take_ids.error();
  ASSERT_EQ(CopiesForOtherUsers().error(), "");
  RunDirectory dir(kNobody);
  ASSERT_EQ(dir.error(), "");
  // A script, as keldrune takes at most 127 characters of argument text.
  WriteFile(dir / "script", Quote(take_ids.path()) + " 120 & echo $! >" +
                                Quote(dir / "p") + "\nsleep 99 & echo $! >>" +
                                Quote(dir / "p") + "\nwait\n");
  const std::string nobody = std::to_string(kNobody);
  ProgramRun run(
      Mode::kPipe,
      WithErrors({"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody,
                  "--clear-groups", "/usr/bin/env", "KELDRUNE_GRACE=1",
                  CopiesForOtherUsers()(kProgram), "/bin/sh", "-s3",
                  "-a" + (dir / "script")}));
  std::vector<pid_t> pids = ReadPids(dir / "p", 2, kTreeStartMs);
  ASSERT_EQ(pids.size(), 2u) << run.output();
  Followed root_part, rest;
  ASSERT_EQ(root_part.Add(pids[0]), "");
  ASSERT_EQ(rest.Add(pids[1]), "");
  if (!AwaitRoot(pids[0]))
    GTEST_SKIP() << "needs the set-user-id bit honoured for "
                 << take_ids.path();
  // The deadline: the kill has ended what it could.
  ASSERT_TRUE(rest.AllEndWithin(60000)) << run.output();
  int status = run.Wait(4000);
  ASSERT_NE(status, -1) << "still trying to end what it may not signal";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(run.output().find(kNotEnded), std::string::npos) << run.output();
  EXPECT_FALSE(root_part.AnyEnded()) << "it could be ended after all";
}

}  // namespace
