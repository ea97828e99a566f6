/*
 * Boots a system image under systemd-nspawn in a cgroup made for it, runs commands inside, and
 * inspects its processes and cgroups from this machine. Boot makes the cgroup and the run
 * directory, starts nspawn, finds the system's init and polls until systemd reports it running.
 * Start enters that init's cgroup and namespaces, so it needs what Boot found; Wait collects the
 * exit status and the output, which passes through files in the run directory. The queries read
 * this machine's /proc and cgroup mount, so they take this machine's pids. PowerOff, which the
 * destructor also runs, undoes whatever part of Boot was done.
 */
#include "booted/booted_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/tree/cgroup_paths.h"

namespace {

// Monotonic, so a deadline computed from it does not move when the wall clock is set.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// An interrupted nanosleep writes the time left into `pause`, so the loop resumes the rest instead
// of starting over. 1500 ms becomes 1 s and 500000000 ns.
void SleepMs(int ms) {
  timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Reads to the end of the stream rather than by file size, since /proc files report a size of
// zero. A file that cannot be opened gives an empty string, which the callers take as nothing
// found.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file must exist already, as a cgroup's control files do: nothing is created or truncated.
// The text goes out in a single write, and a short write counts as failure.
bool WriteText(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text, std::strlen(text)) ==
                 static_cast<ssize_t>(std::strlen(text));
  close(fd);
  return written;
}

// readlink adds no terminator, so the count it returns sets the length. Empty on failure, as when
// the process has gone. Two processes share a pid namespace when their ns/pid links read the same.
std::string LinkOf(const std::string& path) {
  char target[256];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// Trailing newlines are dropped first, so "a\nb\n\n" gives "b". For text of newlines alone,
// find_last_not_of returns npos, npos + 1 wraps to 0, and the result is empty.
std::string LastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  std::size_t start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Waits for our child `pid` until `deadline`; -1 when it is still running.
int ReapBy(pid_t pid, int64_t deadline) {
  for (;;) {
    int status;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    // Zero from waitpid means the child still runs. An error other than EINTR, such as having no
    // such child, ends the wait at once.
    if (reaped < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a deadline already past still gets one try.
    if (NowMs() >= deadline) return -1;
    SleepMs(10);
  }
}

// Forks a child that runs `argv`, its output and errors into the files
// named (nothing where empty), after `setup` (which runs in the child).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out,
            const std::string& err,
            const std::function<void()>& setup = nullptr) {
  // execvp wants writable, null-terminated pointers. They are built before the fork, and `copy`
  // must not change afterwards, or they would dangle.
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers;
  for (std::string& a : copy) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Makes the child the leader of a new process group with its own pid as number, which lets Wait
  // kill the command together with its descendants in that group.
  setsid();
  // Opened close-on-exec: only the standard streams reach the command.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, 0);
  auto redirect = [null](const std::string& path, int fd) {
    int file = path.empty()
                   ? null
                   : open(path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file >= 0 ? file : null, fd);
  };
  redirect(out, 1);
  redirect(err, 2);
  // Runs with the streams already redirected and right before the exec, so a setup that calls
  // _exit keeps the command from running at all.
  if (setup) setup();
  execvp(pointers[0], pointers.data());
  // 127 is the shell's status for a command that could not be found. _exit skips the exit handlers
  // and stdio buffers copied from the parent, which would otherwise run or be flushed twice.
  _exit(127);
}

// This process's cgroup2 mount and own group's directory on it.
bool OwnCgroupDirectory(std::string* mount_root, std::string* own_dir) {
  std::string own, root_dir;
  if (!cgroup_paths::OwnPath(ReadText("/proc/self/cgroup"), &own) ||
      !cgroup_paths::Directory(ReadText("/proc/self/mountinfo"), "/",
                               &root_dir) ||
      !cgroup_paths::Directory(ReadText("/proc/self/mountinfo"), own, own_dir))
    return false;
  *mount_root = root_dir;
  return true;
}

// Removes a cgroup and the groups inside it, deepest first.
void RemoveCgroupTree(const std::string& dir) {
  // The listing is closed before the recursion, so depth does not pile up open descriptors. The
  // control files need no unlinking: rmdir takes them along once a group has no processes and no
  // inner groups.
  if (DIR* listing = opendir(dir.c_str())) {
    std::vector<std::string> inner;
    while (const dirent* entry = readdir(listing))
      if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
        inner.push_back(dir + "/" + entry->d_name);
    closedir(listing);
    for (const std::string& group : inner) RemoveCgroupTree(group);
  }
  rmdir(dir.c_str());
}

// Removes the cgroups that the boots of test processes now gone left in
// `dir`: one killed outright powers its system off (nspawn's parent-death
// signal) but cannot remove the group. A group still in use stays.
void SweepStaleGroups(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // 14 is the length of the prefix; the owner's pid follows it, and atoi stops at the next
    // hyphen: "keldrune-test-4321-2" gives 4321.
    if (name.compare(0, 14, "keldrune-test-") != 0) continue;
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + 14));
    // Signal 0 only tests for existence. ESRCH alone proves the owner gone; EPERM, for one, means
    // that it lives under another user.
    if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
    if (ReadText(dir + "/" + name + "/cgroup.events").find("populated 0") !=
        std::string::npos)
      stale.push_back(dir + "/" + name);
  }
  closedir(listing);
  // Removed only after the listing is closed, so the directory does not change while it is being
  // read.
  for (const std::string& group : stale) RemoveCgroupTree(group);
}

