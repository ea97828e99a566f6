#include "watch.h"

#include <cstdio>

#include "exit_status.h"
#include "keys.h"
#include "platform/os2.h"

namespace {

// Each slice stands for 960 ms but sleeps 959, leaving room for the key test.
const int64_t kSliceDivisor = 960;
const ULONG kSliceSleep = 959;
const int kEscCode = 27;
const ULONG kUnlimitedSleep = 10000;

[[noreturn]] void RunUnlimited(const ChildSession& session) {
  std::printf(
      "\nSession '%s' will run indefinitely.\n"
      "  To terminate, press Ctrl-C.\n",
      session.title);
  // From here only an outside signal ends the supervisor; the child must not
  // see it exit, so it sleeps.
  for (;;) DosSleep(kUnlimitedSleep);
}

}  // namespace

int WatchChild(int64_t allowance, const ChildSession& session) {
  // Truncates toward zero: anything under one slice, or negative, is none.
  int64_t slices = allowance / kSliceDivisor;
  for (int64_t slice = 0; slice < slices; slice++) {
    DosSleep(kSliceSleep);
    if (!KeyWaiting()) continue;
    if (ReadKey() == kEscCode) RunUnlimited(session);
  }
  DosKillProcess(DKP_PROCESSTREE, session.process_id);
  return kExitDone;
}
