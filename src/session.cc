#include "session.h"

#include <cstdio>

#include "exit_status.h"

namespace {

const char kTitleText[] = "KELDRUNE of Process";

const char kBanner[] =
    "\nBeginning run of %s.\n"
    "Program to be run:  '%s'.\n"
    "Argument list:      '%s'.\n"
    "Allowable run time:\n"
    "  %d days,\n"
    "  %d hours,\n"
    "  %d minutes, and\n"
    "  %d seconds.\n"
    "To see the program running, press Ctrl-Esc and choose the task entitled\n"
    "  '%s'.\n"
    "To leave the child process running indefinitely, press Esc key.\n";

// The launch's buffer for the name of an object that made a start fail.
// Nothing reads it.
char g_object_buffer[100];

}  // namespace

bool StartChildSession(const RunRequest& request, const char* argv0,
                       ChildSession* session, int* status) {
  std::snprintf(session->title, sizeof session->title, "%s -- %s", kTitleText,
                request.program_name);

  // The text fields point into the request and the session, which outlive
  // the call.
  STARTDATA start_data = {};
  start_data.Length = 60;
  start_data.Related = 1;
  start_data.FgBg = 1;
  start_data.TraceOpt = 0;
  start_data.PgmTitle = session->title;
  start_data.PgmName = const_cast<char*>(request.program_name);
  start_data.PgmInputs =
      reinterpret_cast<PBYTE>(const_cast<char*>(request.argument_text));
  start_data.TermQ = nullptr;
  start_data.Environment = nullptr;
  start_data.InheritOpt = 0;
  start_data.SessionType = 0;
  start_data.IconFile = nullptr;
  start_data.PgmHandle = 0;
  start_data.PgmControl = 2;
  start_data.InitXPos = 30;
  start_data.InitYPos = 40;
  start_data.InitXSize = 200;
  start_data.InitYSize = 140;
  start_data.Reserved = 0;
  start_data.ObjectBuffer = g_object_buffer;
  start_data.ObjectBuffLen = sizeof g_object_buffer;

  // The banner goes out before the start, so it stands also before an error.
  std::printf(kBanner, argv0 != nullptr ? argv0 : "", request.program_name,
              request.argument_text, request.days, request.hours,
              request.minutes, request.seconds, session->title);

  APIRET result =
      DosStartSession(&start_data, &session->session_id, &session->process_id);
  if (result != NO_ERROR) {
    // The code is shown signed, as the platform's LONG.
    std::printf("DosStartSession error: return code = %ld",
                static_cast<long>(static_cast<LONG>(result)));
    *status = kExitStartFailed;
    return false;
  }
  return true;
}
