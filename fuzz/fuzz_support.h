// What the fuzz targets share: turning the fuzzer's bytes into an argument
// vector, and stopping loudly when a property fails.
#ifndef KELDRUNE_FUZZ_FUZZ_SUPPORT_H_
#define KELDRUNE_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Aborts so that libFuzzer keeps the input as a crash; the message names the
// property, which a plain abort would not.
[[noreturn]] inline void FuzzPropertyFailed(const char* property,
                                            const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, property);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : FuzzPropertyFailed(#condition, __FILE__, __LINE__))

// Splits the input on NUL bytes into at most `max_pieces` arguments. Empty
// input is no arguments at all; a final NUL ends the last argument rather
// than starting an empty one, so "a\0\0" is "a" and "", and every vector,
// empty arguments included, has an input that gives it.
inline std::vector<std::string> SplitOnNul(const uint8_t* data, size_t size,
                                           size_t max_pieces) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < size && pieces.size() < max_pieces) {
    size_t end = start;
    while (end < size && data[end] != 0) end++;
    pieces.emplace_back(reinterpret_cast<const char*>(data) + start,
                        end - start);
    start = end + 1;
  }
  return pieces;
}

#endif  // KELDRUNE_FUZZ_FUZZ_SUPPORT_H_
