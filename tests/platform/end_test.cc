// KELDRUNE_GRACE as a careful user writes it: seconds, a fraction, the
// units of GNU timeout; and what is no grace, which leaves the default.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/run/grace.h"

namespace {

struct GraceCase {
  const char* text;
  bool is_grace;
  int64_t milliseconds;
};

constexpr int64_t kLongest = 1000000000000;  // some thirty years

const GraceCase kGraces[] = {
    {nullptr, true, kDefaultGraceMs},  // unset
    {"", true, kDefaultGraceMs},       // set empty, as `KELDRUNE_GRACE= ...`
    {"0", true, 0},                    // the kill at once
    {"0.000", true, 0},
    {"2", true, 2000},
    {"10", true, 10000},
    {"007", true, 7000},
    {"0.5", true, 500},
    {".5", true, 500},
    {"5.", true, 5000},
    {"1.2345", true, 1235},     // a fraction of a millisecond rounds up
    {"0.0001", true, 1},        // so only 0 is no grace at all
    {"0.0000000001", true, 1},  // even past the ninth decimal
    {"3s", true, 3000},         // the units of GNU timeout
    {"1.5m", true, 90000},
    {"2h", true, 7200000},
    {"1d", true, 86400000},
    {"99999999999999999999", true, kLongest},  // too long to count
    {"999999999999d", true, kLongest},
    {"-1", false, kDefaultGraceMs},  // no sign
    {"+1", false, kDefaultGraceMs},
    {" 2", false, kDefaultGraceMs},  // no blank
    {"2 ", false, kDefaultGraceMs},
    {"1e3", false, kDefaultGraceMs},  // no exponent
    {"0x10", false, kDefaultGraceMs},
    {"2x", false, kDefaultGraceMs},  // no other unit
    {"2ms", false, kDefaultGraceMs},
    {"abc", false, kDefaultGraceMs},
    {".", false, kDefaultGraceMs},  // no digit
    {"s", false, kDefaultGraceMs},
    {"1.2.3", false, kDefaultGraceMs},
};

TEST(Grace, ReadsWhatKeldruneGraceGives) {
  for (const GraceCase& c : kGraces) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    int64_t milliseconds = -1;
    EXPECT_EQ(c.is_grace, ParseGrace(c.text, &milliseconds));
    EXPECT_EQ(c.milliseconds, milliseconds);
  }
}

}  // namespace
