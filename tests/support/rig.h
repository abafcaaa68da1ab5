// testrig: real users with real D-Bus session buses, in a private mount
// namespace, for integration tests of the proxy and its services.
//
// Use (GoogleTest):
//   CMake:  include(${PROJECT_SOURCE_DIR}/tests/support/testrig.cmake)
//           add_executable(my_test my_test.cpp)
//           target_link_libraries(my_test PRIVATE testrig GTest::gtest_main)
//           testrig_discover_tests(my_test)   # runs every case under
//                                             # unshare --mount --propagation private
//   C++:    class MyTest : public testrig::RigTest {};
//           TEST_F(MyTest, X) {
//             // SetUp made the rig and isolated DefaultPaths() with tmpfs.
//             auto alice = rig->AddUser();                 // zt<random>, removed at the end
//             ASSERT_TRUE(alice.ok());
//             ASSERT_TRUE(rig->StartSessionBus(*alice).ok());  // /run/user/<uid>/bus
//             ASSERT_TRUE(rig->StartSystemdManager(*alice, {"LANG=C", "PATH=/bin"}).ok());
//             ... run the real binary as alice: rig->ExposeBinary(path), process::Cmd with
//                 cred {alice->uid, alice->gid} ...
//           }
//
// Isolation. The rig needs a mount namespace of its own: it makes one when
// the process has a single thread and none exists yet, else it refuses to
// run outside one (the launcher must provide it). Several rigs in one process
// share that namespace, each mounting fresh tmpfs over the previous ones. An
// existing path is covered with a fresh tmpfs; a missing one (creating it on
// the real root would leak) is made inside an overlay of its nearest existing
// ancestor whose writable layer lives in the rig's own tmpfs. So nothing a
// test writes under an isolated path reaches the machine, and isolated paths
// start empty.
//
// Clean-up. Every user, group and the scratch directory are handed to a
// guard process (a detached sh) as soon as they exist; it removes them when
// the rig ends or, if the test process dies, when its pipe from the test
// closes. Processes the rig starts get SIGTERM when the test process ends and
// SIGKILL when the rig ends.
//
// The systemd user manager is replaced by fake_systemd_manager (sd-bus): this
// machine has no systemd as PID 1 and so no user manager; the stand-in serves
// only the Environment property the session probe reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "process/process.h"

namespace testrig {

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group; never equal to uid
};

class Rig {
 public:
  // /run/user, /var/cache/zintaro, /var/run/zintaro, /usr/share/zintaro.
  static std::vector<std::string> DefaultPaths();

  // Fails when no mount namespace of its own can be had.
  static absl::StatusOr<std::unique_ptr<Rig>> Create();
  ~Rig();

  // Makes each path an empty, private, writable directory (see above).
  // Missing paths are made first, so their overlays never hide the tmpfs of
  // an existing path given in the same call.
  absl::Status Isolate(const std::vector<std::string>& paths);

  // A new user "zt<random>" with no home, shell nologin, and a primary group
  // of its own whose gid differs from the uid.
  absl::StatusOr<User> AddUser();

  // /run/user/<uid> (owner the user, 0700) and a dbus-daemon session bus at
  // /run/user/<uid>/bus running as the user. Returns the bus address.
  absl::StatusOr<std::string> StartSessionBus(const User& user);

  // The systemd manager stand-in on the user's bus, serving `environment` as
  // the Environment property ("as"), or as one text ("s") when `as_string`.
  absl::Status StartSystemdManager(const User& user, const std::vector<std::string>& environment,
                                   bool as_string = false);

  // A copy of `path` in the rig's scratch tmpfs, mode 0755, that every user
  // can execute whatever the permissions on the way to `path`.
  absl::StatusOr<std::string> ExposeBinary(const std::string& path);

  // The rig's private scratch directory (a tmpfs, mode 0755).
  const std::string& Scratch() const { return scratch_; }

 private:
  Rig() = default;
  absl::Status startGuard();
  void tellGuard(const std::string& line);
  absl::Status makeScratch();
  absl::Status overlay(const std::string& dir);
  absl::StatusOr<std::unique_ptr<process::Child>> startAndAwaitLine(process::Cmd cmd,
                                                                    std::string* line);

  std::string scratch_;
  int guard_fd_ = -1;
  std::unique_ptr<process::Child> guard_;
  std::vector<std::string> overlaid_;
  std::vector<std::unique_ptr<process::Child>> children_;
  int next_layer_ = 0;
};

// A fixture whose SetUp creates the rig and isolates Rig::DefaultPaths().
class RigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<Rig> rig;
};

}  // namespace testrig