std::string g_mount_root;  // this machine's cgroup2 mount

}  // namespace

bool Ran::ok() const {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three outcomes: the image's path; an empty string with the reason in *skip; or an empty string
// with the failure in *error.
std::string BootedSystem::Image(std::string* skip, std::string* error) {
  skip->clear();
  error->clear();
  char err_path[] = "/tmp/keldrune-make-image-XXXXXX";
  int err_fd = mkstemp(err_path);
  if (err_fd < 0) {
    *error = "no temporary file for make-image's errors";
    return "";
  }
  // mkstemp serves only to reserve a unique name; Spawn opens the file again by its path.
  close(err_fd);
  char out_path[] = "/tmp/keldrune-make-image-XXXXXX";
  int out_fd = mkstemp(out_path);
  close(out_fd);
  pid_t pid = Spawn({MAKE_IMAGE_PATH, IMAGE_DIR}, out_path, err_path);
  int status = pid > 0 ? ReapBy(pid, NowMs() + 30 * 60 * 1000) : -1;
  std::string out = ReadText(out_path), err = ReadText(err_path);
  unlink(out_path);
  unlink(err_path);
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return LastLine(out);
  // 77 is the customary exit status of a skipped test; the last line on standard error is then the
  // reason.
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    *skip = LastLine(err);
    return "";
  }
  *error = "make-image failed: " + LastLine(err);
  return "";
}

// Boot binds BUILD_DIR read-only at /opt/build. With BUILD_DIR "/b", "/b/bin/x" becomes
// "/opt/build/bin/x"; a path outside it comes back unchanged.
std::string BootedSystem::Inside(const std::string& build_path) {
  const std::string build = BUILD_DIR;
  if (build_path.compare(0, build.size(), build) != 0) return build_path;
  return "/opt/build" + build_path.substr(build.size());
}

BootedSystem::~BootedSystem() { PowerOff(); }

// Returns an empty string both for a booted system and for a skip, so the caller must look at
// *skip to tell them apart. Other failures return their text.
std::string BootedSystem::BootImage(std::string* skip) {
  std::string error, why;
  std::string image = Image(skip, &error);
  if (image.empty()) return error;
  if (Boot(image, &why)) return "";
  if (cannot_boot()) {
    *skip = why;
    return "";
  }
  return why;
}

