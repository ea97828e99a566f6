// Feeds arbitrary argument vectors to the command-line reader and checks the
// run request it builds against a small model of the usage text's rules,
// written apart from the reader so that the two can disagree.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"

namespace {

// More arguments add nothing the fuzzer cannot find with fewer.
const size_t kMaxArguments = 64;

// What the model says the reader must do with an argument vector.
struct Outcome {
  bool accepted = false;
  int status = 0;
  std::string program_name;
  std::string argument_text;
  int64_t counts[4] = {0, 0, 0, 0};  // days, hours, minutes, seconds
};

Outcome Refused(int status) {
  Outcome outcome;
  outcome.status = status;
  return outcome;
}

bool IsCountBlank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Leading blanks, one sign, then digits up to the first non-digit; no digits
// is 0. Returns false when the value lies outside a signed 32-bit count.
bool ModelCount(const std::string& value, int64_t* count) {
  size_t i = 0;
  while (i < value.size() && IsCountBlank(value[i])) i++;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    i++;
  }
  // Far past the 32-bit range, yet nowhere near overflowing 64 bits.
  const int64_t kCap = int64_t{1} << 40;
  int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
    magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > kCap) magnitude = kCap;
  }
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < INT32_MIN || signed_value > INT32_MAX) return false;
  *count = signed_value;
  return true;
}

Outcome Model(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[1].size() > 127) return Refused(1);
  Outcome outcome;
  outcome.accepted = true;
  outcome.program_name = arguments[1];
  for (size_t i = 2; i < arguments.size(); i++) {
    const std::string& argument = arguments[i];
    if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) {
      continue;  // not an option, at any length
    }
    if (argument.size() > 255) return Refused(1);
    const char letter = argument.size() > 1 ? argument[1] : '\0';
    const std::string value = argument.size() > 2 ? argument.substr(2) : "";
    int count_index = -1;
    switch (letter) {
      case '?':
        return Refused(0);
      case 'a':
      case 'A':
        if (value.size() > 127) return Refused(1);
        outcome.argument_text = value;
        continue;
      case 'd':
      case 'D':
        count_index = 0;
        break;
      case 'h':
      case 'H':
        count_index = 1;
        break;
      case 'm':
      case 'M':
        count_index = 2;
        break;
      case 's':
      case 'S':
        count_index = 3;
        break;
      default:
        return Refused(1);
    }
    if (!ModelCount(value, &outcome.counts[count_index])) return Refused(1);
  }
  return outcome;
}

// The allowance summed unit by unit, not nested as the reader does it.
int64_t ModelAllowance(const Outcome& outcome) {
  return outcome.counts[0] * 86400000 + outcome.counts[1] * 3600000 +
         outcome.counts[2] * 60000 + outcome.counts[3] * 1000;
}

// Whether a fixed-size text field ends within its size and holds `expected`.
bool FieldHolds(const char* field, size_t size, const std::string& expected) {
  const void* end = std::memchr(field, '\0', size);
  if (end == nullptr) return false;
  const size_t length =
      static_cast<size_t>(static_cast<const char*>(end) - field);
  return length == expected.size() &&
         std::memcmp(field, expected.data(), length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The reader prints the usage text on every refusal; the fuzzer reports on
  // stderr, so only the usage text goes.
  FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = SplitOnNul(data, size, kMaxArguments);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());

  // Garbage first, so that a field the reader forgets to set shows.
  RunRequest request;
  std::memset(&request, 0xA5, sizeof request);
  int status = -1;
  const bool accepted = ParseCommandLine(argc, argv.data(), &request, &status);
  const Outcome expected = Model(arguments);

  FUZZ_CHECK(accepted == expected.accepted);
  if (!accepted) {
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(status == expected.status);
    return 0;
  }
  FUZZ_CHECK(FieldHolds(request.program_name, sizeof request.program_name,
                        arguments[1]));
  FUZZ_CHECK(FieldHolds(request.argument_text, sizeof request.argument_text,
                        expected.argument_text));
  FUZZ_CHECK(request.days == expected.counts[0]);
  FUZZ_CHECK(request.hours == expected.counts[1]);
  FUZZ_CHECK(request.minutes == expected.counts[2]);
  FUZZ_CHECK(request.seconds == expected.counts[3]);
  FUZZ_CHECK(request.allowance == ComputeAllowance(request.days, request.hours,
                                                   request.minutes,
                                                   request.seconds));
  FUZZ_CHECK(request.allowance == ModelAllowance(expected));
  return 0;
}
