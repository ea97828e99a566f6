// Real starts through DosStartSession, with the probe reporting what it was
// handed and how it was started.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os2.h"

namespace {

const std::chrono::seconds kDeadline(10);

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
    } else if (text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i + 1];
      ++i;
    }
  }
  return out;
}

// What the probe wrote: its arguments, and every other line by key.
struct Record {
  std::vector<std::string> argv;
  std::map<std::string, std::string> fields;
};

// Waits for a file the child writes whole (renamed into place) to appear.
bool WaitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ReadRecord(const std::string& path, Record* record) {
  if (!WaitForFile(path)) return false;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value =
        space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "arg")
      record->argv.push_back(Unescape(value));
    else
      record->fields[key] = value;
  }
  return true;
}

APIRET Start(const char* program, const std::string& text, ULONG* session,
             PID* pid) {
  STARTDATA data = {};
  data.Length = sizeof data;
  data.Related = 1;
  data.FgBg = 1;
  data.PgmName = const_cast<char*>(program);
  data.PgmInputs = reinterpret_cast<PBYTE>(const_cast<char*>(text.c_str()));
  return DosStartSession(&data, session, pid);
}

// Ends a started program with whatever it started in turn: the launch makes
// it lead a process group of its own, and until it is reaped that group's
// number cannot pass to anyone else.
void KillAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Sets PATH for one scope and puts back what was there.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_)
      setenv("PATH", saved_.c_str(), 1);
    else
      unsetenv("PATH");
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

// What the C library's own exec reports for `program`, with nothing of the
// start around it: execvp for a name without a slash, execv otherwise.
// 0 when the exec succeeded (the program is waited for), -1 when the test
// could not find out.
int PlainExecErrno(const std::string& program) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (program.find('/') == std::string::npos)
      execvp(argv[0], argv);
    else
      execv(argv[0], argv);
    int error = errno;
    if (write(fds[1], &error, sizeof error) < 0) _exit(126);
    _exit(127);
  }
  close(fds[1]);
  int error = 0;
  ssize_t n;
  while ((n = read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n == 0)
    error = 0;  // the pipe closed on exec
  else if (n != sizeof error)
    error = -1;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return error;
}

// The test process's children: those that ended are reaped and shown with
// their wait status, those still running with their name; "" when it has
// none. The first start makes the test process a child subreaper, as it
// makes the supervisor one, so what a killed program had started comes to
// it too.
std::string ChildrenLeft() {
  std::string left;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;
    left += " " + std::to_string(pid) + " (ended, status " +
            std::to_string(status) + ")";
  }
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) +
                         "/children");
  for (long pid; children >> pid;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    left += " " + std::to_string(pid) + " (" + name + ", running)";
  }
  return left;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") +
                          "/keldrune-launch-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
  }

  // Nothing a test started outlives it: what its programs started comes to
  // this process and is reaped here, or a later test would take it for a
  // child its own start left.
  void TearDown() override {
    for (pid_t pid : started_) KillAndReap(pid);
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string left;
    while (!(left = ChildrenLeft()).empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(left, "") << "children of the test process outlived the test";
    if (!dir_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(dir_, error);
      EXPECT_FALSE(error) << error.message();
    }
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes a file of the test directory with the given mode.
  void WriteFile(const std::string& name, const std::string& content,
                 mode_t mode) {
    { std::ofstream(Path(name)) << content; }
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0) << name;
  }

  void MakeDirectory(const std::string& name, mode_t mode) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0700), 0) << name;
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0) << name;
  }

  // Starts a program and remembers its pid, so it is ended and reaped even
  // when the test fails.
  APIRET Launch(const char* program, const std::string& text,
                ULONG* session = nullptr, PID* pid = nullptr) {
    ULONG session_id = 0;
    PID process_id = 0;
    APIRET rc = Start(program, text, &session_id, &process_id);
    if (rc == NO_ERROR) started_.push_back(static_cast<pid_t>(process_id));
    if (session != nullptr) *session = session_id;
    if (pid != nullptr) *pid = process_id;
    return rc;
  }

  // Starts the probe recording into a fresh file and reads what it wrote.
  void LaunchProbe(const std::string& arguments, Record* record,
                   PID* pid = nullptr, ULONG* session = nullptr) {
    std::string file = Path("record");
    PID process_id = 0;
    ASSERT_EQ(Launch(PROBE_PATH, "record " + file + " " + arguments, session,
                     &process_id),
              NO_ERROR);
    ASSERT_TRUE(ReadRecord(file, record)) << "the probe wrote no record";
    if (pid != nullptr) *pid = process_id;
  }

  std::string dir_;
  std::vector<pid_t> started_;
};

struct ArgvCase {
  const char* text;
  std::vector<std::string> expected;  // after "record FILE"
};