// On failure, what was made so far stays in the members for PowerOff to remove. cannot_boot_ is
// set where the machine cannot host a system, which BootImage turns into a skip; a timeout or a
// degraded boot leaves it alone and counts as a failure.
bool BootedSystem::Boot(const std::string& image, std::string* why) {
  static int boots = 0;
  // The pid lets a later SweepStaleGroups tell whether the owner is gone; the counter keeps
  // several boots of one process apart.
  name_ = "keldrune-test-" + std::to_string(getpid()) + "-" +
          std::to_string(++boots);
  std::string own_dir;
  if (!OwnCgroupDirectory(&g_mount_root, &own_dir)) {
    *why = "needs a cgroup v2 mount, for the system's cgroup";
    cannot_boot_ = true;
    return false;
  }
  SweepStaleGroups(own_dir);
  cgroup_dir_ = own_dir + (own_dir.back() == '/' ? "" : "/") + name_;
  if (mkdir(cgroup_dir_.c_str(), 0755) != 0) {
    *why = "cannot make " + cgroup_dir_ + ": " + std::strerror(errno);
    cannot_boot_ = true;
    // Cleared because this group was not made here: PowerOff would otherwise kill and remove
    // whatever stands at that path.
    cgroup_dir_.clear();
    return false;
  }
  char run_dir[] = "/tmp/keldrune-booted-XXXXXX";
  if (mkdtemp(run_dir) == nullptr) {
    *why = "no run directory";
    return false;
  }
  run_dir_ = run_dir;
  const std::string procs = cgroup_dir_ + "/cgroup.procs";
  nspawn_ = Spawn(
      {"systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
       "--private-network", "--console=read-only", "--volatile=overlay",
       "--kill-signal=SIGRTMIN+4", "--directory=" + image, "--machine=" + name_,
       std::string("--bind-ro=") + BUILD_DIR + ":/opt/build", "--boot"},
      run_dir_ + "/nspawn.log", run_dir_ + "/nspawn.log", [&procs] {
        // nspawn keeps the cgroup it is started in, and the system's
        // manager makes its tree inside: ours, never this machine's.
        int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        // Writing "0" to cgroup.procs moves the writing process itself. If that fails, the exit
        // keeps nspawn from booting a system in the test's own cgroup.
        if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
        close(fd);
        setenv("SYSTEMD_NSPAWN_UNIFIED_HIERARCHY", "1", 1);
        // A test killed outright (a runner's timeout) still powers
        // the system off: nspawn passes SIGTERM on as --kill-signal.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
      });
  if (nspawn_ < 0) {
    *why = "cannot start systemd-nspawn";
    return false;
  }
  // The system's init: nspawn's child in a pid namespace of its own.
  const std::string own_ns = LinkOf("/proc/self/ns/pid");
  for (int64_t deadline = NowMs() + 120000; leader_ < 0;) {
    std::istringstream children(ReadText("/proc/" + std::to_string(nspawn_) +
                                         "/task/" + std::to_string(nspawn_) +
                                         "/children"));
    pid_t child;
    while (children >> child) {
      std::string ns = LinkOf("/proc/" + std::to_string(child) + "/ns/pid");
      // A child still in this process's pid namespace is not the init, and an empty link means the
      // child has already gone.
      if (!ns.empty() && ns != own_ns) {
        leader_ = child;
        pid_ns_ = ns;
      }
    }
    if (leader_ > 0) {
      // The pidfd stays tied to this very process, even after its number is reused. When the call
      // fails it is -1, and PowerOff then sends the init no signals.
      leader_pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, leader_, 0));
      break;
    }
    if (waitpid(nspawn_, nullptr, WNOHANG) == nspawn_) {
      // This waitpid has reaped nspawn, so its number may be reused; -1 keeps PowerOff from
      // signalling or waiting for it.
      nspawn_ = -1;
      cannot_boot_ = true;
      *why = "systemd-nspawn cannot boot a system here: " +
             LastLine(ReadText(run_dir_ + "/nspawn.log"));
      return false;
    }
    if (NowMs() >= deadline) {
      *why = "systemd-nspawn started no system within 120 s";
      return false;
    }
    SleepMs(20);
  }
  struct stat payload;
  payload_ = cgroup_dir_ + "/payload";
  // When there is no payload group below the one made for the system, the latter serves as the
  // system's root.
  if (stat(payload_.c_str(), &payload) != 0) payload_ = cgroup_dir_;
  // Booted when the manager says so; a boot that ends degraded tells why.
  for (int64_t deadline = NowMs() + 300000;;) {
    // Early in the boot the command may fail or name another state; both simply lead to another
    // try, each limited to 20 s.
    Ran state = Run("", "systemctl is-system-running", 20000);
    std::string said = LastLine(state.out);
    if (said == "running") return true;
    if (said == "degraded") {
      *why = "the system booted degraded: " +
             Run("", "systemctl --failed --no-legend --plain").out;
      return false;
    }
    if (NowMs() >= deadline) {
      *why = "the system was not running within 300 s (it says '" + said +
             "'): " + LastLine(ReadText(run_dir_ + "/nspawn.log"));
      return false;
    }
    SleepMs(100);
  }
}

