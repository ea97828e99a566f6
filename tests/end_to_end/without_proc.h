// Running the program where it sees no /proc, as root, without touching
// the /proc of anyone else.
#ifndef KELDRUNE_TESTS_END_TO_END_WITHOUT_PROC_H_
#define KELDRUNE_TESTS_END_TO_END_WITHOUT_PROC_H_

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/run_program.h"

// A mount namespace of its own, in which /proc is unmounted without
// touching anyone else's. An unmount reaches the namespaces that share the
// mount above it, so that mount must be private; unshare makes / private,
// which fails where / is not a mount point (a chroot). Instead the new
// namespace keeps the propagation it was given, and a private copy of the
// whole tree is mounted on /proc, which is always a mount point, made
// private first so that not even the copy's arrival is shared; the command
// runs chrooted in the copy, whose /proc it unmounts. The command follows.
inline const std::vector<std::string> kWithoutProc = {
    "/usr/bin/unshare",
    "-m",
    "--propagation",
    "unchanged",
    "/bin/sh",
    "-c",
    "/bin/mount --make-rprivate /proc && /bin/mount --rbind / /proc && "
    "/bin/mount --make-rprivate /proc && exec /usr/sbin/chroot /proc /bin/sh "
    "-c '/bin/umount -l /proc && exec \"$@\"' sh \"$@\"",
    "sh"};

// Why kWithoutProc cannot be used here, for a skip; "" when it can.
inline std::string WithoutProcFailure() {
  for (const char* tool :
       {"/usr/bin/unshare", "/bin/mount", "/bin/umount", "/usr/sbin/chroot"})
    if (access(tool, X_OK) != 0) return std::string("needs ") + tool;
  std::vector<std::string> probe = kWithoutProc;
  probe.push_back("true");
  ProgramRun run(Mode::kPipe, WithErrors(probe));
  int status = run.Wait(10000);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "needs a mount namespace without /proc: " +
         (run.output().empty() ? "wait status " + std::to_string(status)
                               : run.output());
}

#endif  // KELDRUNE_TESTS_END_TO_END_WITHOUT_PROC_H_
