// The detached tmux session: tmux's own client asked for it, in an
// environment that names no outer multiplexer, so that the default server
// is the one asked and not the one $TMUX names.
#include "platform/window/detached.h"

#include <string>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/sys/text.h"
#include "platform/window/multiplexer.h"

namespace {

// Runs of the same program at once get names of their own up to this one.
const int kMaxSameNames = 99;
const char kDuplicate[] = "duplicate session";

}  // namespace

bool OpenTmuxSession(const std::string& title, const std::string& helper,
                     const std::vector<std::string>& arguments,
                     TmuxSession* session, std::string* reason) {
  std::vector<std::string> environment_text = MultiplexerFreeEnvironment();
  std::vector<char*> environment = sys::Pointers(&environment_text);

  std::string output;
  for (int n = 1; n <= kMaxSameNames; ++n) {
    std::string name = n == 1 ? title : title + " (" + std::to_string(n) + ")";
    // The pane, the window and the name as tmux made them, then the
    // server's socket: the name holds no ':', which tmux turns into '_'.
    // The window bears the title too, which -n keeps from tmux's renaming
    // it after whatever runs there; the command after it, which acts on
    // the new session, keeps the program from renaming it.
    std::vector<std::string> argv = {
        "tmux",
        "new-session",
        "-d",
        "-s",
        TmuxWindowName(name),
        "-n",
        TmuxWindowName(title),
        "-P",
        "-F",
        "#{pane_pid} #{window_id} #{session_name}:#{socket_path}",
        "--",
        TmuxArgument(helper)};
    for (const std::string& argument : arguments)
      argv.push_back(TmuxArgument(argument));
    argv.insert(argv.end(), {";", "set-option", "-w", "allow-rename", "off"});
    if (RunClient(argv, &output, reason, environment.data())) break;
    if (output.find(kDuplicate) == std::string::npos) return false;
    if (n == kMaxSameNames) return false;
  }
  std::string line = output.substr(0, output.find('\n'));
  std::size_t first = line.find(' ');
  std::size_t second =
      first == std::string::npos ? first : line.find(' ', first + 1);
  std::size_t colon =
      second == std::string::npos ? second : line.find(':', second + 1);
  pid_t pane = 0;
  if (colon == std::string::npos ||
      !sys::ParsePid(line.c_str(), first, &pane)) {
    *reason = "tmux gave no pane pid";
    return false;
  }
  session->pane_pid = pane;
  session->window_id = line.substr(first + 1, second - first - 1);
  session->name = line.substr(second + 1, colon - second - 1);
  session->socket = line.substr(colon + 1);
  return true;
}