// The argument text reaches the program split, never through a shell.
TEST_F(LaunchTest, HandsTheProgramTheSplitArguments) {
  const ArgvCase cases[] = {
      {"", {}},
      {"a \"b  c\" d", {"a", "b  c", "d"}},
      {"\"\" x \"\"", {"", "x", ""}},
      {"-a\"c: d:\" C:\\dir\\ \"q\\\"uote\"",
       {"-ac: d:", "C:\\dir\\", "q\"uote"}},
      // A shell would expand or redirect these.
      {"$HOME * >out `id` ;", {"$HOME", "*", ">out", "`id`", ";"}},
  };
  for (const ArgvCase& c : cases) {
    SCOPED_TRACE(c.text);
    Record record;
    ASSERT_NO_FATAL_FAILURE(LaunchProbe(c.text, &record));
    std::vector<std::string> expected = {PROBE_PATH, "record", Path("record")};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(record.argv, expected);
    KillAndReap(started_.back());
    started_.pop_back();
    unlink(Path("record").c_str());
  }
}

// A name without a slash is looked up on PATH and is argv[0] as given.
TEST_F(LaunchTest, FindsTheProgramOnPath) {
  std::string probe = PROBE_PATH;
  std::string probe_dir = probe.substr(0, probe.rfind('/'));
  std::string file = Path("record");
  APIRET rc;
  {
    ScopedPath path("/nonexistent:" + probe_dir);
    rc = Launch("probe", "record " + file + " x");
  }
  ASSERT_EQ(rc, NO_ERROR);
  Record record;
  ASSERT_TRUE(ReadRecord(file, &record));
  EXPECT_EQ(record.argv,
            (std::vector<std::string>{"probe", "record", file, "x"}));
}

// "" runs /bin/sh; "/c REST" hands REST to sh -c unsplit, so the shell's
// own quoting applies.
TEST_F(LaunchTest, CommandProcessorRunsSlashCTextAsOneCommand) {
  std::string file = Path("record");
  PID pid = 0;
  ASSERT_EQ(Launch("",
                   std::string("/c exec ") + PROBE_PATH + " record " + file +
                       " 'a  \"b' c",
                   nullptr, &pid),
            NO_ERROR);
  Record record;
  ASSERT_TRUE(ReadRecord(file, &record));
  EXPECT_EQ(record.argv, (std::vector<std::string>{PROBE_PATH, "record", file,
                                                   "a  \"b", "c"}));
  EXPECT_EQ(record.fields["pid"], std::to_string(pid));
}

TEST_F(LaunchTest, CommandProcessorAcceptsUpperCaseSlashC) {
  std::string file = Path("out");
  ASSERT_EQ(Launch("", "/C echo hello  world >" + file + ".partial && mv " +
                           file + ".partial " + file),
            NO_ERROR);
  ASSERT_TRUE(WaitForFile(file));
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "hello world\n");
}

// Without /c the text is split like any other and handed to sh as its
// arguments: here -c, a script, $0 and two positional parameters.
TEST_F(LaunchTest, CommandProcessorGetsOtherTextSplit) {
  std::string file = Path("record");
  std::string text = "-c \"exec \\\"$0\\\" record " + file + " \\\"$@\\\"\" " +
                     PROBE_PATH + " \"x  y\" \"\"";
  ASSERT_EQ(Launch("", text), NO_ERROR);
  Record record;
  ASSERT_TRUE(ReadRecord(file, &record));
  EXPECT_EQ(record.argv,
            (std::vector<std::string>{PROBE_PATH, "record", file, "x  y", ""}));
}

TEST_F(LaunchTest, StartsTheChildAsLeaderOfANewSession) {
  Record record;
  PID pid = 0;
  ULONG session = 0;
  ASSERT_NO_FATAL_FAILURE(LaunchProbe("", &record, &pid, &session));
  EXPECT_EQ(session, pid);
  EXPECT_EQ(record.fields["pid"], std::to_string(pid));
  EXPECT_EQ(record.fields["sid"], std::to_string(pid));
  EXPECT_EQ(record.fields["pgrp"], std::to_string(pid));
  EXPECT_NE(getsid(0), static_cast<pid_t>(pid));
}

// Standard input is /dev/null whatever the supervisor's is; here a pipe.
TEST_F(LaunchTest, ChildReadsNothingFromTheSupervisorsInput) {
  int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(dup2(pipe_fds[0], STDIN_FILENO), STDIN_FILENO);
  Record record;
  LaunchProbe("", &record);
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(record.fields["stdin"], "/dev/null");
}

