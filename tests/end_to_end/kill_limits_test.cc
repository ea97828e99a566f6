// The kill where what it needs is short: a supervisor with only five or six
// descriptors, and one that sees no /proc. It ends what it can reach, and
// when a process of the tree is left it says so in one line on standard
// error; the exit status stays 0 either way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"
#include "end_to_end/without_proc.h"
#include "row_name.h"

namespace {

const char kNotEnded[] =
    "keldrune: could not end every process of the program's tree\n";

// The children of `pid`, from the kernel's list of each of its threads'
// children; none once it has gone.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* directory = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream list(tasks + "/" + entry->d_name + "/children");
      for (pid_t child; list >> child;) children.push_back(child);
    }
    closedir(directory);
  }
  return children;
}

// Every process below `root`, from the parents in /proc/<pid>/stat.
std::vector<pid_t> DescendantsByScan(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    char state;
    pid_t ppid;
    if (fields >> state >> ppid) children[ppid].push_back(pid);
  }
  closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    pid_t parent = next.back();
    next.pop_back();
    for (pid_t kid : children[parent]) {
      found.push_back(kid);
      next.push_back(kid);
    }
  }
  return found;
}

// Every process below `root`. The kernel's lists of children
// (/proc/PID/task/TID/children) give the tree alone; a scan of all of
// /proc, where there are no such lists, is slow on a busy machine.
std::vector<pid_t> Descendants(pid_t root) {
  static const bool lists = access("/proc/thread-self/children", R_OK) == 0;
  if (!lists) return DescendantsByScan(root);
  std::vector<pid_t> found;
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    pid_t parent = next.back();
    next.pop_back();
    for (pid_t kid : ChildrenOf(parent)) {
      found.push_back(kid);
      next.push_back(kid);
    }
  }
  return found;
}

struct LimitCase {
  const char* name;
  // On the walk: as uid 65534 when the tests run as root, who gets the
  // cgroup where it has /proc; as the tester otherwise.
  bool walk;
  int descriptors;  // RLIMIT_NOFILE, or 0 for the usual
  bool without_proc;
  // Without /proc only the child's own group can be reached: the member
  // that left it for a session of its own stays, and that must be said.
  bool all_end;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.name << " (" << (c.walk ? "on the walk" : "as root") << ", "
       << (c.descriptors > 0 ? std::to_string(c.descriptors) : "usual")
       << " descriptors, " << (c.without_proc ? "without" : "with")
       << " /proc, " << (c.all_end ? "every process ends" : "one is left")
       << ")";
}

const LimitCase kCases[] = {
    {"FiveDescriptors", true, 5, false, true},
    {"SixDescriptors", true, 6, false, true},
    {"NoProcAsNobody", true, 0, true, false},
    {"NoProcAsRoot", false, 0, true, false},
};

class KillLimits : public testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override {
    const LimitCase& c = GetParam();
    if (!CanBecomeOtherUsers() && c.without_proc)
      GTEST_SKIP() << "needs root, to unmount /proc in a mount namespace";
    if (!CanBecomeOtherUsers() && !c.walk)
      GTEST_SKIP() << "needs root, to take a cgroup";
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit"})
      if (!Runnable(tool)) GTEST_SKIP() << "needs " << tool;
    if (c.without_proc) {
      std::string failure = WithoutProcFailure();
      if (!failure.empty()) GTEST_SKIP() << failure;
    }
    program_ = kProgram;
    if (c.walk && CanBecomeOtherUsers()) {
      copies_.reset(new ProgramCopies({kProgram}));
      ASSERT_EQ(copies_->error(), "");
      program_ = (*copies_)(kProgram);
    }
  }
  std::unique_ptr<ProgramCopies> copies_;
  std::string program_;
  Followed tree_;
};

TEST_P(KillLimits, EndsTheTreeOrSaysSo) {
  const LimitCase& c = GetParam();
  // Standard error joins standard output, where the test reads it, and no
  // descriptor the test runner left open takes one of the few allowed.
  std::vector<std::string> args = {
      "/bin/sh", "-c",
      "exec 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; exec \"$@\"", "sh"};
  if (c.without_proc)
    args.insert(args.end(), kWithoutProc.begin(), kWithoutProc.end());
  if (c.walk && CanBecomeOtherUsers())
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534",
                             "--regid=65534", "--clear-groups"});
  if (c.descriptors > 0)
    args.insert(args.end(),
                {"/usr/bin/prlimit",
                 "--nofile=" + std::to_string(c.descriptors), "--"});
  args.insert(args.end(),
              {program_, "", "-s3", "-a/c setsid sleep 99 & sleep 99 & wait"});
  ProgramRun run(Mode::kPipe, args);
  // Found from outside: with five descriptors the shell cannot redirect.
  std::vector<pid_t> tree;
  for (int64_t deadline = NowMs() + 10000;
       tree.size() < 3 && NowMs() < deadline; usleep(20000))
    tree = Descendants(run.pid());
  if (tree.size() != 3u) {
    int status = run.Wait(10000);
    FAIL() << "keldrune's tree has " << tree.size()
           << " processes, not 3; it ended with wait status " << status
           << " and said: " << run.output();
  }
  for (pid_t pid : tree) ASSERT_EQ(tree_.Add(pid), "");

  int status = run.Wait(30000);
  ASSERT_TRUE(WIFEXITED(status))
      << "wait status " << status << "; it said: " << run.output();
  // A sanitized build's leak check needs /proc at exit and fails without
  // it; that status is the checker's, not the program's.
  if (run.output().find("LeakSanitizer has encountered a fatal error") ==
      std::string::npos) {
    EXPECT_EQ(0, WEXITSTATUS(status)) << run.output();
  }
  bool all_ended = tree_.AllEndWithin(2000);
  bool said = run.output().find(kNotEnded) != std::string::npos;
  // Never silent with a process of the tree alive, never wrong when none is.
  EXPECT_EQ(!all_ended, said) << run.output();
  EXPECT_EQ(c.all_end, all_ended);
}

INSTANTIATE_TEST_SUITE_P(Short, KillLimits, testing::ValuesIn(kCases),
                         RowName());

}  // namespace
