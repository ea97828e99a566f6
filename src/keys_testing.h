// The key reader's hook for tests, which run many watches in one process.
#ifndef KELDRUNE_KEYS_TESTING_H_
#define KELDRUNE_KEYS_TESTING_H_

// Drops a held second code of a two-code key.
void ForgetPendingKey();

#endif  // KELDRUNE_KEYS_TESTING_H_
