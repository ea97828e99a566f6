// A free Linux virtual console for the child, when the supervisor's own
// terminal is one. The supervisor opens it itself (no helper runs there),
// keeps it open for the line said when the program ends by itself, and
// deallocates it when the run ends.
#ifndef KELDRUNE_PLATFORM_WINDOW_CONSOLE_H_
#define KELDRUNE_PLATFORM_WINDOW_CONSOLE_H_

#include <cstddef>
#include <string>

// The number of the virtual console that is the supervisor's controlling
// terminal, or 0 when that is no virtual console.
int OwnConsole();

// Opens the first free console (as VT_OPENQRY answers, but never the one
// on screen) and clears it, without switching to it. On success *terminal is a
// descriptor of it for the child (close-on-exec) and *number its number; on
// failure *reason says why in a few words.
bool ConsoleOpen(int* terminal, int* number, std::string* reason);

// Writes on the program's console, while it is held. Never waits: what a
// console whose output is stopped does not take is dropped.
// Async-signal-safe.
void ConsoleWrite(const char* text, std::size_t size);

// Lets the console go: closes it and deallocates it once nothing holds it,
// unless it is on screen: the console on screen is never switched.
// Async-signal-safe; later calls do nothing.
void ConsoleRelease();

// In the guard (WindowGuardDescriptors): closes the supervisor's own
// descriptor of the program's console without deallocating it, which a
// later ConsoleRelease does, and puts in `keep` the descriptors that needs:
// the supervisor's own terminal, the console's lock (held until the
// console is deallocated, so that no other keldrune takes it meanwhile) and
// the directory of its record. Returns how many; 0 when no console is held.
int ConsoleKeepForRelease(int* keep, int capacity);

// The keys that show console `number` from a text console.
std::string ConsoleKey(int number);

#endif  // KELDRUNE_PLATFORM_WINDOW_CONSOLE_H_
