// Reading the command line into a run request.
#ifndef KELDRUNE_COMMAND_LINE_H_
#define KELDRUNE_COMMAND_LINE_H_

#include <cstdint>

// Longest program name and argument text; each field holds a terminator too.
const int kTextMax = 127;
// Longest argument from position 2 on.
const int kArgumentMax = 255;

// What the user asked for. Built once and read for the rest of the run.
struct RunRequest {
  char program_name[kTextMax + 1];
  char argument_text[kTextMax + 1];
  // The counts as the user typed them, 0 when not given.
  int32_t days;
  int32_t hours;
  int32_t minutes;
  int32_t seconds;
  // Milliseconds. Wider than the counts: thirty days must stay thirty days.
  int64_t allowance;
};

// Fills *request from the argument vector and returns true, or prints the
// usage text and returns false with the exit status in *status.
bool ParseCommandLine(int argc, char* const argv[], RunRequest* request,
                      int* status);

// Prints the usage text, naming the program as `argv0`.
void PrintUsage(const char* argv0);

// The allowance in milliseconds that the four counts add up to. Exact for
// any counts: the widest total is far inside 64 bits.
int64_t ComputeAllowance(int32_t days, int32_t hours, int32_t minutes,
                         int32_t seconds);

#endif  // KELDRUNE_COMMAND_LINE_H_
