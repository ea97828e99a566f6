// A setuid-root program that takes every id, as su or a game's set-id
// launcher may: made setuid-root by the test that runs it, it sets its
// real, effective and saved user and group ids to root's, which leaves the
// user who started it no right to signal it.
//   take_ids SECONDS   takes the ids, then waits SECONDS and ends
// It exits with 3 when it could not take them.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  int seconds = std::atoi(argv[1]);
  if (seconds <= 0) return 2;
  if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 ||
      setresuid(0, 0, 0) != 0)
    return 3;
  sleep(static_cast<unsigned>(seconds));
  return 0;
}
