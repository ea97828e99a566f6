// Placeholder: the process tree is being written.
#include <errno.h>
#include "platform/os2.h"
#include "platform/process_tree.h"
int TreePrepare() { return 0; }
int TreeJoin() { return 0; }
void TreeStarted(pid_t, bool) {}
void TreeAbandon() {}
bool TreeIsChild(pid_t) { return false; }
int TreeKill() { return ESRCH; }
int TreeKillChild() { return ESRCH; }
void TreeReap() {}
void TreeForceFallback(bool) {}
bool TreeUsesCgroup() { return false; }
APIRET DosKillProcess(ULONG, PID) { return ESRCH; }
