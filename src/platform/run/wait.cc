// The watch's waits. See the signal map (startup/signals.cc) for what
// runs where.
#include "platform/run/wait.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>

#include "platform/run/ending_signals.h"
#include "platform/sys/sys.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

namespace {

// A tenth of a second between batches: at 32 a batch, 320 orphans a
// second, far more than a tree that is not forking without end leaves.
// While batches come full the pause doubles, up to a second: a tree that
// keeps the supervisor reaping that fast forks without end, and its
// orphans wait at its process cap as well as anywhere.
constexpr int64_t kReapPauseNs = 100000000;
constexpr int64_t kLongestReapPauseNs = 1000000000;
int64_t g_reap_pause_ns = kReapPauseNs;
// When the next batch may be reaped.
int64_t g_reap_after_ns = 0;

}  // namespace

Woke WatchWait(int64_t deadline_ns, int fd, bool children_too) {
  // The ending signals and SIGCHLD are held here but in the wait itself,
  // which takes them: what came is known when it returns, and none can
  // slip in between a look and the wait.
  sigset_t held = EndingSignals();
  sigaddset(&held, SIGCHLD);
  sys::SignalsHeld hold(held);
  // The mask in ppoll: the caller's, less the ending signals.
  sigset_t through;
  sigprocmask(SIG_SETMASK, nullptr, &through);
  for (int s = 1; s <= SIGRTMAX; s++)
    if (sigismember(&EndingSignals(), s) == 1) sigdelset(&through, s);
  WatchWaitMark mark;
  const int requests = EndingRequests();
  // True when exited children may be waiting: at the start, after a full
  // batch, or when a signal ended the last wait.
  bool child_seen = true;
  for (bool first = true;; first = false) {
    int64_t now = sys::NowNs();
    if (child_seen && now >= g_reap_after_ns) {
      child_seen = !TreeReap();
      TellChildEnd();
      g_reap_pause_ns = child_seen
                            ? std::min(2 * g_reap_pause_ns, kLongestReapPauseNs)
                            : kReapPauseNs;
      g_reap_after_ns = now + g_reap_pause_ns;
      if (children_too && !first) return Woke::kChild;
    }
    if (EndingRequests() != requests) return Woke::kEnding;
    if (now >= deadline_ns) return Woke::kTime;
    // Between batches SIGCHLD is held, and the wait ends in time for the
    // next one if a child has been seen meanwhile.
    bool child_through = now >= g_reap_after_ns || !child_seen;
    int64_t until =
        child_through ? deadline_ns : std::min(deadline_ns, g_reap_after_ns);
    int64_t left = until - now;
    timespec wait = {static_cast<time_t>(left / 1000000000),
                     static_cast<long>(left % 1000000000)};
    int woke;  // above 0: the descriptor; below 0: a signal; 0: the time
    if (fd >= 0) {
      // The signals go to their handlers, which note them.
      sigset_t mask = through;
      if (child_through) sigdelset(&mask, SIGCHLD);
      pollfd events = {fd, POLLPRI, 0};
      woke = ppoll(&events, 1, &wait, &mask);
    } else {
      // With no descriptor to watch, sigtimedwait takes the signals itself,
      // and keeps to its timeout more closely than ppoll, which lets a long
      // wait end a thousandth of it late: a millisecond a slice.
      sigset_t wanted = EndingSignals();
      if (child_through) sigaddset(&wanted, SIGCHLD);
      int signal_number = sigtimedwait(&wanted, nullptr, &wait);
      if (signal_number > 0 && signal_number != SIGCHLD)
        NoteEndingSignal(signal_number);
      woke = signal_number > 0 ? -1 : 0;
    }
    if (woke > 0) return Woke::kEvent;
    if (woke < 0) {
      child_seen = true;  // a signal: SIGCHLD, or one noted
      if (children_too) return Woke::kChild;
    }
  }
}

void TellChildEnd() {
  int wait_status;
  if (TreeTakeChildEnd(&wait_status)) WindowChildEnded(wait_status);
}
