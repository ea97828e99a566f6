// Private servers of tmux and GNU screen, each with its socket in a test's
// own directory and no configuration file, started and driven through
// their clients as a given user, and ended by that socket when the object
// goes. No other server is touched.
#ifndef KELDRUNE_TESTS_END_TO_END_MULTIPLEXERS_H_
#define KELDRUNE_TESTS_END_TO_END_MULTIPLEXERS_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"

// The environment a user's server starts with: nothing of an outer server.
inline std::vector<std::string> CleanEnvironment(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "SHELL=/bin/sh",
          "TERM=xterm", "LANG=C"};
}

// A tmux server on a socket of `dir`, with one session "t".
class Tmux {
 public:
  Tmux(uid_t uid, const RunDirectory& dir, const std::string& name = "tmux")
      : uid_(uid), socket_(dir / name) {}
  ~Tmux() { Client({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // The server, its session's one window running `command` (no shell
  // between).
  void Start(const std::vector<std::string>& command, const std::string& home) {
    std::vector<std::string> argv = {
        "tmux", "-S", socket_, "-f",  "/dev/null", "new-session", "-d",
        "-s",   "t",  "-x",    "100", "-y",        "30",          "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    RunAs(uid_, argv, CleanEnvironment(home));
  }

  std::string Client(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"tmux", "-S", socket_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAs(uid_, argv, {"PATH=/usr/bin:/bin", "HOME=/"});
  }

  // The first line `format` gives for `target`.
  std::string Show(const std::string& target, const std::string& format) const {
    std::string value = Client({"display-message", "-p", "-t", target, format});
    return value.substr(0, value.find('\n'));
  }

  // "id name" of every window of the session, in order.
  std::vector<std::string> Windows() const {
    std::istringstream lines(Client(
        {"list-windows", "-t", "t", "-F", "#{window_id} #{window_name}"}));
    std::vector<std::string> windows;
    for (std::string line; std::getline(lines, line);) windows.push_back(line);
    return windows;
  }

  // The id of the window named `name`, "" when there is none.
  std::string WindowNamed(const std::string& name) const {
    for (const std::string& window : Windows()) {
      std::size_t space = window.find(' ');
      if (space != std::string::npos && window.substr(space + 1) == name)
        return window.substr(0, space);
    }
    return "";
  }

  // "" when `window` keeps its name whatever runs there: neither tmux
  // (automatic-rename) nor the program (allow-rename) may change it, by
  // options of the window's own that no global setting overrides. Else
  // the options it has.
  std::string NameHeld(const std::string& window) const {
    if (window.empty()) return "no window";
    std::string options = Client({"show-options", "-w", "-t", window});
    for (const char* held : {"allow-rename off\n", "automatic-rename off\n"})
      if (options.find(held) == std::string::npos) return options;
    return "";
  }

  // Types `bytes` into `target` as if at its keyboard.
  void Type(const std::string& target, const std::string& bytes) const {
    std::vector<std::string> argv = {"send-keys", "-t", target, "-H"};
    for (unsigned char c : bytes) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      argv.push_back(hex);
    }
    Client(argv);
  }

  // What `target` shows, its wrapped lines joined.
  std::string Capture(const std::string& target) const {
    return Client({"capture-pane", "-p", "-J", "-t", target});
  }

  const std::string& socket() const { return socket_; }

 private:
  uid_t uid_;
  std::string socket_;
};

// A GNU screen session with a SCREENDIR of its own in `dir`, run as the
// user running the tests, quit when the object goes. Each session of a
// test is numbered.
class Screen {
 public:
  explicit Screen(const RunDirectory& dir, int number = 0)
      : dir_(dir),
        session_("keldrune-test-" + std::to_string(getpid()) + "-" +
                 std::to_string(number)),
        environment_(CleanEnvironment(dir / "")) {
    std::string screens = dir / "screens";
    mkdir(screens.c_str(), 0700);
    environment_.push_back("SCREENDIR=" + screens);
  }
  // The server goes a moment after it is told to quit, and takes its
  // socket from the test's directory with it.
  ~Screen() {
    Client({"-X", "quit"});
    for (int64_t deadline = NowMs() + kClientMs;
         Server() != 0 && NowMs() < deadline;)
      usleep(20000);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The session, detached, its first window running `script` under sh.
  void Start(const std::string& script) { Client({"-d", "-m", "sh", script}); }

  std::string Client(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"screen", "-S", session_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAs(geteuid(), argv, environment_);
  }

  // The title of window `number`, "" when there is no such window.
  std::string Title(int number) const {
    std::string title = Client({"-p", std::to_string(number), "-Q", "title"});
    return title == "Could not find pre-select window." ? "" : title;
  }

  // The number of the window titled `title` beside the first, or -1: the
  // session has no others than the few keldrune makes.
  int WindowTitled(const std::string& title) const {
    for (int number = 1; number < 4; ++number)
      if (Title(number) == title) return number;
    return -1;
  }

  // Types `bytes` into window `number`.
  void Type(int number, const std::string& bytes) const {
    Client({"-p", std::to_string(number), "-X", "stuff", bytes});
  }

  // What window `number` shows, its wrapped lines joined. The server
  // writes the copy once the client has gone: a copy of a window is never
  // empty.
  std::string Capture(int number) {
    std::string window = std::to_string(number);
    // "(column,row)/(width,height)..."
    std::string info = Client({"-p", window, "-Q", "info"});
    std::size_t slash = info.find(")/(");
    std::size_t width =
        slash == std::string::npos
            ? 0
            : static_cast<std::size_t>(atoi(info.c_str() + slash + 3));
    std::string copy = dir_ / ("hardcopy" + std::to_string(++copies_));
    Client({"-p", window, "-X", "hardcopy", copy});
    struct stat status;
    for (int64_t deadline = NowMs() + kClientMs;
         stat(copy.c_str(), &status) != 0 || status.st_size == 0; usleep(10000))
      if (NowMs() >= deadline) return "";
    std::istringstream lines(ReadFile(copy));
    unlink(copy.c_str());
    std::string text;
    for (std::string line; std::getline(lines, line);)
      text += line + (line.size() == width ? "" : "\n");
    return text;
  }

  // The pid of the session's server, from the name `screen -ls` lists it
  // under ("PID.NAME"), or 0.
  pid_t Server() const {
    std::istringstream lines(Client({"-ls"}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      std::size_t dot = name.find('.');
      if (dot != std::string::npos && name.substr(dot + 1) == session_)
        return atoi(name.c_str());
    }
    return 0;
  }

 private:
  const RunDirectory& dir_;
  std::string session_;
  std::vector<std::string> environment_;
  int copies_ = 0;
};

#endif  // KELDRUNE_TESTS_END_TO_END_MULTIPLEXERS_H_
