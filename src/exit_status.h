// The supervisor's exit statuses, one meaning each:
//   0  the allowance was used up and the child's tree ended, or the usage
//      text was asked for (-?)
//   1  the command line was refused: the usage text was printed
//   3  the program could not be started: the start error was printed
// A run left unlimited by Esc never ends by the supervisor's own doing.
#ifndef KELDRUNE_EXIT_STATUS_H_
#define KELDRUNE_EXIT_STATUS_H_

const int kExitDone = 0;
const int kExitRefused = 1;
const int kExitStartFailed = 3;

#endif  // KELDRUNE_EXIT_STATUS_H_
