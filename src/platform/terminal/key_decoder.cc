#include "platform/terminal/key_decoder.h"

#include <cstring>
#include <initializer_list>

namespace {

const unsigned char kEsc = 0x1B;
const UCHAR kEscScan = 0x01;
const UCHAR kEnterScan = 0x1C;
const UCHAR kTabScan = 0x0F;
const UCHAR kBackspaceScan = 0x0E;
const UCHAR kRightBracketScan = 0x1B;

// Character codes that announce a two-code key: 224 for the cursor and
// editing keys, 0 for the function keys and Alt combinations.
const UCHAR kEditingLead = 224;
const UCHAR kFunctionLead = 0;

// The longest parameter string of a sequence we wait for; anything longer is
// noise and is dropped rather than buffered without end.
const size_t kMaxParameterBytes = 32;

// One row of the US PC keyboard: its unshifted and shifted characters and
// the scan code of its first key.
struct KeyRow {
  const char* plain;
  const char* shifted;
  UCHAR first_scan;
};

const KeyRow kRows[] = {
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"zxcvbnm,./", "ZXCVBNM<>?", 0x2C},
};

// The scan code of the key that types printable ASCII character c, shifted
// or not; 0 if none.
UCHAR PrintableScan(unsigned char c) {
  if (c == ' ') return 0x39;
  if (c == '\\' || c == '|') return 0x2B;
  for (const KeyRow& row : kRows) {
    for (const char* keys : {row.plain, row.shifted}) {
      const char* at = std::strchr(keys, c);
      if (c != '\0' && at != nullptr) {
        return static_cast<UCHAR>(row.first_scan + (at - keys));
      }
    }
  }
  return 0;
}

bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }
bool IsParameter(unsigned char c) { return c >= 0x30 && c <= 0x3F; }
bool IsIntermediate(unsigned char c) { return c >= 0x20 && c <= 0x2F; }
bool IsFinal(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// The scan code that goes with a byte typed on its own.
UCHAR PlainScan(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return kEnterScan;
    case '\t':
      return kTabScan;
    case 0x08:
    case 0x7F:
      return kBackspaceScan;
    case kEsc:
      return kEscScan;
  }
  UCHAR scan = 0;
  if (c >= 0x01 && c <= 0x1A) {
    scan = PrintableScan(static_cast<unsigned char>(c + 0x60));  // Ctrl+letter
  } else if (IsPrintable(c)) {
    scan = PrintableScan(c);
  }
  // The supervisor takes a two-code key's scan code as the next key, where
  // 27 would read as Esc; keeping 0x1B to Alt+] alone makes that the one key
  // that can, as it was on the PC.
  return scan == kRightBracketScan ? 0 : scan;
}

// The scan code the PC BIOS gives for Alt with printable character c: the
// digit row moves to 0x78..0x83, other keys keep their own.
UCHAR AltScan(unsigned char c) {
  UCHAR scan = PrintableScan(c);
  if (scan >= 0x02 && scan <= 0x0D) return static_cast<UCHAR>(scan + 0x76);
  return scan;
}

size_t Key(KBDKEYINFO* key, bool* has_key, size_t taken, UCHAR ch, UCHAR scan,
           bool extended) {
  *key = KBDKEYINFO{};
  key->chChar = ch;
  key->chScan = scan;
  key->fbStatus = KBDTRF_FINAL_CHAR_IN;
  if (extended) key->fbStatus |= KBDTRF_EXTENDED_CODE;
  *has_key = true;
  return taken;
}

size_t NoKey(bool* has_key, size_t taken) {
  *has_key = false;
  return taken;
}

// The scan code of a cursor key by the final byte of its sequence
// (ESC [ A, ESC O A, ESC [ 1 ; 5 A ...), or 0.
UCHAR CursorScan(unsigned char final) {
  switch (final) {
    case 'A':
      return 0x48;  // Up
    case 'B':
      return 0x50;  // Down
    case 'C':
      return 0x4D;  // Right
    case 'D':
      return 0x4B;  // Left
    case 'H':
      return 0x47;  // Home
    case 'F':
      return 0x4F;  // End
  }
  return 0;
}

// The scan code of F1..F4 sent as ESC O P..S or ESC [ 1 ; 5 P..S, or 0.
UCHAR FunctionScanByFinal(unsigned char final) {
  if (final >= 'P' && final <= 'S')
    return static_cast<UCHAR>(0x3B + final - 'P');
  return 0;
}

// The key of ESC [ n ~: its lead code and scan code, false if unknown.
bool TildeKey(unsigned number, UCHAR* lead, UCHAR* scan) {
  static const UCHAR kEditing[] = {0,    0x47, 0x52, 0x53, 0x4F,
                                   0x49, 0x51, 0x47, 0x4F};
  if (number >= 1 && number <= 8) {
    *lead = kEditingLead;
    *scan = kEditing[number];
    return true;
  }
  *lead = kFunctionLead;
  if (number >= 11 && number <= 15) {
    *scan = static_cast<UCHAR>(0x3B + number - 11);  // F1..F5
  } else if (number >= 17 && number <= 21) {
    *scan = static_cast<UCHAR>(0x40 + number - 17);  // F6..F10
  } else if (number == 23) {
    *scan = 0x85;  // F11
  } else if (number == 24) {
    *scan = 0x86;  // F12
  } else {
    return false;
  }
  return true;
}

// Whether a parameter string is plain numbers separated by ';', the only
// kind a key sends; private forms (ESC [ ? ..., ESC [ < ...) are not keys.
bool NumericParameters(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!(p[i] >= '0' && p[i] <= '9') && p[i] != ';') return false;
  }
  return true;
}

