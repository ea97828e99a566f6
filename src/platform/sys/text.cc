/*
 * Turns PATH, the environment, files and wait statuses into the strings and pointer arrays needed
 * to start a program and report its end. FindOnPath walks the candidates SearchPlaces builds until
 * access() grants execution. No state is kept between calls: PATH and environ are read afresh each
 * time.
 */
#include "platform/sys/text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/sys/sys.h"

namespace sys {

std::vector<std::string> SearchPlaces(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> places;
  for (std::size_t start = 0;;) {
    std::size_t end = directories.find(':', start);
    // After the last colon `end` is npos, and substr cuts the oversized count to what is left.
    // PATH "/a::/b" with name "x" gives "/a/x", "./x", "/b/x".
    std::string directory = directories.substr(start, end - start);
    places.push_back((directory.empty() ? "." : directory) + "/" + name);
    if (end == std::string::npos) return places;
    start = end + 1;
  }
}

bool FindOnPath(const std::string& name, std::string* program) {
  if (name.find('/') != std::string::npos) {
    *program = name;
    return true;
  }
  for (const std::string& place : SearchPlaces(name)) {
    if (access(place.c_str(), X_OK) == 0) {
      *program = place;
      return true;
    }
  }
  return false;
}

bool ReadFile(const char* path, std::string* text) {
  Fd fd(OpenAt(AT_FDCWD, path, O_RDONLY));
  if (!fd.ok()) return false;
  // Read straight into the text, which the heap holds anyway: a buffer on
  // the stack would cost a page of it.
  text->clear();
  for (;;) {
    const std::size_t have = text->size();
    text->resize(have + 1024);
    ssize_t n =
        RetryEintr([&] { return read(fd.get(), &(*text)[have], 1024); });
    // Cuts off the part of the 1024 bytes the read did not fill; after a failed read the text
    // keeps what came before it.
    text->resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) return n == 0;
  }
}

std::vector<char*> Pointers(std::vector<std::string>* texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts->size() + 1);
  // &text[0] is valid for an empty string too: it points at the NUL.
  for (std::string& text : *texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> EnvironmentWithout(
    const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool named = false;
    // Equal first bytes prove the entry is at least as long as the name, so the index stays within
    // it; the '=' keeps "PATH" from matching "PATHS=1".
    for (const std::string& name : names)
      named = named || (std::strncmp(*entry, name.c_str(), name.size()) == 0 &&
                        (*entry)[name.size()] == '=');
    if (!named) kept.push_back(*entry);
  }
  return kept;
}

std::string HowItEnded(const std::string& name, int wait_status) {
  if (WIFEXITED(wait_status))
    return name + " ended with status " +
           std::to_string(WEXITSTATUS(wait_status));
  return name + " ended by signal " + std::to_string(WTERMSIG(wait_status));
}

}  // namespace sys
