#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "exit_status.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  %s progname -d[days] -h[hours] -m[minutes] -s[seconds] -a[Arguments]\n"
    "\n"
    "Example:\n"
    "  %s doit -h2 -m13 -s49 -a\"c: d:\"\n"
    "    will run the MSDOS program doit with arguments c: d:\n"
    "      for 2 hours, 13 minutes, 49 seconds.\n"
    "\n"
    "Note: To execute an OS/2 file, use a program name of \"\"\n"
    "  and put \"/c progname args\" for arguments, as in\n"
    "    %s \"\" -m10 -a\"/c doit.cmd args\"\n";

bool IsOptionPrefix(char c) { return c == '-' || c == '/'; }

// Only a to z fold; every other byte, 128 to 255 among them, stays.
char FoldLetter(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads an option's decimal value: white space, one sign, then digits up to the
// first non-digit. No digits is 0. Returns false when the number does not fit
// a signed 32-bit count, which is refused rather than wrapped.
bool ReadCount(const char* value, int32_t* count) {
  while (IsWhiteSpace(*value)) value++;
  bool negative = false;
  if (*value == '+' || *value == '-') negative = *value++ == '-';
  // The magnitude may reach 2^31 for a negative count; stop accumulating past
  // that so that no number of digits can overflow.
  const int64_t limit = int64_t{INT32_MAX} + (negative ? 1 : 0);
  int64_t magnitude = 0;
  for (; *value >= '0' && *value <= '9'; value++) {
    magnitude = magnitude * 10 + (*value - '0');
    if (magnitude > limit) return false;
  }
  *count = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// Copies text that is known to fit.
void CopyText(char* field, const char* text) {
  std::memcpy(field, text, std::strlen(text) + 1);
}

bool Refuse(const char* argv0, int* status, int code) {
  PrintUsage(argv0);
  *status = code;
  return false;
}

}  // namespace

void PrintUsage(const char* argv0) {
  // An empty argument vector has no argument 0 to show.
  if (argv0 == nullptr) argv0 = "keldrune";
  std::printf("KELDRUNE: DOS on OS/2 timed task run/terminate program\n");
  std::printf("Version %s\n", KELDRUNE_VERSION);
  std::printf(kUsage, argv0, argv0, argv0);
}

int64_t ComputeAllowance(int32_t days, int32_t hours, int32_t minutes,
                         int32_t seconds) {
  return ((((int64_t{days} * 24) + hours) * 60 + minutes) * 60 + seconds) *
         1000;
}

bool ParseCommandLine(int argc, char* const argv[], RunRequest* request,
                      int* status) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  *request = RunRequest{};
  if (argc < 2) return Refuse(argv0, status, kExitRefused);

  // Text that does not fit is refused whole: cutting it would run something
  // other than what the user typed.
  if (std::strlen(argv[1]) > kTextMax)
    return Refuse(argv0, status, kExitRefused);
  CopyText(request->program_name, argv[1]);

  for (int i = 2; i < argc; i++) {
    const char* argument = argv[i];
    bool is_option = IsOptionPrefix(argument[0]);
    if (std::strlen(argument) > kArgumentMax) {
      if (is_option) return Refuse(argv0, status, kExitRefused);
      continue;  // an ignored argument has no effect at any length
    }
    char work[kArgumentMax + 1];
    CopyText(work, argument);
    if (!is_option) continue;

    const char* value = work + 2;
    int32_t* count = nullptr;
    switch (FoldLetter(work[1])) {
      case '?':
        return Refuse(argv0, status, kExitDone);
      case 'A':
        if (std::strlen(value) > kTextMax)
          return Refuse(argv0, status, kExitRefused);
        CopyText(request->argument_text, value);
        continue;
      case 'D':
        count = &request->days;
        break;
      case 'H':
        count = &request->hours;
        break;
      case 'M':
        count = &request->minutes;
        break;
      case 'S':
        count = &request->seconds;
        break;
      default:  // any other letter, or nothing after the prefix
        return Refuse(argv0, status, kExitRefused);
    }
    if (!ReadCount(value, count)) return Refuse(argv0, status, kExitRefused);
  }

  request->allowance = ComputeAllowance(request->days, request->hours,
                                        request->minutes, request->seconds);
  return true;
}
