// A cgroup for a user who may write none: the user's own systemd manager is
// asked for a transient scope with delegation that holds the supervisor, as
// `systemd-run --user --scope -p Delegate=yes` asks for one. Inside it the
// tree's keldrune.<pid> group is made as anywhere else (cgroup.cc).
//
// The manager is asked through busctl, the system's own D-Bus client, run
// as the program it is: nothing is linked in, so a supervisor that never
// asks (root's, or one with a writable cgroup) pays nothing for it. Every
// failure (no bus, no busctl, no manager, a refusal, no answer within a
// few seconds) leaves the supervisor where it was, and says nothing.
#ifndef KELDRUNE_PLATFORM_TREE_USER_SCOPE_H_
#define KELDRUNE_PLATFORM_TREE_USER_SCOPE_H_

#include <string>

namespace process_tree {

// Both are cold: kept apart from the code every run executes, so that a
// run that never asks (root's) maps none of their pages.

// Asks the user's manager for the scope keldrune-<pid>.scope holding the
// supervisor alone, and waits until the supervisor stands in it. True when
// it does. Only the supervisor is moved: its children (the window's
// processes, a shell's background job) stay where they are.
__attribute__((cold)) bool UserScopeEnter();

// The socket of the user's bus, as sd-bus (and so busctl --user) finds it:
// the first address of `session_address` ($DBUS_SESSION_BUS_ADDRESS) when
// it is set and not empty, else `runtime_dir`/bus ($XDG_RUNTIME_DIR). Only
// a unix socket by its path is taken. False when there is none.
__attribute__((cold)) bool UserBusPath(const char* session_address,
                                       const char* runtime_dir,
                                       std::string* path);

}  // namespace process_tree

#endif  // KELDRUNE_PLATFORM_TREE_USER_SCOPE_H_
