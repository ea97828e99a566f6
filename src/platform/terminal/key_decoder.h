// Turns the bytes a terminal sends into OS/2 key records. A pure function of
// its input, so a table can test it.
#ifndef KELDRUNE_PLATFORM_TERMINAL_KEY_DECODER_H_
#define KELDRUNE_PLATFORM_TERMINAL_KEY_DECODER_H_

#include <cstddef>

#include "platform/os2.h"

// Decodes the first key in bytes[0, length). Returns the number of bytes it
// takes, with *has_key telling whether they make a key (an unrecognised
// escape sequence is taken whole and makes none). Returns 0 when the bytes
// may be the start of a longer sequence and `final` is false: the caller
// waits briefly for more and calls again, with `final` true once nothing
// more came. With `final` true and length > 0 it always takes at least one
// byte.
size_t DecodeKey(const unsigned char* bytes, size_t length, bool final,
                 KBDKEYINFO* key, bool* has_key);

#endif  // KELDRUNE_PLATFORM_TERMINAL_KEY_DECODER_H_
