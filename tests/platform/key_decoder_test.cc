#include "platform/terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const UCHAR kKey = KBDTRF_FINAL_CHAR_IN;
const UCHAR kTwoCode = KBDTRF_FINAL_CHAR_IN | KBDTRF_EXTENDED_CODE;

struct Case {
  std::string bytes;
  bool final;
  size_t taken;
  bool has_key;
  UCHAR ch;
  UCHAR scan;
  UCHAR status;
};

const Case kCases[] = {
    // Ordinary bytes are their own character, with the PC key's scan code.
    {"x", true, 1, true, 'x', 0x2D, kKey},
    {"Q", false, 1, true, 'Q', 0x10, kKey},  // needs no wait
    {"1", true, 1, true, '1', 0x02, kKey},
    {" ", true, 1, true, ' ', 0x39, kKey},
    {"\r", true, 1, true, '\r', 0x1C, kKey},    // Enter
    {"\n", true, 1, true, '\n', 0x1C, kKey},    // Enter, as a newline
    {"\t", true, 1, true, '\t', 0x0F, kKey},    // Tab
    {"\x7f", true, 1, true, 0x7F, 0x0E, kKey},  // Backspace
    {"\x08", true, 1, true, 0x08, 0x0E, kKey},  // Backspace as Ctrl-H
    {"\x01", true, 1, true, 0x01, 0x1E, kKey},  // Ctrl-A
    {"]", true, 1, true, ']', 0, kKey},         // only Alt+] has scan 0x1B
    {"\xe9", true, 1, true, 0xE9, 0, kKey},     // not ASCII: no PC key
    {"\xe0", true, 1, true, 0xE0, 0, kKey},     // 224 alone is no two-code key
    {"ab", true, 1, true, 'a', 0x1E, kKey},     // one key at a time
    // Esc: a lone one waits for more, then is the Esc key.
    {"\x1b", false, 0, false, 0, 0, 0},
    {"\x1b", true, 1, true, 27, 0x01, kKey},
    {"\x1b\x1b", false, 1, true, 27, 0x01, kKey},  // Esc Esc: the first
    {"\x1b\x1b[A", false, 1, true, 27, 0x01, kKey},
    // Cursor and editing keys: 224 and the scan code.
    {"\x1b[A", false, 3, true, 224, 0x48, kTwoCode},  // Up
    {"\x1b[B", false, 3, true, 224, 0x50, kTwoCode},  // Down
    {"\x1b[C", false, 3, true, 224, 0x4D, kTwoCode},  // Right
    {"\x1b[D", false, 3, true, 224, 0x4B, kTwoCode},  // Left
    {"\x1b[H", false, 3, true, 224, 0x47, kTwoCode},  // Home
    {"\x1b[F", false, 3, true, 224, 0x4F, kTwoCode},  // End
    {"\x1bOA", false, 3, true, 224, 0x48, kTwoCode},  // Up, application mode
    {"\x1bOH", false, 3, true, 224, 0x47, kTwoCode},  // Home, application mode
    {"\x1bOF", false, 3, true, 224, 0x4F, kTwoCode},  // End, application mode
    {"\x1b[1;5A", false, 6, true, 224, 0x48, kTwoCode},  // Ctrl+Up is Up
    {"\x1b[1;2D", false, 6, true, 224, 0x4B, kTwoCode},  // Shift+Left
    {"\x1b[1~", false, 4, true, 224, 0x47, kTwoCode},    // Home
    {"\x1b[2~", false, 4, true, 224, 0x52, kTwoCode},    // Insert
    {"\x1b[3~", false, 4, true, 224, 0x53, kTwoCode},    // Delete
    {"\x1b[3;5~", false, 6, true, 224, 0x53, kTwoCode},  // Ctrl+Delete
    {"\x1b[4~", false, 4, true, 224, 0x4F, kTwoCode},    // End
    {"\x1b[5~", false, 4, true, 224, 0x49, kTwoCode},    // PgUp
    {"\x1b[6~", false, 4, true, 224, 0x51, kTwoCode},    // PgDn
    {"\x1b[7~", false, 4, true, 224, 0x47, kTwoCode},    // rxvt Home
    {"\x1b[8~", false, 4, true, 224, 0x4F, kTwoCode},    // rxvt End
    // Function keys: 0 and the scan code.
    {"\x1bOP", false, 3, true, 0, 0x3B, kTwoCode},      // F1
    {"\x1bOS", false, 3, true, 0, 0x3E, kTwoCode},      // F4
    {"\x1b[1;5P", false, 6, true, 0, 0x3B, kTwoCode},   // Ctrl+F1
    {"\x1b[11~", false, 5, true, 0, 0x3B, kTwoCode},    // F1
    {"\x1b[15~", false, 5, true, 0, 0x3F, kTwoCode},    // F5
    {"\x1b[17~", false, 5, true, 0, 0x40, kTwoCode},    // F6
    {"\x1b[21~", false, 5, true, 0, 0x44, kTwoCode},    // F10
    {"\x1b[23~", false, 5, true, 0, 0x85, kTwoCode},    // F11
    {"\x1b[24;2~", false, 7, true, 0, 0x86, kTwoCode},  // Shift+F12
    {"\x1b[[A", false, 4, true, 0, 0x3B, kTwoCode},     // console F1
    {"\x1b[[E", false, 4, true, 0, 0x3F, kTwoCode},     // console F5
    {"\x1b[Ax", false, 3, true, 224, 0x48, kTwoCode},   // leaves the rest
    // Alt with a printable key: 0 and that key's scan code.
    {"\x1b"
     "a",
     false, 2, true, 0, 0x1E, kTwoCode},
    {"\x1b"
     "A",
     false, 2, true, 0, 0x1E, kTwoCode},  // shift does not matter
    {"\x1bq", false, 2, true, 0, 0x10, kTwoCode},
    {"\x1b]", false, 2, true, 0, 0x1B, kTwoCode},  // the one scan code 27
    {"\x1b}", false, 2, false, 0, 0, 0},           // Alt+}: no second 27
    {"\x1b;", false, 2, true, 0, 0x27, kTwoCode},
    {"\x1b\\", false, 2, true, 0, 0x2B, kTwoCode},
    {"\x1b/", false, 2, true, 0, 0x35, kTwoCode},
    {"\x1b ", false, 2, true, 0, 0x39, kTwoCode},
    {"\x1b"
     "1",
     false, 2, true, 0, 0x78, kTwoCode},  // digits move up
    {"\x1b"
     "0",
     false, 2, true, 0, 0x81, kTwoCode},
    {"\x1b!", false, 2, true, 0, 0x78, kTwoCode},  // Alt+Shift+1
    {"\x1b-", false, 2, true, 0, 0x82, kTwoCode},
    {"\x1b+", false, 2, true, 0, 0x83, kTwoCode},     // the = key
    {"\x1b\r", false, 2, true, 0, 0x1C, kTwoCode},    // Alt+Enter
    {"\x1b\x7f", false, 2, true, 0, 0x0E, kTwoCode},  // Alt+Backspace
    {"\x1b\x01", false, 2, false, 0, 0, 0},           // Alt+Ctrl-A: no key
    // ESC [ and ESC O alone are Alt+[ and Alt+O once nothing more comes.
    {"\x1b[", false, 0, false, 0, 0, 0},
    {"\x1b[", true, 2, true, 0, 0x1A, kTwoCode},
    {"\x1bO", false, 0, false, 0, 0, 0},
    {"\x1bO", true, 2, true, 0, 0x18, kTwoCode},
    // Unfinished sequences wait, then go without a key.
    {"\x1b[1;5", false, 0, false, 0, 0, 0},
    {"\x1b[1;5", true, 5, false, 0, 0, 0},
    {"\x1b[[", false, 0, false, 0, 0, 0},
    {"\x1b[[", true, 3, false, 0, 0, 0},
    {"\x1bO5", false, 0, false, 0, 0, 0},
    // Unknown sequences are taken whole, without a key.
    {"\x1b[200~", false, 6, false, 0, 0, 0},  // start of a paste
    {"\x1b[99~", false, 5, false, 0, 0, 0},
    {"\x1b[Z", false, 3, false, 0, 0, 0},      // Shift+Tab
    {"\x1b[?1;2c", false, 7, false, 0, 0, 0},  // a terminal's answer
    {"\x1b[1 q", false, 5, false, 0, 0, 0},    // with an intermediate
    {"\x1bOx", false, 3, false, 0, 0, 0},
    {"\x1b[[z", false, 4, false, 0, 0, 0},
    // A control byte inside a sequence ends it just before that byte.
    {"\x1b[1\x1b[A", false, 3, false, 0, 0, 0},
    {"\x1b[\r", false, 2, false, 0, 0, 0},
    {"\x1bO\x1b", false, 2, false, 0, 0, 0},
    // Parameters without end are dropped at the limit, not waited for.
    {"\x1b[" + std::string(40, '1') + "~", false, 34, false, 0, 0, 0},
    {"\x1b[" + std::string(32, '1') + "~", false, 35, false, 0, 0, 0},
};

