// The keyboard calls on Linux: the bytes the owned terminal (terminal.cc)
// sends, turned into key records by DecodeKey.
#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/os2.h"
#include "platform/sys/sys.h"
#include "platform/terminal/input.h"
#include "platform/terminal/key_decoder.h"

namespace {

// How long the rest of an escape sequence may take to follow its Esc before
// the bytes so far are taken as they are.
const int kSequenceWaitMs = 40;

// Bytes read from the terminal and not yet made into keys.
unsigned char g_bytes[64];
size_t g_byte_count = 0;

// A key KbdPeek decoded and KbdCharIn has not yet removed.
bool g_have_key = false;
KBDKEYINFO g_key;

// Everything a keyboard call needs before it reads.
APIRET Prepare(HKBD keyboard) {
  if (keyboard != 0) return EINVAL;
  return TerminalMakeReady();
}

// How long to wait still for the rest of an escape sequence: the wait runs
// from the arrival of the latest byte, when the input signals tell it.
int64_t SequenceWaitLeft() {
  int64_t last = TerminalLastInputMs();
  if (last < 0) return kSequenceWaitMs;
  int64_t since = sys::NowMs() - last;
  if (since >= kSequenceWaitMs) return 0;
  return since < 0 ? kSequenceWaitMs : kSequenceWaitMs - since;
}

void Consume(size_t count) {
  std::memmove(g_bytes, g_bytes + count, g_byte_count - count);
  g_byte_count -= count;
}

// Makes keys of the bytes read so far until one comes out, giving a
// sequence that stops short a moment to be completed.
APIRET DecodeBuffered() {
  bool final = false;
  while (!g_have_key && g_byte_count > 0) {
    KBDKEYINFO key;
    bool has_key = false;
    size_t taken =
        DecodeKey(g_bytes, g_byte_count,
                  final || g_byte_count == sizeof g_bytes, &key, &has_key);
    if (taken == 0) {
      size_t before = g_byte_count;
      APIRET rc =
          TerminalReadIfSignalled(g_bytes, sizeof g_bytes, &g_byte_count);
      if (rc != NO_ERROR) return rc;
      if (g_byte_count != before) continue;
      int64_t left = SequenceWaitLeft();
      bool ready = false;
      if (left > 0) {
        rc = TerminalWaitUntil(sys::NowMs() + left, &ready);
        if (rc != NO_ERROR) return rc;
      }
      if (ready) {
        rc = TerminalReadAvailable(g_bytes, sizeof g_bytes, &g_byte_count);
        if (rc != NO_ERROR) return rc;
      }
      final = g_byte_count == before;
      continue;
    }
    final = false;
    Consume(taken);
    if (has_key) {
      // The time stamp wraps, as a ULONG of milliseconds does.
      key.time = static_cast<ULONG>(sys::NowMs());
      g_key = key;
      g_have_key = true;
    }
  }
  return NO_ERROR;
}

// Looks for a key without waiting; *key gets it, or a record with no
// status bits when there is none.
APIRET Poll(KBDKEYINFO* key) {
  APIRET rc = NO_ERROR;
  if (!g_have_key) {
    rc = TerminalReadIfSignalled(g_bytes, sizeof g_bytes, &g_byte_count);
    if (rc == NO_ERROR) rc = DecodeBuffered();
  }
  *key = g_have_key ? g_key : KBDKEYINFO{};
  return rc;
}

}  // namespace

APIRET KbdPeek(KBDKEYINFO* key, HKBD keyboard) {
  *key = KBDKEYINFO{};
  APIRET rc = Prepare(keyboard);
  if (rc != NO_ERROR) return rc;
  return Poll(key);
}

APIRET KbdCharIn(KBDKEYINFO* key, USHORT wait, HKBD keyboard) {
  *key = KBDKEYINFO{};
  if (wait != IO_WAIT && wait != IO_NOWAIT) return EINVAL;
  for (;;) {
    // Again on every round: a stop and continue may have given the terminal
    // back, or left the job in the background.
    APIRET rc = Prepare(keyboard);
    if (rc == NO_ERROR) rc = Poll(key);
    if (rc != NO_ERROR) return rc;
    if (g_have_key) {
      g_have_key = false;
      return NO_ERROR;
    }
    if (wait == IO_NOWAIT) return NO_ERROR;
    rc = TerminalAwaitInput();
    if (rc != NO_ERROR) return rc;
  }
}
