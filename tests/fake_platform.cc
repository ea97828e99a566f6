#include "fake_platform.h"

#include <errno.h>

#include "keys_testing.h"

FakePlatform g_fake;

int FakePlatform::Count(FakeCall::Kind kind) const {
  int n = 0;
  for (const FakeCall& call : calls) n += call.kind == kind;
  return n;
}

int64_t FakePlatform::TotalSleep() const {
  int64_t total = 0;
  for (const FakeCall& call : calls)
    if (call.kind == FakeCall::kSleep) total += call.value;
  return total;
}

void TypeKey(int64_t at, UCHAR code, UCHAR scan, bool extended) {
  FakeKey key = {};
  key.typed_at = at;
  key.record.chChar = code;
  key.record.chScan = scan;
  // KbdPeek's empty record has status 0, so this flag tells a waiting key from none.
  key.record.fbStatus = KBDTRF_FINAL_CHAR_IN;
  if (extended) key.record.fbStatus |= KBDTRF_EXTENDED_CODE;
  g_fake.keys.push_back(key);
}

void ResetFake() {
  g_fake = FakePlatform{};
  ForgetPendingKey();
}

namespace {

void Record(FakeCall::Kind kind, uint32_t value = 0, uint32_t pid = 0) {
  g_fake.calls.push_back({kind, g_fake.clock, value, pid});
}

// Looks at the front key only, so keys must be queued in time order: one due at 500 holds back a
// later entry due at 100.
bool KeyReady() {
  return !g_fake.keys.empty() && g_fake.keys.front().typed_at <= g_fake.clock;
}

}  // namespace

APIRET DosStartSession(STARTDATA* start_data, ULONG* session_id,
                       PID* process_id) {
  Record(FakeCall::kStart);
  g_fake.title = start_data->PgmTitle ? start_data->PgmTitle : "<null>";
  g_fake.name = start_data->PgmName ? start_data->PgmName : "<null>";
  g_fake.inputs = start_data->PgmInputs
                      ? reinterpret_cast<const char*>(start_data->PgmInputs)
                      : "<null>";
  if (g_fake.start_result != NO_ERROR) return g_fake.start_result;
  *session_id = g_fake.session_id;
  *process_id = g_fake.process_id;
  return NO_ERROR;
}

APIRET DosSleep(ULONG milliseconds) {
  Record(FakeCall::kSleep, milliseconds);
  g_fake.clock += milliseconds;
  // Other sleep lengths don't count; from 3, the third 10000 ms sleep throws, with the clock
  // already advanced.
  if (milliseconds == 10000 && --g_fake.unlimited_sleeps <= 0)
    throw UnlimitedRun{};
  return NO_ERROR;
}

APIRET DosKillProcess(ULONG action, PID process_id) {
  Record(FakeCall::kKill, action, process_id);
  return NO_ERROR;
}

APIRET KbdPeek(KBDKEYINFO* key, HKBD) {
  Record(FakeCall::kPeek);
  if (g_fake.keyboard_fails) return ENOTTY;
  *key = KBDKEYINFO{};
  if (KeyReady()) *key = g_fake.keys.front().record;
  return NO_ERROR;
}

APIRET KbdCharIn(KBDKEYINFO* key, USHORT, HKBD) {
  Record(FakeCall::kCharIn);
  // Fails at once instead of waiting when no key is due, leaving the queue unchanged.
  if (g_fake.keyboard_fails || !KeyReady()) return ENOTTY;
  *key = g_fake.keys.front().record;
  g_fake.keys.pop_front();
  return NO_ERROR;
}
