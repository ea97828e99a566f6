// The supervisor's exit statuses, one meaning each:
//   0      the allowance was used up and the child's tree ended, or the
//          usage text was asked for (-?)
//   1      the command line was refused: the usage text was printed
//   3      the program could not be started: the start error was printed
//   128+N  the run was stopped by signal N (Ctrl-C, SIGTERM, a hang-up, a
//          fault...): keldrune dies by the signal, which a shell reports
//          so, or, as the first process of a PID namespace, which the
//          signal does not end, exits with 128+N itself
// The entry routine returns the first three; the run's end in the platform
// (platform/run/end.cc) gives the last. A run left unlimited by Esc never
// ends by the supervisor's own doing.
#ifndef KELDRUNE_EXIT_STATUS_H_
#define KELDRUNE_EXIT_STATUS_H_

const int kExitDone = 0;
const int kExitRefused = 1;
const int kExitStartFailed = 3;

#endif  // KELDRUNE_EXIT_STATUS_H_