TEST(KeyDecoder, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) +
                 (c.final ? " final" : " not final"));
    KBDKEYINFO key = {};
    key.chChar = 0x55;
    bool has_key = !c.has_key;
    size_t taken =
        DecodeKey(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                  c.bytes.size(), c.final, &key, &has_key);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(has_key, c.has_key);
    if (c.has_key && has_key) {
      EXPECT_EQ(key.chChar, c.ch);
      EXPECT_EQ(key.chScan, c.scan);
      EXPECT_EQ(key.fbStatus, c.status);
    }
  }
}

TEST(KeyDecoder, KeysInARow) {
  const std::string bytes =
      "a\x1b[A\x1b[200~\x1bOP\x1b\x1b[1;5C\x1bx\r\x1b[3~\x1b";
  struct Expected {
    UCHAR ch;
    UCHAR scan;
  };
  const std::vector<Expected> expected = {
      {'a', 0x1E}, {224, 0x48},  {0, 0x3B},   {27, 0x01}, {224, 0x4D},
      {0, 0x2D},   {'\r', 0x1C}, {224, 0x53}, {27, 0x01}};
  std::vector<Expected> got;
  size_t at = 0;
  while (at < bytes.size()) {
    KBDKEYINFO key = {};
    bool has_key = false;
    size_t taken =
        DecodeKey(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                  bytes.size() - at, true, &key, &has_key);
    ASSERT_GE(taken, 1u);
    ASSERT_LE(taken, bytes.size() - at);
    at += taken;
    if (has_key) got.push_back({key.chChar, key.chScan});
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].ch, expected[i].ch) << "key " << i;
    EXPECT_EQ(got[i].scan, expected[i].scan) << "key " << i;
  }
}

// Every split of an arrow key, decoded as bytes trickle in, comes out as
// the arrow and never as Esc.
TEST(KeyDecoder, ArrowArrivingInPiecesIsNeverEsc) {
  const std::string arrow = "\x1b[1;5A";
  for (size_t have = 1; have < arrow.size(); have++) {
    KBDKEYINFO key = {};
    bool has_key = true;
    EXPECT_EQ(DecodeKey(reinterpret_cast<const unsigned char*>(arrow.data()),
                        have, false, &key, &has_key),
              0u)
        << have << " bytes";
    EXPECT_FALSE(has_key);
  }
}

}  // namespace