// The first number of a parameter string; 0 if it is empty. Large values
// stop growing rather than overflow.
unsigned FirstNumber(const unsigned char* p, size_t n) {
  unsigned value = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
    if (value < 1000) value = value * 10 + static_cast<unsigned>(p[i] - '0');
  }
  return value;
}

// ESC [ [ A .. ESC [ [ E: the Linux console's F1..F5.
size_t DecodeConsoleFunction(const unsigned char* bytes, size_t length,
                             bool final, KBDKEYINFO* key, bool* has_key) {
  if (length < 4) return final ? NoKey(has_key, length) : 0;
  unsigned char c = bytes[3];
  if (c >= 'A' && c <= 'E') {
    return Key(key, has_key, 4, kFunctionLead,
               static_cast<UCHAR>(0x3B + c - 'A'), true);
  }
  return NoKey(has_key, IsFinal(c) ? 4 : 3);
}

// ESC [ parameters intermediates final.
size_t DecodeCsi(const unsigned char* bytes, size_t length, bool final,
                 KBDKEYINFO* key, bool* has_key) {
  if (length == 2) {
    if (!final) return 0;
    return Key(key, has_key, 2, kFunctionLead, AltScan('['), true);
  }
  if (bytes[2] == '[') {
    return DecodeConsoleFunction(bytes, length, final, key, has_key);
  }
  size_t end = 2;
  size_t parameters_end = 2;
  while (end < length && end - 2 < kMaxParameterBytes &&
         (IsParameter(bytes[end]) || IsIntermediate(bytes[end]))) {
    if (IsParameter(bytes[end]) && parameters_end == end) parameters_end++;
    end++;
  }
  if (end - 2 >= kMaxParameterBytes) {
    // Too long to be a key: drop it, with its final byte if that is here.
    return NoKey(has_key, end < length && IsFinal(bytes[end]) ? end + 1 : end);
  }
  if (end == length) return final ? NoKey(has_key, length) : 0;
  unsigned char last = bytes[end];
  if (!IsFinal(last)) return NoKey(has_key, end);  // garbled: stop before it
  size_t taken = end + 1;
  const unsigned char* parameters = bytes + 2;
  size_t parameter_count = parameters_end - 2;
  // Intermediates, or parameters after them, make no key.
  if (parameters_end != end || !NumericParameters(parameters, parameter_count))
    return NoKey(has_key, taken);
  if (UCHAR scan = CursorScan(last))
    return Key(key, has_key, taken, kEditingLead, scan, true);
  if (UCHAR scan = FunctionScanByFinal(last))
    return Key(key, has_key, taken, kFunctionLead, scan, true);
  UCHAR lead = 0;
  UCHAR scan = 0;
  if (last == '~' &&
      TildeKey(FirstNumber(parameters, parameter_count), &lead, &scan))
    return Key(key, has_key, taken, lead, scan, true);
  return NoKey(has_key, taken);
}

// ESC O final, with modifier digits some terminals put before the final.
size_t DecodeSs3(const unsigned char* bytes, size_t length, bool final,
                 KBDKEYINFO* key, bool* has_key) {
  if (length == 2) {
    if (!final) return 0;
    return Key(key, has_key, 2, kFunctionLead, AltScan('O'), true);
  }
  size_t end = 2;
  while (end < length && end - 2 < kMaxParameterBytes &&
         IsParameter(bytes[end])) {
    end++;
  }
  if (end - 2 >= kMaxParameterBytes) return NoKey(has_key, end);
  if (end == length) return final ? NoKey(has_key, length) : 0;
  unsigned char last = bytes[end];
  if (!IsFinal(last)) return NoKey(has_key, end);
  size_t taken = end + 1;
  if (UCHAR scan = CursorScan(last))
    return Key(key, has_key, taken, kEditingLead, scan, true);
  if (UCHAR scan = FunctionScanByFinal(last))
    return Key(key, has_key, taken, kFunctionLead, scan, true);
  return NoKey(has_key, taken);
}

}  // namespace

size_t DecodeKey(const unsigned char* bytes, size_t length, bool final,
                 KBDKEYINFO* key, bool* has_key) {
  *has_key = false;
  if (length == 0) return 0;
  unsigned char first = bytes[0];
  if (first != kEsc) {
    return Key(key, has_key, 1, first, PlainScan(first), false);
  }
  if (length == 1) {
    if (!final) return 0;  // the start of a sequence, or the Esc key
    return Key(key, has_key, 1, kEsc, kEscScan, false);
  }
  unsigned char second = bytes[1];
  if (second == kEsc) return Key(key, has_key, 1, kEsc, kEscScan, false);
  if (second == '[') return DecodeCsi(bytes, length, final, key, has_key);
  if (second == 'O') return DecodeSs3(bytes, length, final, key, has_key);
  // Alt+Shift+] would share Alt+]'s scan code 27, which the watch loop takes
  // as Esc; only Alt+] itself may give it.
  if (second == '}') return NoKey(has_key, 2);
  if (IsPrintable(second)) {
    return Key(key, has_key, 2, kFunctionLead, AltScan(second), true);
  }
  if (second == '\r' || second == '\n') {
    return Key(key, has_key, 2, kFunctionLead, kEnterScan, true);
  }
  if (second == 0x7F || second == 0x08) {
    return Key(key, has_key, 2, kFunctionLead, kBackspaceScan, true);
  }
  return NoKey(has_key, 2);  // Alt with some other control key: no PC key
}
