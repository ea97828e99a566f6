// A fake of the OS/2 calls for the supervisor's unit tests: a virtual clock
// that DosSleep advances, keys scripted against that clock, and a record of
// every call.
#ifndef KELDRUNE_TESTS_FAKE_PLATFORM_H_
#define KELDRUNE_TESTS_FAKE_PLATFORM_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/os2.h"

struct FakeCall {
  enum Kind { kStart, kSleep, kKill, kPeek, kCharIn } kind;
  int64_t clock;   // virtual milliseconds when the call was made
  uint32_t value;  // sleep length, kill action, or 0
  uint32_t pid;    // killed process
};

struct FakeKey {
  int64_t typed_at;  // virtual time from which the key can be seen
  KBDKEYINFO record;
};

// Thrown by DosSleep once the unlimited run has slept `unlimited_sleeps`
// times, so a test can leave a loop that never ends.
struct UnlimitedRun {};

struct FakePlatform {
  int64_t clock = 0;
  std::vector<FakeCall> calls;
  std::deque<FakeKey> keys;
  bool keyboard_fails = false;

  APIRET start_result = NO_ERROR;
  ULONG session_id = 7;
  PID process_id = 4242;
  // What DosStartSession was handed, copied out ("<null>" for no text).
  std::string title, name, inputs;

  int unlimited_sleeps = 3;  // 10,000 ms sleeps before UnlimitedRun

  int Count(FakeCall::Kind kind) const;
  int64_t TotalSleep() const;
};

extern FakePlatform g_fake;

// Types a character key at `at`; `extended` makes it a two-code key with
// `code` as first code and `scan` as second.
void TypeKey(int64_t at, UCHAR code, UCHAR scan = 0, bool extended = false);

// Starts every test from a fresh fake and no pending key code.
void ResetFake();

#endif  // KELDRUNE_TESTS_FAKE_PLATFORM_H_
