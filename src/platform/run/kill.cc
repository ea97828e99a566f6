// DosKillProcess on Linux. Only the child that DosStartSession started can
// be named; its tree is whatever the process tree module holds.
#include <errno.h>
#include <limits.h>

#include "platform/os2.h"
#include "platform/run/end.h"
#include "platform/startup/signals.h"
#include "platform/terminal/terminal.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

APIRET DosKillProcess(ULONG action, PID process_id) {
  if (action != DKP_PROCESSTREE && action != DKP_PROCESS) return EINVAL;
  if (process_id == 0 || process_id > static_cast<PID>(INT_MAX) ||
      !TreeIsChild(static_cast<pid_t>(process_id)))
    return ESRCH;
  if (action == DKP_PROCESS) {
    int result = TreeKillChild();
    WindowRelease();
    return static_cast<APIRET>(result);
  }
  // The tree's end with its grace, while the program still has its window:
  // what it saves on SIGTERM may need its terminal.
  int result = EndTheTree();
  WindowRelease();
  // An ending signal that came meanwhile cut the grace short, or began the
  // end itself: the run was stopped, and is not reported as an allowance
  // used up.
  if (EndingRequests() > 0) {
    TerminalRelease();
    DieBySignal(FirstEndingSignal());
  }
  return static_cast<APIRET>(result);
}
