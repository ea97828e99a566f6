// The end of the run, and the watch's waits. See signals.cc for where each
// step runs.
#include "platform/run/end.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/startup/signals.h"
#include "platform/sys/sys.h"
#include "platform/terminal/terminal.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

namespace {

// Some thirty years: as good as no limit, and far from overflowing a
// deadline on the monotonic clock in nanoseconds.
constexpr uint64_t kLongestGraceMs = 1000000000000;

// The grace of this run.
int64_t g_grace_ms = kDefaultGraceMs;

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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseGrace(const char* text, int64_t* milliseconds) {
  *milliseconds = kDefaultGraceMs;
  if (text == nullptr || text[0] == '\0') return true;
  const char* at = text;
  bool digits = false;
  bool huge = false;
  uint64_t whole = 0;
  for (; IsDigit(*at); ++at) {
    digits = true;
    if (whole > kLongestGraceMs)
      huge = true;
    else
      whole = whole * 10 + static_cast<uint64_t>(*at - '0');
  }
  // Nine decimals are kept; a later one that is not 0 still rounds up.
  uint64_t fraction = 0, scale = 1;
  bool beyond = false;
  if (*at == '.') {
    for (++at; IsDigit(*at); ++at) {
      digits = true;
      if (scale < 1000000000) {
        fraction = fraction * 10 + static_cast<uint64_t>(*at - '0');
        scale *= 10;
      } else if (*at != '0') {
        beyond = true;
      }
    }
  }
  if (!digits) return false;
  uint64_t unit = 1000;
  if (*at == 's') {
    ++at;
  } else if (*at == 'm') {
    unit = 60 * 1000, ++at;
  } else if (*at == 'h') {
    unit = 60 * 60 * 1000, ++at;
  } else if (*at == 'd') {
    unit = 24 * 60 * 60 * 1000, ++at;
  }
  if (*at != '\0') return false;
  if (huge || whole > kLongestGraceMs / unit) {
    *milliseconds = static_cast<int64_t>(kLongestGraceMs);
    return true;
  }
  // Below 10^9 × 86,400,000: no overflow.
  uint64_t part = fraction * unit;
  uint64_t total =
      whole * unit + part / scale + (part % scale != 0 || beyond ? 1 : 0);
  *milliseconds = static_cast<int64_t>(std::min(total, kLongestGraceMs));
  return true;
}

void EndChildStarted() {
  // Where it may (as root), the supervisor takes the lowest real-time
  // priority from here on: it sleeps nearly all the time, but when its
  // deadline comes it must run, and a tree that forks as fast as it can
  // would otherwise keep it waiting for seconds, since the scheduler shares
  // the processors out evenly among thousands of processes. What it forks
  // from now on starts with the ordinary policy, and the child, forked
  // already, never had any other. An ordinary user's supervisor keeps its
  // ordinary priority, unless RLIMIT_RTPRIO grants that user real-time
  // priorities.
  struct sched_param priority = {};
  priority.sched_priority = 1;
  sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &priority);
  if (!ParseGrace(getenv("KELDRUNE_GRACE"), &g_grace_ms)) {
    static const char kText[] =
        "keldrune: KELDRUNE_GRACE is not a number of seconds; the grace is 2 "
        "seconds\n";
    sys::WriteAll(STDERR_FILENO, kText, sizeof kText - 1);
  }
  SignalsChildStarted();
}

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

int EndTheTree() {
  // The grace is cut short by an ending signal that comes after the end
  // began: a second Ctrl-C, or any during the allowance's grace.
  const int requests = EndingRequests();
  if (g_grace_ms > 0 && requests < 2) {
    const int64_t deadline_ms = sys::NowMs() + g_grace_ms;
    TreeAskToEnd(deadline_ms);
    while (EndingRequests() == requests && !TreeEnded()) {
      // The cgroup's events tell of its end at most every 10 ms, and the
      // end of a child of ours tells at once.
      if (WatchWait(deadline_ms * 1000000, TreeEndFd(), true) == Woke::kTime)
        break;
    }
  }
  return TreeKill();
}

void EndTheRun() {
  TerminalRelease();
  EndTheTree();
  WindowRelease();
  DieBySignal(FirstEndingSignal());
}
