// The ending signals, noted for the watch. What runs in the handler, and
// why it is safe there, is in the signal map (startup/signals.cc).
#include "platform/run/ending_signals.h"

#include <signal.h>
#include <unistd.h>

#include "platform/sys/sys.h"

namespace {

// The ending signals noted since the child started: how many (at most 2),
// and the first.
volatile sig_atomic_t g_requests = 0;
volatile sig_atomic_t g_first = 0;
// A watch's wait is under way: the supervisor is blocked in no write.
volatile sig_atomic_t g_in_wait = 0;
// The signals OnEndingSignal takes, from the child's start to the watch's
// end.
sigset_t g_ending;
// Start-up's disposition for the signals that end the run at once, once it
// has said which it is.
struct sigaction g_at_once;
bool g_have_at_once = false;

// Notes an ending signal. Outside the watch's waits the output is given up
// as well: see the signal map.
void OnEndingSignal(int signal_number) {
  sys::ErrnoKeeper keep;
  NoteEndingSignal(signal_number);
  if (!g_in_wait) sys::NullAt(STDOUT_FILENO);
}

}  // namespace

bool DumpsCore(int signal_number) {
  switch (signal_number) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

void EndingSignalsFrom(const struct sigaction& at_once) {
  g_at_once = at_once;
  g_have_at_once = true;
  sigemptyset(&g_ending);
}

void TakeEndingSignals() {
  // Without start-up's handlers (a test that drives the launch itself)
  // there is nothing to take.
  if (!g_have_at_once) return;
  sys::SignalsHeld held(sys::AllSignals());
  struct sigaction ending = {};
  ending.sa_mask = g_at_once.sa_mask;
  ending.sa_handler = OnEndingSignal;  // not restarting: see the signal map
  for (int s = 1; s <= SIGRTMAX; s++) {
    struct sigaction found = {};
    if (DumpsCore(s) || sigaction(s, nullptr, &found) != 0 ||
        found.sa_handler != g_at_once.sa_handler)
      continue;
    if (sigaction(s, &ending, nullptr) == 0) sigaddset(&g_ending, s);
  }
}

void GiveBackEndingSignals() {
  sys::SignalsHeld held(sys::AllSignals());
  for (int s = 1; s <= SIGRTMAX; s++)
    if (sigismember(&g_ending, s) == 1) sigaction(s, &g_at_once, nullptr);
  sigemptyset(&g_ending);
}

const sigset_t& EndingSignals() { return g_ending; }

void NoteEndingSignal(int signal_number) {
  if (g_requests == 0) g_first = signal_number;
  if (g_requests < 2) g_requests = g_requests + 1;
}

int EndingRequests() { return g_requests; }

int FirstEndingSignal() { return g_first; }

WatchWaitMark::WatchWaitMark() : outer_(g_in_wait) { g_in_wait = 1; }

WatchWaitMark::~WatchWaitMark() { g_in_wait = outer_; }
