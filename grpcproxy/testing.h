// Test helpers shared by the forwarder's tests and the front test server: the
// real test back end as a child process.
#pragma once

#include <sys/types.h>

#include <string>

namespace grpcproxy::testing {

// Runs zintaro-test-backend on a free loopback port; killed on destruction.
class BackendProcess {
 public:
  explicit BackendProcess(const std::string& binary);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace grpcproxy::testing
