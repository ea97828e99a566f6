// The program's own texts, built once for the tests that compare what it
// prints byte for byte: the unit tests with a program name of their choice,
// the end-to-end tests with the built program's path, which it prints as
// its name.
#ifndef KELDRUNE_TESTS_TEXTS_H_
#define KELDRUNE_TESTS_TEXTS_H_

#include <cstdint>
#include <string>

// The first line of the usage text; the version line follows it.
inline const char kUsageTitle[] =
    "KELDRUNE: DOS on OS/2 timed task run/terminate program\n";

// The usage text after the title and the version, for `program`.
inline std::string UsageText(const std::string& program) {
  return "Usage:\n"
         "  " +
         program +
         " progname -d[days] -h[hours] -m[minutes] -s[seconds] "
         "-a[Arguments]\n"
         "\n"
         "Example:\n"
         "  " +
         program +
         " doit -h2 -m13 -s49 -a\"c: d:\"\n"
         "    will run the MSDOS program doit with arguments c: d:\n"
         "      for 2 hours, 13 minutes, 49 seconds.\n"
         "\n"
         "Note: To execute an OS/2 file, use a program name of \"\"\n"
         "  and put \"/c progname args\" for arguments, as in\n"
         "    " +
         program + " \"\" -m10 -a\"/c doit.cmd args\"\n";
}

// The title of the child's session, under which its window is listed.
inline std::string Title(const std::string& name) {
  return "KELDRUNE of Process -- " + name;
}

// The banner `program` prints before it starts `name` with the argument
// text `text`; the counts stand as typed, sign and all.
inline std::string Banner(const std::string& program, const std::string& name,
                          const std::string& text, int32_t days, int32_t hours,
                          int32_t minutes, int32_t seconds) {
  return "\nBeginning run of " + program +
         ".\n"
         "Program to be run:  '" +
         name +
         "'.\n"
         "Argument list:      '" +
         text +
         "'.\n"
         "Allowable run time:\n"
         "  " +
         std::to_string(days) + " days,\n  " + std::to_string(hours) +
         " hours,\n  " + std::to_string(minutes) + " minutes, and\n  " +
         std::to_string(seconds) +
         " seconds.\n"
         "To see the program running, press Ctrl-Esc and choose the task "
         "entitled\n"
         "  '" +
         Title(name) +
         "'.\n"
         "To leave the child process running indefinitely, press Esc key.\n";
}

// What follows the banner when the start fails: no line feed at the end.
inline std::string StartError(const std::string& code) {
  return "DosStartSession error: return code = " + code;
}

#endif  // KELDRUNE_TESTS_TEXTS_H_
