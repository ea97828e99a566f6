// Where keldrune keeps what it makes for a window in a shared directory:
// the hand-over's private directory, and the record of a virtual console
// it holds. The places are $TMPDIR, $XDG_RUNTIME_DIR and /tmp, in that
// order, each taken only when no other user can change where its path
// leads or what keldrune makes there.
#ifndef KELDRUNE_PLATFORM_WINDOW_PRIVATE_PLACE_H_
#define KELDRUNE_PLATFORM_WINDOW_PRIVATE_PLACE_H_

#include <string>
#include <vector>

// The places to try, in order, as absolute paths; a relative or empty
// value of a variable is left out.
std::vector<std::string> PrivatePlaceCandidates();

// Opens the directory at `path` for reading, or returns -1. Only when no
// other user can change where the path leads: every entry on the way,
// each directory and each symbolic link followed, sits in a directory of
// keldrune's user or root's that no one else may write to, or only with
// the sticky bit and then the entry is the user's or root's; and the
// directory reached is such a directory itself, so that what keldrune
// makes there stays as made.
int OpenPrivatePlace(const std::string& path);

#endif  // KELDRUNE_PLATFORM_WINDOW_PRIVATE_PLACE_H_
