// The undoing of a window. Each holding is one descriptor, taken by an
// atomic exchange, so that a handler that interrupts a release in the plain
// flow finds each one either still there or already taken.
#include "platform/window/release.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sys/sys.h"
#include "platform/window/handover.h"
#include "platform/window/multiplexer.h"
#include "platform/window/protocol.h"

namespace {

// A pidfd of the client being waited for: it names that process even once
// reaped, so a signal can never reach another that got its pid.
int g_client_pidfd = -1;
int g_connection = -1;

int Take(int* fd) { return __atomic_exchange_n(fd, -1, __ATOMIC_SEQ_CST); }

void Put(int* slot, int fd) {
  int old = __atomic_exchange_n(slot, fd, __ATOMIC_SEQ_CST);
  if (old >= 0) close(old);
}

// True while the helper is there at the other end: it sends nothing after
// the hand-over, so anything to read is its hang-up.
bool HelperHolds(int connection) {
  if (connection < 0) return false;
  pollfd p = {connection, POLLIN | POLLRDHUP, 0};
  return sys::RetryEintr([&] { return poll(&p, 1, 0); }) == 0;
}

}  // namespace

void ReleaseTrackClient(pid_t pid) {
  Put(&g_client_pidfd, sys::PidfdOpen(pid));
}

void ReleaseForgetClient() {
  int pidfd = Take(&g_client_pidfd);
  sys::CloseFd(&pidfd);
}

void ReleaseHoldConnection(int fd) { Put(&g_connection, fd); }

bool ReleaseHoldsConnection() { return ReleaseHeldConnection() >= 0; }

int ReleaseHeldConnection() {
  return __atomic_load_n(&g_connection, __ATOMIC_SEQ_CST);
}

void ReleaseProgramEnded(int wait_status) {
  int connection = __atomic_load_n(&g_connection, __ATOMIC_SEQ_CST);
  if (connection < 0) return;
  sys::ErrnoKeeper keep;
  WindowNotice notice = {kNoticeProgramEnded, wait_status};
  sys::RetryEintr([&] {
    return send(connection, &notice, sizeof notice,
                MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

void ReleaseWindow() {
  sys::ErrnoKeeper keep;
  int client = Take(&g_client_pidfd);
  if (client >= 0) {
    sys::PidfdSendSignal(client, SIGKILL);
    close(client);
  }
  HandoverRemove();
  // The close comes first: the window goes when it ends, not when the
  // multiplexer notices the helper's end, and a window whose process was
  // replaced goes too.
  int connection = Take(&g_connection);
  CloseMultiplexerWindow(HelperHolds(connection));
  sys::CloseFd(&connection);
}
