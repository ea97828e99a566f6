// Runs arbitrary terminal input through the key decoder, as the keyboard
// reader would, and checks what the supervisor relies on in every key record.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/os2.h"
#include "platform/terminal/key_decoder.h"

namespace {

const uint8_t kEsc = 0x1B;

// What must hold for every key the decoder makes from bytes[0, taken).
void CheckKey(const uint8_t* bytes, size_t taken, const KBDKEYINFO& key) {
  FUZZ_CHECK((key.fbStatus & KBDTRF_FINAL_CHAR_IN) != 0);
  // The watch loop reads a 27 as Esc, so only the Esc key may give one, as
  // either code.
  if (key.chChar == 27) FUZZ_CHECK(taken == 1 && bytes[0] == kEsc);
  if (key.chScan == 27) {
    FUZZ_CHECK(key.chChar == 0 && (key.fbStatus & KBDTRF_EXTENDED_CODE) != 0);
    FUZZ_CHECK(taken == 2 && bytes[0] == kEsc && bytes[1] == ']');  // Alt+]
  }
  if ((key.fbStatus & KBDTRF_EXTENDED_CODE) != 0) {
    FUZZ_CHECK(key.chChar == 0 || key.chChar == 224);
  }
}

bool SameKey(const KBDKEYINFO& a, const KBDKEYINFO& b) {
  return a.chChar == b.chChar && a.chScan == b.chScan &&
         a.fbStatus == b.fbStatus && a.bNlsShift == b.bNlsShift &&
         a.fsState == b.fsState && a.time == b.time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const uint8_t* rest = data + at;
    const size_t remaining = size - at;

    KBDKEYINFO key = {};
    bool has_key = false;
    const size_t taken = DecodeKey(rest, remaining, true, &key, &has_key);
    // With nothing more to come, every call must move on, and never past the
    // end: together, every byte is taken exactly once.
    FUZZ_CHECK(taken >= 1 && taken <= remaining);
    if (has_key) CheckKey(rest, taken, key);

    // Without the last word, the decoder may only wait on an escape, and when
    // it does not wait, the answer must be the one it gives with it.
    KBDKEYINFO early_key = {};
    bool early_has_key = false;
    const size_t early_taken =
        DecodeKey(rest, remaining, false, &early_key, &early_has_key);
    FUZZ_CHECK(early_taken <= remaining);
    if (early_taken == 0) {
      FUZZ_CHECK(rest[0] == kEsc);
    } else {
      FUZZ_CHECK(early_taken == taken && early_has_key == has_key);
      if (has_key) FUZZ_CHECK(SameKey(early_key, key));
    }

    at += taken;
  }
  return 0;
}
