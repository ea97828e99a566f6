// The pause a test build of keldrune makes between choosing a free virtual
// console and taking it (window/testing.h). With KELDRUNE_TEST_CONSOLES
// naming a directory, it writes the console chosen to "chosen.PID" there
// and waits, a minute at most, until "go" is there too: a test lets
// another process choose or take the same console meanwhile.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/window/testing.h"

extern "C" void WindowTestConsoleChosen(int number) {
  const char* directory = getenv("KELDRUNE_TEST_CONSOLES");
  if (directory == nullptr) return;
  std::string base = std::string(directory) + "/";
  std::string chosen = base + "chosen." + std::to_string(getpid());
  { std::ofstream(chosen + ".part") << number << "\n"; }
  std::rename((chosen + ".part").c_str(), chosen.c_str());
  struct stat status;
  for (int i = 0; i < 6000 && stat((base + "go").c_str(), &status) != 0; ++i)
    usleep(10000);
}