// The child drops the supervisor's controlling terminal. The test process
// may have none, so a forked helper takes a pseudo-terminal as its own and
// starts the probe from there.
TEST_F(LaunchTest, ChildHasNoControllingTerminal) {
  std::string file = Path("record");
  std::string text = "record " + file;
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    int master, slave;
    if (setsid() < 0 ||
        openpty(&master, &slave, nullptr, nullptr, nullptr) < 0 ||
        ioctl(slave, TIOCSCTTY, 0) < 0)
      _exit(10);
    int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (tty < 0) _exit(11);
    ULONG session;
    PID pid;
    if (Start(PROBE_PATH, text, &session, &pid) != NO_ERROR) _exit(12);
    int status = WaitForFile(file) ? 0 : 13;
    KillAndReap(static_cast<pid_t>(pid));
    _exit(status);
  }
  int status = 0;
  while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0)
      << "the helper failed at step " << WEXITSTATUS(status);
  Record record;
  ASSERT_TRUE(ReadRecord(file, &record));
  EXPECT_EQ(record.fields["tty"], "none");
  EXPECT_EQ(record.fields["sid"], record.fields["pid"]);
}

// Ignored signals and the signal mask survive exec; the child must start
// clean of the supervisor's.
TEST_F(LaunchTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe, old_ttin;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGTTIN, &ignore, &old_ttin);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &old_mask);

  Record record;
  LaunchProbe("", &record);

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTTIN, &old_ttin, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(record.fields["sigign"], "0000000000000000");
  EXPECT_EQ(record.fields["sigblk"], "0000000000000000");
}

// Only standard input, output and error reach the child, even from a
// descriptor that was opened without close-on-exec.
TEST_F(LaunchTest, ChildInheritsOnlyTheStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 3);
  int high = fcntl(leaked, F_DUPFD, 200);  // above any small loop
  Record record;
  LaunchProbe("", &record);
  if (high >= 0) close(high);
  close(leaked);
  EXPECT_EQ(record.fields["fds"], "0,1,2");
}

// A text file without #! runs as a shell script, as execvp runs it.
TEST_F(LaunchTest, ScriptWithoutInterpreterLineRunsInTheShell) {
  std::string script = Path("script");
  std::string out = Path("out");
  {
    std::ofstream(script) << "echo \"$0|$1|$2\" >" << out << ".partial && mv "
                          << out << ".partial " << out << "\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(Launch(script.c_str(), "\"a b\" c"), NO_ERROR);
  ASSERT_TRUE(WaitForFile(out));
  std::ifstream in(out);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), script + "|a b|c\n");
}

struct FailureCase {
  const char* what;
  std::string program;
  APIRET expected;
};

// A start that fails reports the errno of the exec, the one a plain execv
// (or execvp for a bare name) gives for the same name, and leaves no child.
TEST_F(LaunchTest, FailedStartReportsTheErrorAndLeavesNoChild) {
  ASSERT_NO_FATAL_FAILURE(
      WriteFile("not-executable", "#!/bin/sh\nexit 0\n", 0644));
  // A DOS program: runnable bits, but no format the kernel knows, and a NUL
  // in its first line, so it is not taken for a shell script.
  ASSERT_NO_FATAL_FAILURE(
      WriteFile("game.exe", std::string("MZ\x90\0\x03\0\0\0", 8), 0755));
  ASSERT_NO_FATAL_FAILURE(WriteFile("afile", "text\n", 0755));
  ASSERT_NO_FATAL_FAILURE(
      WriteFile("bad-interpreter", "#!/nonexistent\n", 0755));
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("bin", 0755));
  ScopedPath path(Path("bin"));  // searchable, and without the program
  const FailureCase cases[] = {
      {"a name not on PATH", "keldrune-no-such-program", ENOENT},
      {"a missing path", Path("missing"), ENOENT},
      {"a directory", dir_, EACCES},
      {"a file without execute permission", Path("not-executable"), EACCES},
      {"a file of the wrong format", Path("game.exe"), ENOEXEC},
      // Not "not found": the path stops at a file.
      {"a path through a regular file", Path("afile/prog"), ENOTDIR},
      {"a symbolic link to itself", Path("loop"), ELOOP},
      // The kernel's answer for the missing interpreter, not the shell's.
      {"an interpreter that is not there", Path("bad-interpreter"), ENOENT},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG session = 0;
    PID pid = 0;
    EXPECT_EQ(Launch(c.program.c_str(), "a b", &session, &pid), c.expected);
    EXPECT_EQ(ChildrenLeft(), "");
    EXPECT_EQ(PlainExecErrno(c.program), static_cast<int>(c.expected))
        << "the plain exec disagrees";
  }
}

struct SearchCase {
  const char* what;
  std::string path;
  APIRET expected;  // NO_ERROR: the runnable file was started
};

