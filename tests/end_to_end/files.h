// A test's files: a private directory for them, reading and writing them,
// waiting for one to be written whole, quoting a path for the shell, and
// whether a program is there to run.
#ifndef KELDRUNE_TESTS_END_TO_END_FILES_H_
#define KELDRUNE_TESTS_END_TO_END_FILES_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "end_to_end/run_program.h"

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a file that may be run, as the scripts the tests write are.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// Waits until `path` holds a whole line; returns its text, or "" on timeout.
inline std::string AwaitLine(const std::string& path, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  do {
    std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    usleep(20000);
  } while (NowMs() < deadline);
  return "";
}

// Whether anything is at `path`, a symbolic link that leads nowhere too.
inline bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

inline bool Runnable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

inline bool HaveProgram(const std::string& name) {
  return system(("command -v " + name + " >/dev/null").c_str()) == 0;
}

// A private directory under /tmp for one test, owned by the user the test
// runs the program as, removed with what it holds.
class RunDirectory {
 public:
  explicit RunDirectory(uid_t uid = geteuid()) {
    char pattern[] = "/tmp/keldrune-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = pattern;
    if (chown(path_.c_str(), uid, uid) != 0)
      error_ =
          "chown to uid " + std::to_string(uid) + ": " + std::strerror(errno);
  }
  ~RunDirectory() {
    if (!path_.empty()) system(("rm -rf " + Quote(path_)).c_str());
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }
  // Why the directory could not be made; "" when it was.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

#endif  // KELDRUNE_TESTS_END_TO_END_FILES_H_
