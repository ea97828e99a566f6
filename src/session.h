// Starting the child in a session of its own.
#ifndef KELDRUNE_SESSION_H_
#define KELDRUNE_SESSION_H_

#include "command_line.h"
#include "platform/os2.h"

// The started child. Only the process identifier is used afterwards.
struct ChildSession {
  char title[200];
  ULONG session_id;
  PID process_id;
};

// Prints the banner and starts the request's program in the background.
// Returns true with *session filled, or false with kExitStartFailed in
// *status after the start error has been printed. `argv0` is the
// supervisor's own name as it stands in argv.
bool StartChildSession(const RunRequest& request, const char* argv0,
                       ChildSession* session, int* status);

#endif  // KELDRUNE_SESSION_H_
