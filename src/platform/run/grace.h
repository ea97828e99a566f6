// The grace: how long the tree is given, once asked to end, before it is
// killed. KELDRUNE_GRACE sets it.
#ifndef KELDRUNE_PLATFORM_RUN_GRACE_H_
#define KELDRUNE_PLATFORM_RUN_GRACE_H_

#include <cstdint>

// The grace when KELDRUNE_GRACE does not give one.
constexpr int64_t kDefaultGraceMs = 2000;

// Reads a grace as KELDRUNE_GRACE gives it, into *milliseconds: a number of
// seconds, with a fraction if wanted (0.5), and optionally the unit as
// GNU timeout takes it: s (seconds), m (minutes), h (hours), d (days).
// Nothing else: no sign, no blank, no exponent. A fraction is rounded up to
// the next millisecond, so that only 0 means no grace; a grace too long to
// count is taken as the longest there is, some thirty years. Null or empty
// text is the default. Returns false for text that is no grace, and then
// gives the default.
bool ParseGrace(const char* text, int64_t* milliseconds);

#endif  // KELDRUNE_PLATFORM_RUN_GRACE_H_
