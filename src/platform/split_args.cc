// Placeholder: the splitter is being written.
#include "platform/split_args.h"
std::vector<std::string> SplitArgumentText(const std::string&) { return {}; }
