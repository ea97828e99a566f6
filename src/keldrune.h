// The supervisor's entry routine. The platform's start-up prepares the
// process (output buffering, signals) and calls it; its result is the exit
// status, one of those exit_status.h lists.
#ifndef KELDRUNE_KELDRUNE_H_
#define KELDRUNE_KELDRUNE_H_

int KeldruneMain(int argc, char* argv[]);

#endif  // KELDRUNE_KELDRUNE_H_
