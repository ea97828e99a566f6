/*
 * Turns keystroke records into a stream of single codes, with g_second_code carrying a two-code
 * key's scan code from one ReadKey call to the next.
 */
#include "keys.h"

#include "keys_testing.h"
#include "platform/os2.h"

namespace {

const HKBD kKeyboard = 0;
const int kNone = -1;

// The second code of a two-code key, between the two reads that return it.
int g_second_code = kNone;

}  // namespace

bool KeyWaiting() {
  // KbdCharIn has already removed this key, so a peek would miss its held half.
  if (g_second_code != kNone) return true;
  KBDKEYINFO key = {};
  if (KbdPeek(&key, kKeyboard) != NO_ERROR) return false;
  return (key.fbStatus & KBDTRF_FINAL_CHAR_IN) != 0;
}

int ReadKey() {
  if (g_second_code != kNone) {
    int code = g_second_code;
    g_second_code = kNone;
    return code;
  }
  KBDKEYINFO key = {};
  if (KbdCharIn(&key, IO_WAIT, kKeyboard) != NO_ERROR) return -1;
  // A 224 without the extended flag is a character in its own right, so nothing is held.
  if ((key.fbStatus & KBDTRF_EXTENDED_CODE) != 0 &&
      (key.chChar == 0 || key.chChar == 224)) {
    g_second_code = key.chScan;
  }
  return key.chChar;
}

void ForgetPendingKey() { g_second_code = kNone; }
