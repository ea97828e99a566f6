// DosKillProcess on Linux. Only the child that DosStartSession started can
// be named; its tree is whatever the process tree module holds.
#include <errno.h>
#include <limits.h>
#include <sys/types.h>

#include "platform/os2.h"
#include "platform/run/end.h"
#include "platform/tree/tree.h"

// The watch asks for the tree when the allowance is used up; the one
// process is asked for by nothing but the tests.
APIRET DosKillProcess(ULONG action, PID process_id) {
  if (action != DKP_PROCESSTREE && action != DKP_PROCESS) return EINVAL;
  if (process_id == 0 || process_id > static_cast<PID>(INT_MAX) ||
      !TreeIsChild(static_cast<pid_t>(process_id)))
    return ESRCH;
  return static_cast<APIRET>(EndTheRun(action == DKP_PROCESS
                                           ? EndCause::kProgramAlone
                                           : EndCause::kAllowanceUsed));
}
