// The window module's hook for a test build of the program. The program
// links none, so it does nothing there.
#ifndef KELDRUNE_PLATFORM_WINDOW_TESTING_H_
#define KELDRUNE_PLATFORM_WINDOW_TESTING_H_

// Called, where a test build links one in, between choosing a free
// virtual console and taking it: a test widens that moment as it needs, to
// let another process choose or take the same console meanwhile.
extern "C" void WindowTestConsoleChosen(int number) __attribute__((weak));

#endif  // KELDRUNE_PLATFORM_WINDOW_TESTING_H_
