#include "keldrune.h"

#include "command_line.h"
#include "exit_status.h"
#include "session.h"
#include "watch.h"

int KeldruneMain(int argc, char* argv[]) {
  int status = kExitDone;

  // 1. Read the command line.
  RunRequest request;
  if (!ParseCommandLine(argc, argv, &request, &status)) return status;

  // 2. Start the child in a session of its own.
  ChildSession session;
  if (!StartChildSession(request, argv[0], &session, &status)) return status;

  // 3. Watch it until the allowance is used up, or Esc leaves it unlimited.
  return WatchChild(request.allowance, session);
}