void BootedSystem::PowerOff() {
  if (nspawn_ > 0) {
    // SIGRTMIN+4 asks systemd to power off. Whether nspawn saw it through
    // or not, the init is killed then, through its pidfd, so never a
    // process that took its number: a pid namespace ends with its init.
    if (leader_pidfd_ >= 0)
      syscall(SYS_pidfd_send_signal, leader_pidfd_, SIGRTMIN + 4, nullptr, 0);
    int status = ReapBy(nspawn_, NowMs() + 60000);
    if (leader_pidfd_ >= 0)
      syscall(SYS_pidfd_send_signal, leader_pidfd_, SIGKILL, nullptr, 0);
    // With its init killed, nspawn should end by itself; nspawn is killed only when that takes
    // more than another 30 s.
    if (status < 0) status = ReapBy(nspawn_, NowMs() + 30000);
    if (status < 0) {
      kill(nspawn_, SIGKILL);
      ReapBy(nspawn_, NowMs() + 30000);
    }
    nspawn_ = -1;
    leader_ = -1;
  }
  if (leader_pidfd_ >= 0) close(leader_pidfd_);
  leader_pidfd_ = -1;
  if (!cgroup_dir_.empty()) {
    // Whatever is still in the cgroup made for the system is the system's.
    WriteText(cgroup_dir_ + "/cgroup.kill", "1");
    // The kernel lets a group go once its last process has been reaped.
    for (int64_t deadline = NowMs() + 30000; NowMs() < deadline;) {
      std::string events = ReadText(cgroup_dir_ + "/cgroup.events");
      if (events.find("populated 0") != std::string::npos) break;
      SleepMs(20);
    }
    RemoveCgroupTree(cgroup_dir_);
    cgroup_dir_.clear();
  }
  if (!run_dir_.empty()) {
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, which matters since the
    // destructor runs this.
    std::filesystem::remove_all(run_dir_, ignored);
    run_dir_.clear();
  }
}

// Returns as soon as the command is forked; the caller passes the result to Wait, which reaps it.
// An empty `user` runs the command as root through sh, a name through a login shell of su.
BootedSystem::Started BootedSystem::Start(const std::string& user,
                                          const std::string& command) {
  Started started;
  // Numbered files keep the output of commands that run at the same time apart.
  const int n = ++outputs_;
  started.out_path = run_dir_ + "/out." + std::to_string(n);
  started.err_path = run_dir_ + "/err." + std::to_string(n);
  // Entered from the init's own cgroup, so that the system's manager may
  // move the command where a login puts it: a process outside the
  // system's cgroup namespace is out of its reach.
  std::string own;
  cgroup_paths::OwnPath(
      ReadText("/proc/" + std::to_string(leader_) + "/cgroup"), &own);
  // With the mount at "/sys/fs/cgroup" and the init in "/t/init.scope", this is
  // "/sys/fs/cgroup/t/init.scope/cgroup.procs"; dropping the leading slash of `own` avoids a
  // doubled one.
  const std::string procs = g_mount_root +
                            (g_mount_root.back() == '/' ? "" : "/") +
                            own.substr(own[0] == '/' ? 1 : 0) + "/cgroup.procs";
  std::vector<std::string> argv = {"nsenter",
                                   "--target",
                                   std::to_string(leader_),
                                   "--all",
                                   "--",
                                   "env",
                                   "-i",
                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (user.empty()) {
    argv.insert(argv.end(), {"HOME=/root", "sh", "-c", command});
  } else {
    argv.insert(argv.end(), {"su", "-", user, "-c", command});
  }
  started.pid = Spawn(argv, started.out_path, started.err_path, [&procs] {
    int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (write(fd, "0", 1) != 1) _exit(126);
      close(fd);
    }
  });
  return started;
}

Ran BootedSystem::Wait(Started* started, int timeout_ms) {
  Ran ran;
  if (started->pid <= 0) return ran;
  ran.status = ReapBy(started->pid, NowMs() + timeout_ms);
  if (ran.status < 0) {
    // The negative number addresses the group that setsid made in Spawn; the second kill covers a
    // child that has not got that far. The status stays -1, so ok() is false.
    kill(-started->pid, SIGKILL);
    kill(started->pid, SIGKILL);
    ReapBy(started->pid, NowMs() + 10000);
  }
  // A second Wait on the same command returns at once with an empty result.
  started->pid = -1;
  ran.out = ReadText(started->out_path);
  ran.err = ReadText(started->err_path);
  return ran;
}

Ran BootedSystem::Run(const std::string& user, const std::string& command,
                      int timeout_ms) {
  Started started = Start(user, command);
  return Wait(&started, timeout_ms);
}

