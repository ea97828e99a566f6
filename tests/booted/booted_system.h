// A Debian system with systemd as its init, booted with systemd-nspawn for
// the length of a test: a real service manager, logind sessions and users'
// own managers, which the machine the tests run on need not have.
//
// The image is made once by tests/booted/make-image and kept in the build
// tree; each boot runs on a private overlay of it (--volatile=overlay), so
// nothing one test does reaches the next. The build tree is bound into it,
// read-only, at /opt/build. Commands run inside through nsenter into the
// system's init, as root or through `su -` as a user with a login session.
// The system is powered off, and its cgroup removed, when the object goes,
// whichever way the test ends.
//
// This machine's init need not be systemd and no machined is asked: the
// container is started with --register=no --keep-unit in a cgroup of its
// own that the harness makes and removes.
#ifndef KELDRUNE_TESTS_BOOTED_BOOTED_SYSTEM_H_
#define KELDRUNE_TESTS_BOOTED_BOOTED_SYSTEM_H_

#include <sys/types.h>

#include <string>
#include <vector>

// What a command run inside printed, and how it ended.
struct Ran {
  int status = -1;  // the wait status; -1 when it did not end in time
  std::string out, err;
  bool ok() const;  // exited with 0
};

class BootedSystem {
 public:
  // The image's directory, made first if missing. Empty where this machine
  // cannot make or boot one, with the one-line reason in *skip, or when
  // making it failed otherwise, with what make-image said in *error.
  static std::string Image(std::string* skip, std::string* error);

  BootedSystem() = default;
  ~BootedSystem();
  BootedSystem(const BootedSystem&) = delete;
  BootedSystem& operator=(const BootedSystem&) = delete;

  // Boots `image` and waits until its manager says it is running. False,
  // with the reason in *why, when it does not.
  bool Boot(const std::string& image, std::string* why);
  // The image made if need be, then booted, for a test's set-up: "" once
  // it runs. Otherwise what failed, or "" with the reason in *skip where
  // this machine cannot make or boot it.
  std::string BootImage(std::string* skip);
  // Powers the system off and removes what the boot made. Done by the
  // destructor when not before.
  void PowerOff();

  // Runs `command` with sh -c inside: as root when `user` is empty, else
  // through `su - USER`, which gives a login session. Waits `timeout_ms`
  // at most; a command still running then is killed.
  Ran Run(const std::string& user, const std::string& command,
          int timeout_ms = 60000);

  // The same, in the background: returns at once. Wait() waits for it.
  struct Started {
    pid_t pid = -1;  // on this machine
    std::string out_path, err_path;
  };
  Started Start(const std::string& user, const std::string& command);
  Ran Wait(Started* started, int timeout_ms);

  // Where a path of the build tree is inside the system.
  static std::string Inside(const std::string& build_path);

  // The first process below `root` (this machine's pid) whose name is
  // `name`, waiting up to `timeout_ms` for it; -1 when none comes.
  pid_t FindBelow(pid_t root, const std::string& name, int timeout_ms) const;
  // A process of the system as its own pid namespace numbers it.
  static pid_t PidInside(pid_t pid);

  // Live processes (zombies apart) of the system that belong to `uid`, by
  // this machine's pids; with `name`, only those of that name.
  std::vector<pid_t> ProcessesOf(uid_t uid, const std::string& name = "") const;
  // The cgroups of the system whose name starts with `prefix`, as the
  // system names them ("/user.slice/...").
  std::vector<std::string> CgroupsNamed(const std::string& prefix) const;
  // The cgroup of a process of the system, as the system names it.
  std::string CgroupOf(pid_t pid) const;

  pid_t leader() const { return leader_; }
  // After a Boot that failed: true when this machine cannot boot a system
  // at all (no cgroup v2, nspawn refuses), rather than the system failing.
  bool cannot_boot() const { return cannot_boot_; }

 private:
  bool InSystem(pid_t pid) const;

  pid_t nspawn_ = -1;  // systemd-nspawn, our child
  pid_t leader_ = -1;  // the system's init
  int leader_pidfd_ = -1;
  std::string name_;
  std::string run_dir_;     // the nspawn log and the commands' outputs
  std::string cgroup_dir_;  // on this machine's cgroup2 mount
  std::string payload_;     // the system's root cgroup, on this machine
  std::string pid_ns_;      // the system's pid namespace
  int outputs_ = 0;
  bool cannot_boot_ = false;
};

#endif  // KELDRUNE_TESTS_BOOTED_BOOTED_SYSTEM_H_
