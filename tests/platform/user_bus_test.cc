// Where the supervisor looks for the user's bus before it asks the user's
// manager for a scope: as sd-bus, and so busctl --user, finds it. An
// address it cannot read as one socket path means no scope is asked for,
// never a guess at another socket.
#include <string>

#include "gtest/gtest.h"
#include "platform/tree/user_scope.h"

namespace {

TEST(UserBus, FoundAsBusctlFindsIt) {
  struct Row {
    const char* address;      // $DBUS_SESSION_BUS_ADDRESS; null when unset
    const char* runtime_dir;  // $XDG_RUNTIME_DIR; null when unset
    const char* path;         // the socket; null when none is taken
  };
  const Row rows[] = {
      {nullptr, "/run/user/1000", "/run/user/1000/bus"},
      {"", "/run/user/1000", "/run/user/1000/bus"},  // empty counts as unset
      {nullptr, nullptr, nullptr},
      {nullptr, "", nullptr},
      {nullptr, "run/user/1000", nullptr},  // a relative directory
      {"unix:path=/run/user/1000/bus", nullptr, "/run/user/1000/bus"},
      // The address wins over the runtime directory.
      {"unix:path=/tmp/other", "/run/user/1000", "/tmp/other"},
      {"unix:path=/tmp/b,guid=0123456789abcdef", nullptr, "/tmp/b"},
      {"unix:guid=0123,path=/tmp/b", nullptr, "/tmp/b"},
      // Only the first of several addresses is tried.
      {"unix:path=/tmp/a;unix:path=/tmp/b", nullptr, "/tmp/a"},
      {"unix:abstract=/tmp/dbus-x;unix:path=/tmp/b", nullptr, nullptr},
      {"unix:path=/tmp/with%20blank", nullptr, "/tmp/with blank"},
      {"unix:path=/tmp/%2fslash%2F", nullptr, "/tmp//slash/"},
      {"unix:path=/tmp/bad%2", nullptr, nullptr},
      {"unix:path=/tmp/bad%zz", nullptr, nullptr},
      {"unix:path=/tmp/nul%00", nullptr, nullptr},
      {"unix:path=relative", nullptr, nullptr},
      {"unix:path=", nullptr, nullptr},
      {"unix:path=/tmp/a,path=/tmp/b", nullptr, nullptr},
      {"unix:tmpdir=/tmp", nullptr, nullptr},
      {"unix:runtime=yes", nullptr, nullptr},
      {"tcp:host=localhost,port=1234", "/run/user/1000", nullptr},
      {"unix:", nullptr, nullptr},
      {"unixpath=/tmp/a", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    std::string path = "untouched";
    bool found = process_tree::UserBusPath(row.address, row.runtime_dir, &path);
    SCOPED_TRACE(std::string("address ") +
                 (row.address ? row.address : "(unset)") + ", runtime dir " +
                 (row.runtime_dir ? row.runtime_dir : "(unset)"));
    EXPECT_EQ(found, row.path != nullptr);
    if (found && row.path != nullptr) {
      EXPECT_EQ(path, row.path);
    }
  }
}

}  // namespace
