// The console key test and key read over the keyboard calls. A two-code key
// (first code 0 or 224) gives its scan code on the read after the first.
#ifndef KELDRUNE_KEYS_H_
#define KELDRUNE_KEYS_H_

// True when a key code can be read without waiting.
bool KeyWaiting();

// The next key code, 0 to 255, or -1 when the keyboard cannot be read.
int ReadKey();

#endif  // KELDRUNE_KEYS_H_
