// The timed watch: waits out the allowance, then ends the child's tree.
#ifndef KELDRUNE_WATCH_H_
#define KELDRUNE_WATCH_H_

#include <cstdint>

#include "session.h"

// Sleeps the allowance away in slices, testing the keyboard after each. Ends
// the child's process tree and returns exit status 0 when the slices are used
// up. Never returns once Esc has been read: the child then runs unlimited.
int WatchChild(int64_t allowance, const ChildSession& session);

#endif  // KELDRUNE_WATCH_H_
