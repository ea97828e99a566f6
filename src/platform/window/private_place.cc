// The shared places keldrune makes things in, each walked entry by entry
// from the root, so that a link or a directory that another user could
// swap is never on the way.
#include "platform/window/private_place.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sys/sys.h"

namespace {

// As the kernel allows on one path, before it answers ELOOP.
const int kMaxLinks = 40;

bool OursOrRoot(uid_t uid) { return uid == geteuid() || uid == 0; }

// No other user may write to the directory, or only with the sticky bit,
// which keeps each entry its owner's.
bool OnlyOwnersEntriesChange(const struct stat& directory) {
  return OursOrRoot(directory.st_uid) &&
         ((directory.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
          (directory.st_mode & S_ISVTX) != 0);
}

// No other user can rename, remove or replace `entry` in `directory`.
bool EntryStays(const struct stat& directory, const struct stat& entry) {
  if (!OnlyOwnersEntriesChange(directory)) return false;
  return (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
         OursOrRoot(entry.st_uid);
}

}  // namespace

std::vector<std::string> PrivatePlaceCandidates() {
  std::vector<std::string> places;
  for (const char* value : {getenv("TMPDIR"), getenv("XDG_RUNTIME_DIR")})
    if (value != nullptr && value[0] == '/') places.push_back(value);
  places.push_back("/tmp");
  return places;
}

int OpenPrivatePlace(const std::string& path) {
  if (path.empty() || path[0] != '/') return -1;
  // The directories walked, from the root down: ".." goes back up the way
  // it came, which a link's target took too, so it is the real parent.
  std::vector<sys::Fd> way;
  way.emplace_back(sys::OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!way.back().ok()) return -1;
  std::string rest = path;
  int links = 0;
  for (;;) {
    std::size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    std::size_t end = rest.find('/', start);
    std::string name = rest.substr(start, end - start);
    rest = end == std::string::npos ? "" : rest.substr(end);
    if (name == ".") continue;
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    int at = way.back().get();
    struct stat directory, entry;
    if (fstat(at, &directory) != 0 ||
        fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !EntryStays(directory, entry))
      return -1;
    if (S_ISLNK(entry.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(at, name.c_str(), target, sizeof target);
      if (++links > kMaxLinks || n <= 0 ||
          n >= static_cast<ssize_t>(sizeof target))
        return -1;
      if (target[0] == '/') way.resize(1);
      rest = std::string(target, static_cast<std::size_t>(n)) + "/" + rest;
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) return -1;
    sys::Fd next(
        sys::OpenAt(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    struct stat opened;
    if (!next.ok() || fstat(next.get(), &opened) != 0 ||
        opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino)
      return -1;
    way.push_back(std::move(next));
  }
  struct stat base;
  if (fstat(way.back().get(), &base) != 0 || !OnlyOwnersEntriesChange(base))
    return -1;
  return sys::OpenAt(way.back().get(), ".", O_RDONLY | O_DIRECTORY);
}
