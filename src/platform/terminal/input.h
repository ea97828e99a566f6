// What the keyboard calls (keyboard.cc) need of the terminal that
// terminal.cc owns: the terminal made ready, its bytes read, and waits for
// more. Nothing outside the terminal module uses these; terminal.h is its
// interface to the rest of the platform.
#ifndef KELDRUNE_PLATFORM_TERMINAL_INPUT_H_
#define KELDRUNE_PLATFORM_TERMINAL_INPUT_H_

#include <cstddef>
#include <cstdint>

#include "platform/os2.h"

// Everything a keyboard call needs before it reads: the controlling
// terminal open, the process in its foreground, and the terminal taken.
// Returns 0 or an errno value (EIO for a background job).
APIRET TerminalMakeReady();

// Reads what the terminal has, without waiting, into buffer[*length, size),
// and moves *length on. Returns 0, or an error when the terminal hung up
// (EIO) or turned the read down.
APIRET TerminalReadAvailable(unsigned char* buffer, std::size_t size,
                             std::size_t* length);

// The same, but only when input may have come since the last read: while
// SIGIO reports the terminal's input, a key test reads only after a signal
// said input came, so a slice of the watch costs no system call.
APIRET TerminalReadIfSignalled(unsigned char* buffer, std::size_t size,
                               std::size_t* length);

// When the latest byte arrived, on sys::NowMs, or -1 when that is not known
// (no input signals, or no input yet).
int64_t TerminalLastInputMs();

// Waits until the terminal has input or `deadline_ms` (on sys::NowMs)
// passes; *ready tells which. Returns 0 or an errno value.
APIRET TerminalWaitUntil(int64_t deadline_ms, bool* ready);

// Waits without end for input. Returns 0 when input came or a signal did
// (a stop and continue may have given the terminal back, which the caller
// must take again), or an errno value.
APIRET TerminalAwaitInput();

#endif  // KELDRUNE_PLATFORM_TERMINAL_INPUT_H_