// A bare name is searched on PATH as execvp searches it: a missing place or
// one that is not a directory is passed over, a denial is remembered and
// reported only when nothing runnable follows, any other error ends the
// search. Each row is checked against execvp itself.
TEST_F(LaunchTest, PathSearchFollowsExecvp) {
  const char kName[] = "keldrune-test-prog";
  const std::string name = kName;
  const std::string script = "#!/bin/sh\nexit 0\n";
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("denied", 0755));
  ASSERT_NO_FATAL_FAILURE(WriteFile("denied/" + name, script, 0644));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("dirs", 0755));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("dirs/" + name, 0755));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("runs", 0755));
  ASSERT_NO_FATAL_FAILURE(WriteFile("runs/" + name, script, 0755));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("looping", 0755));
  ASSERT_EQ(symlink(name.c_str(), Path("looping/" + name).c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("empty", 0755));
  ASSERT_NO_FATAL_FAILURE(WriteFile("afile", "text\n", 0755));
  auto entries = [this](const char* a, const char* b) {
    return Path(a) + ":" + Path(b);
  };
  const SearchCase cases[] = {
      {"a file without execute permission, nothing runnable",
       entries("denied", "empty"), EACCES},
      {"a file without execute permission, then a runnable one",
       entries("denied", "runs"), NO_ERROR},
      {"a directory of that name, then a runnable file",
       entries("dirs", "runs"), NO_ERROR},
      {"an entry that is a regular file, then a runnable one",
       entries("afile", "runs"), NO_ERROR},
      {"an entry that is a regular file, nothing runnable",
       entries("afile", "empty"), ENOENT},
      {"a symbolic link loop before a runnable file",
       entries("looping", "runs"), ELOOP},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedPath path(c.path);
    PID pid = 0;
    APIRET rc = Launch(kName, "", nullptr, &pid);
    EXPECT_EQ(rc, c.expected);
    if (rc == NO_ERROR) {
      KillAndReap(static_cast<pid_t>(pid));
      started_.pop_back();
    }
    EXPECT_EQ(ChildrenLeft(), "");
    EXPECT_EQ(PlainExecErrno(name), static_cast<int>(c.expected))
        << "execvp disagrees";
  }
}

// A PATH directory the user may not search may hold the program, so a
// denial there is reported when nothing runnable is found elsewhere, as
// execvp reports it. Root may search every directory: a forked helper
// drops to nobody first.
TEST_F(LaunchTest, UnsearchablePathDirectoryCountsAsADenial) {
  const char kName[] = "keldrune-test-prog";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // nobody must get inside
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("locked", 0));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("empty", 0755));
  ASSERT_NO_FATAL_FAILURE(MakeDirectory("runs", 0755));
  ASSERT_NO_FATAL_FAILURE(
      WriteFile(std::string("runs/") + kName, "#!/bin/sh\nexit 0\n", 0755));
  const SearchCase cases[] = {
      {"nothing runnable elsewhere", Path("locked") + ":" + Path("empty"),
       EACCES},
      {"a runnable file later", Path("locked") + ":" + Path("runs"), NO_ERROR},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
           setresuid(65534, 65534, 65534) != 0))
        _exit(10);
      if (access(Path("runs").c_str(), X_OK) != 0) _exit(11);
      setenv("PATH", c.path.c_str(), 1);
      int results[2];
      ULONG session = 0;
      PID pid = 0;
      results[0] = static_cast<int>(Start(kName, "", &session, &pid));
      if (results[0] == 0) KillAndReap(static_cast<pid_t>(pid));
      results[1] = PlainExecErrno(kName);
      if (write(fds[1], results, sizeof results) != sizeof results) _exit(12);
      _exit(0);
    }
    close(fds[1]);
    int results[2] = {-1, -1};
    ssize_t n;
    while ((n = read(fds[0], results, sizeof results)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 11)
      GTEST_SKIP() << "needs a temporary directory (TMPDIR) that uid 65534 "
                      "can reach";
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << "the helper failed at step " << WEXITSTATUS(status);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof results));
    EXPECT_EQ(results[0], static_cast<int>(c.expected));
    EXPECT_EQ(results[1], static_cast<int>(c.expected)) << "execvp disagrees";
  }
  // Let the clean-up read the directory again.
  EXPECT_EQ(chmod(Path("locked").c_str(), 0700), 0);
}

TEST_F(LaunchTest, NullProgramNameIsInvalidAndNullInputsAreEmpty) {
  ULONG session = 0;
  PID pid = 0;
  STARTDATA data = {};
  data.PgmName = nullptr;
  EXPECT_EQ(DosStartSession(&data, &session, &pid),
            static_cast<APIRET>(EINVAL));
  EXPECT_EQ(ChildrenLeft(), "");

  // With no inputs the probe is started with no arguments at all, which it
  // answers with its usage status.
  data.PgmName = const_cast<char*>(PROBE_PATH);
  data.PgmInputs = nullptr;
  ASSERT_EQ(DosStartSession(&data, &session, &pid), NO_ERROR);
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 64);
}

}  // namespace
