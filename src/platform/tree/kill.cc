// DosKillProcess on Linux. Only the child that DosStartSession started can
// be named; its tree is whatever the process tree module holds.
#include <errno.h>
#include <limits.h>

#include "platform/os2.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

APIRET DosKillProcess(ULONG action, PID process_id) {
  if (action != DKP_PROCESSTREE && action != DKP_PROCESS) return EINVAL;
  if (process_id == 0 || process_id > static_cast<PID>(INT_MAX) ||
      !TreeIsChild(static_cast<pid_t>(process_id)))
    return ESRCH;
  WindowRelease();  // first: the helper must see its socket close
  int result = action == DKP_PROCESS ? TreeKillChild() : TreeKill();
  return static_cast<APIRET>(result);
}