bool BootedSystem::InSystem(pid_t pid) const {
  // Without the test for empty, a vanished process, whose link reads empty, would count as inside
  // before any system has been found.
  return !pid_ns_.empty() &&
         LinkOf("/proc/" + std::to_string(pid) + "/ns/pid") == pid_ns_;
}

pid_t BootedSystem::FindBelow(pid_t root, const std::string& name,
                              int timeout_ms) const {
  for (int64_t deadline = NowMs() + timeout_ms;;) {
    // Each pass searches breadth first from scratch, so the match nearest to `root` wins. The
    // queue grows while it is walked, hence the index instead of an iterator.
    std::vector<pid_t> queue = {root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const std::string at = "/proc/" + std::to_string(queue[i]);
      // `root` itself is never a match. The kernel cuts comm to 15 characters, so a longer `name`
      // finds nothing.
      if (i > 0 && ReadText(at + "/comm") == name + "\n") return queue[i];
      if (DIR* tasks = opendir((at + "/task").c_str())) {
        // The kernel lists children by the thread that forked them, so each thread's list has to
        // be read.
        while (const dirent* task = readdir(tasks)) {
          if (task->d_name[0] == '.') continue;
          std::istringstream children(
              ReadText(at + "/task/" + task->d_name + "/children"));
          pid_t child;
          while (children >> child) queue.push_back(child);
        }
        closedir(tasks);
      }
    }
    if (NowMs() >= deadline) return -1;
    SleepMs(10);
  }
}

// NSpid lists the process's numbers from the reader's pid namespace inward, and the last one is
// the innermost: "NSpid: 4321 17" gives 17. Returns -1 when the process is gone.
pid_t BootedSystem::PidInside(pid_t pid) {
  std::istringstream status(
      ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "NSpid:") != 0) continue;
    std::istringstream numbers(line.substr(6));
    pid_t inside = -1, next;
    while (numbers >> next) inside = next;
    return inside;
  }
  return -1;
}

std::vector<pid_t> BootedSystem::ProcessesOf(uid_t uid,
                                             const std::string& name) const {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // atoi gives 0 for entries that are not processes, such as "self".
    if (pid <= 0 || !InSystem(pid)) continue;
    std::istringstream status(
        ReadText("/proc/" + std::to_string(pid) + "/status"));
    std::string line, comm;
    bool live = false, theirs = false;
    while (std::getline(status, line)) {
      if (line.compare(0, 5, "Name:") == 0)
        comm = line.substr(line.find_first_not_of(" \t", 5));
      // Zombies (Z) and dead processes (X) still have an entry but no longer run.
      if (line.compare(0, 6, "State:") == 0)
        live = line.find('Z') == std::string::npos &&
               line.find('X') == std::string::npos;
      // The first number on the line is the real user id.
      if (line.compare(0, 4, "Uid:") == 0)
        theirs = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
    }
    if (live && theirs && (name.empty() || comm == name)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

std::vector<std::string> BootedSystem::CgroupsNamed(
    const std::string& prefix) const {
  std::vector<std::string> found;
  // Paths are kept relative to the payload's directory, so a result reads like
  // "/system.slice/run-1.scope". A group that vanishes during the walk is passed over.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DIR* listing = opendir((payload_ + dir).c_str());
    if (listing == nullptr) return;
    std::vector<std::string> inner;
    while (const dirent* entry = readdir(listing))
      if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
        inner.push_back(dir + "/" + entry->d_name);
    closedir(listing);
    for (const std::string& group : inner) {
      if (group.compare(group.rfind('/') + 1, prefix.size(), prefix) == 0)
        found.push_back(group);
      // Descends into matching groups too, so a match inside a match is also returned.
      walk(group);
    }
  };
  walk("");
  return found;
}

std::string BootedSystem::CgroupOf(pid_t pid) const {
  std::string own;
  if (!cgroup_paths::OwnPath(
          ReadText("/proc/" + std::to_string(pid) + "/cgroup"), &own))
    return "";
  // This machine names it from its own root: the system's root is the
  // payload's directory.
  std::string root = payload_.substr(g_mount_root.size() -
                                     (g_mount_root.back() == '/' ? 1 : 0));
  // A process outside the payload keeps its path as this machine names it. Inside,
  // "/t/payload/system.slice" becomes "/system.slice", and the payload itself "/".
  if (own.compare(0, root.size(), root) != 0) return own;
  std::string inside = own.substr(root.size());
  return inside.empty() ? "/" : inside;
}
