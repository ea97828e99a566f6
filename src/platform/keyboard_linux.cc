// Placeholder: the keyboard is being written.
#include <errno.h>
#include "platform/os2.h"
#include "platform/terminal.h"
void TerminalRelease() {}
APIRET KbdPeek(KBDKEYINFO*, HKBD) { return ENOTTY; }
APIRET KbdCharIn(KBDKEYINFO*, USHORT, HKBD) { return ENOTTY; }
