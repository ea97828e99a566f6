// The helpers of the plain flow that allocate: where a program is looked
// for on PATH, the pointer arrays exec takes, the environment a started
// program is given, how a process ended, in words, and a whole file's text.
// Never in a signal handler or a forked child; sys.h holds what may run
// there.
#ifndef KELDRUNE_PLATFORM_SYS_TEXT_H_
#define KELDRUNE_PLATFORM_SYS_TEXT_H_

#include <string>
#include <vector>

#include "platform/sys/sys.h"

namespace sys {

// The places execvp tries for `name`, in order: the name itself when it
// has a slash, else the name in each directory of PATH, an empty entry
// meaning the current directory (/bin:/usr/bin when PATH is unset).
std::vector<std::string> SearchPlaces(const std::string& name);

// Where `name` runs from: itself when it has a slash, else the first of
// its SearchPlaces that may be run, as posix_spawnp would find it. False
// when there is none.
bool FindOnPath(const std::string& name, std::string* program);

// The whole of the file at `path` (a /proc file, say, whose size stat
// does not tell) into *text. False when it cannot be opened or read.
bool ReadFile(const char* path, std::string* text);

// Pointers to each of *texts, then a null pointer: the arguments or the
// environment as execve takes them. They point into *texts, which must
// outlive them unchanged.
std::vector<char*> Pointers(std::vector<std::string>* texts);

// The supervisor's environment without the variables `names` names (bare
// names, without '='): what a program it starts is given when those would
// mislead it.
std::vector<std::string> EnvironmentWithout(
    const std::vector<std::string>& names);

// sys::Say of a line made here.
inline void Say(const std::string& line) { Say(line.c_str()); }

// How a process of `name` ended, from its wait status, in a few words:
// "NAME ended with status N", or "NAME ended by signal N".
std::string HowItEnded(const std::string& name, int wait_status);

}  // namespace sys

#endif  // KELDRUNE_PLATFORM_SYS_TEXT_H_
