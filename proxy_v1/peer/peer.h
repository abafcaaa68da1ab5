// The local user at the far end of a loopback TCP connection to the proxy.
//
// Find answers "who owns the caller's end of this connection?" from the
// kernel's IPv4 TCP socket table. Nothing is cached: every call asks afresh,
// so a closed connection is never found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "process/process.h"

namespace peer {

// The calling user.
class PeerInfo {
 public:
  virtual ~PeerInfo() = default;
  virtual uint32_t UID() const = 0;
  // Prepares `cmd` to run as this user with the user's session environment.
  // Returns the operation to run after the child has ended.
  virtual absl::StatusOr<std::function<void()>> CloneEnvTo(process::Cmd& cmd) = 0;
};

class linuxPeer : public PeerInfo {
 public:
  explicit linuxPeer(uint32_t uid) : uid_(uid) {}
  uint32_t UID() const override { return uid_; }
  // Credentials uid/gid = the user id, no supplementary groups; the user's
  // session environment appended to the child's list. Never fails; the
  // cleanup does nothing.
  absl::StatusOr<std::function<void()>> CloneEnvTo(process::Cmd& cmd) override;
  // The user's session environment, probed once and cached (env_linux.cpp).
  std::vector<std::string> Environs();

 private:
  uint32_t uid_;
};

// `proxy_addr` is the proxy's own listening address, `caller_addr` the
// caller's address as the proxy saw it; both "host:port" with the host an IP
// literal (IPv6 in brackets). Fails with the address or number error, the
// socket table's error, or an error when no established IPv4 socket matches.
absl::StatusOr<std::shared_ptr<PeerInfo>> Find(std::string_view proxy_addr,
                                               std::string_view caller_addr);

}  // namespace peer
