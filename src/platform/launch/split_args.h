// Splits an argument text into arguments the way the supervisor's own command
// line is split: blanks separate, double quotes group and join, "" alone is an
// empty argument, and a run of backslashes matters only before a quote.
#ifndef KELDRUNE_PLATFORM_LAUNCH_SPLIT_ARGS_H_
#define KELDRUNE_PLATFORM_LAUNCH_SPLIT_ARGS_H_

#include <string>
#include <vector>

std::vector<std::string> SplitArgumentText(const std::string& text);

#endif  // KELDRUNE_PLATFORM_LAUNCH_SPLIT_ARGS_H_
