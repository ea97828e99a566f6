// Placeholder: DosStartSession on Linux is being written.
#include "platform/os2.h"
APIRET DosStartSession(STARTDATA*, ULONG*, PID*) { return 38; }
