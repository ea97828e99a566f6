// What a window being opened, or held, leaves to undo, kept where a signal
// handler can undo it: the client started to make the window (a
// multiplexer's client, an emulator) while it is waited for, the hand-over's
// directory (handover.h), the command that closes the window by its
// identity (multiplexer.h), and the connection the helper holds the window
// open by. Everything is made ready in the plain flow; ReleaseWindow only
// takes it and acts, with async-signal-safe calls, so that WindowRelease
// may run from a fatal signal's handler and at exit as well.
#ifndef KELDRUNE_PLATFORM_WINDOW_RELEASE_H_
#define KELDRUNE_PLATFORM_WINDOW_RELEASE_H_

#include <sys/types.h>

// The client started to make the window, while it is waited for: a signal
// that ends the run then ends it too. Forget it before reaping it.
void ReleaseTrackClient(pid_t pid);
void ReleaseForgetClient();

// The connection the helper holds the window open by, from the hand-over on.
void ReleaseHoldConnection(int fd);
bool ReleaseHoldsConnection();
// That connection, or -1: what the guard keeps of it.
int ReleaseHeldConnection();

// Tells the helper that the program has ended, with its wait status,
// for the window's last line; the window stays. Never waits: a notice that
// does not fit is dropped. Async-signal-safe.
void ReleaseProgramEnded(int wait_status);

// Ends the client, removes the hand-over's directory, closes the window by
// its identity and closes the connection, whichever of them there are.
// Async-signal-safe; what is undone once is not undone again.
void ReleaseWindow();

#endif  // KELDRUNE_PLATFORM_WINDOW_RELEASE_H_
