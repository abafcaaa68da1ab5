// Client connections to back ends.
//
// DialBackend reaches a back end that starts listening a moment after the dial
// began within a few milliseconds: it probes the port with plain connects
// every few ms (gRPC's own reconnect backoff waits at least 100 ms, by default
// 1 s) and only then creates the channel and waits until it is READY.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/status/statusor.h"

namespace grpcproxy {

// A channel that can be closed. Close() drops this object's reference (the
// connection ends when calls that still use it finish) and makes State()
// report SHUTDOWN from then on. Thread-safe.
class BackendChannel {
 public:
  BackendChannel(std::string target, std::shared_ptr<grpc::Channel> channel)
      : target_(std::move(target)), channel_(std::move(channel)) {}

  const std::string& target() const { return target_; }
  // nullptr once closed.
  std::shared_ptr<grpc::Channel> channel() const;
  grpc_connectivity_state State(bool try_to_connect = false) const;
  void Close();

 private:
  const std::string target_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Arguments of every back-end channel: unlimited message sizes, reconnect
// backoff of 100 ms up to 1 s, and a subchannel of its own so that a redialled
// back end does not inherit a failed connection's backoff.
grpc::ChannelArguments BackendChannelArgs();

// Dials target ("host:port" with a numeric host, or "unix:/path") without
// transport security and blocks until the connection is READY. After the
// deadline fails with DEADLINE_EXCEEDED "context deadline exceeded".
absl::StatusOr<std::shared_ptr<BackendChannel>> DialBackend(
    const std::string& target, std::chrono::system_clock::time_point deadline);

}  // namespace grpcproxy
