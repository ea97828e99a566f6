// A virtual desktop for the tests: Xvfb on a display of its own, ended by
// its pid, and xdotool to find its windows and type into them.
#ifndef KELDRUNE_TESTS_END_TO_END_DESKTOP_H_
#define KELDRUNE_TESTS_END_TO_END_DESKTOP_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"

// Xvfb on the first free display, ended by its pid.
class Desktop {
 public:
  // Null when Xvfb, xterm or xdotool is missing; *why says which.
  static std::unique_ptr<Desktop> Start(std::string* why) {
    for (const char* program : {"Xvfb", "xterm", "xdotool"}) {
      if (!HaveProgram(program)) {
        *why = std::string("needs ") + program +
               " (tools/workflow installs xvfb, xterm and xdotool)";
        return nullptr;
      }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::unique_ptr<Desktop> desktop(new Desktop);
    desktop->pid_ = fork();
    if (desktop->pid_ < 0) std::abort();
    if (desktop->pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (fds[1] == 3)
        fcntl(3, F_SETFD, 0);
      else
        dup2(fds[1], 3);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen",
             "0", "800x600x24", static_cast<char*>(nullptr));
      _exit(126);
    }
    close(fds[1]);
    // Xvfb writes its display's number once it takes clients, or ends.
    std::string number;
    int64_t deadline = NowMs() + kClientMs;
    for (int64_t left; (left = deadline - NowMs()) > 0;) {
      pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      *why = "needs Xvfb to start, and it did not";
      return nullptr;
    }
    desktop->display_ = ":" + number;
    return desktop;
  }

  ~Desktop() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  const std::string& display() const { return display_; }

  std::string Xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAs(geteuid(), argv,
                 {"PATH=/usr/bin:/bin", "DISPLAY=" + display_});
  }

  // The windows named exactly `title`.
  std::vector<std::string> Windows(const std::string& title) const {
    std::string pattern = "^";
    for (char c : title) {
      if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos)
        pattern += '\\';
      pattern += c;
    }
    std::istringstream lines(Xdotool({"search", "--name", pattern + "$"}));
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    return ids;
  }

 private:
  Desktop() = default;
  pid_t pid_ = -1;
  std::string display_;
};

#endif  // KELDRUNE_TESTS_END_TO_END_DESKTOP_H_
