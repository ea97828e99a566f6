// KELDRUNE_GRACE, read.
#include "platform/run/grace.h"

#include <algorithm>

namespace {

// Some thirty years: as good as no limit, and far from overflowing a
// deadline on the monotonic clock in nanoseconds.
constexpr uint64_t kLongestGraceMs = 1000000000000;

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
