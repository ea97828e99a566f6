// Placeholder: the key decoder is being written.
#include "platform/key_decoder.h"
size_t DecodeKey(const unsigned char*, size_t length, bool, KBDKEYINFO*, bool* has_key) { *has_key = false; return length; }
