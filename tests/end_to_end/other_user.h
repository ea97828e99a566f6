// Running the built programs as another user. A build tree under a home
// directory of mode 0700 (root's own, or an ordinary user's) is out of that
// user's reach, so what it runs is copied into a fresh directory that every
// user may search, in a temporary file system that lets it run.
#ifndef KELDRUNE_TESTS_END_TO_END_OTHER_USER_H_
#define KELDRUNE_TESTS_END_TO_END_OTHER_USER_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The user the tests run the program as when they need someone else: it
// exists on every Debian system and owns nothing.
const uid_t kNobody = 65534;

// Only root may become another user.
inline bool CanBecomeOtherUsers() { return geteuid() == 0; }

// Copies of programs, runnable by any user, for as long as the object lives.
class ProgramCopies {
 public:
  explicit ProgramCopies(const std::vector<std::string>& programs) {
    for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"}) {
      struct statvfs filesystem;
      if (statvfs(base, &filesystem) != 0 ||
          (filesystem.f_flag & ST_NOEXEC) != 0)
        continue;
      std::string pattern = std::string(base) + "/keldrune-programs-XXXXXX";
      if (mkdtemp(&pattern[0]) == nullptr) continue;
      directory_ = pattern;
      break;
    }
    if (directory_.empty()) {
      error_ = "no temporary directory that lets programs run";
      return;
    }
    maker_ = getpid();
    std::error_code error;
    std::filesystem::permissions(directory_, std::filesystem::perms(0755),
                                 error);
    for (const std::string& program : programs) {
      std::string copy = (*this)(program);
      if (!error)
        std::filesystem::copy_file(program, copy,
                                   std::filesystem::copy_options::none, error);
      if (!error)
        std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
      if (error) {
        error_ =
            "cannot copy " + program + " to " + copy + ": " + error.message();
        return;
      }
    }
  }

  // Removed by the process that made it, not by a child that exits.
  ~ProgramCopies() {
    if (directory_.empty() || getpid() != maker_) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  ProgramCopies(const ProgramCopies&) = delete;
  ProgramCopies& operator=(const ProgramCopies&) = delete;

  // The copy of `program`, which must be one of those copied.
  std::string operator()(const std::string& program) const {
    return directory_ + "/" + program.substr(program.rfind('/') + 1);
  }

  // Why the copies could not be made; "" when they were.
  const std::string& error() const { return error_; }

 private:
  std::string directory_;
  std::string error_;
  pid_t maker_ = -1;
};

#endif  // KELDRUNE_TESTS_END_TO_END_OTHER_USER_H_
