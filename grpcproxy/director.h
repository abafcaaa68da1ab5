// The director contract of the transparent forwarder.
//
// For every call to a method that no registered service answers, the forwarder
// asks a Director where the call goes. The director runs on a worker thread of
// the forwarder, never on a gRPC callback thread, so it may block (start a
// back end, dial it for seconds). It returns a Route or an error; an error
// fails the call with its message, code Unknown unless the status carries
// another code, and nothing is forwarded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "absl/status/statusor.h"
#include "textfmt/metadata.h"

namespace grpcproxy {

// What the forwarder knows of an incoming call.
struct CallInfo {
  std::string method;          // full method name: "/package.Service/Method"
  textfmt::Metadata metadata;  // incoming metadata: lower-case keys, no pseudo or grpc-* keys
  std::string peer;            // the connection's remote address "ip:port"; "" when not TCP
  std::chrono::system_clock::time_point deadline =
      std::chrono::system_clock::time_point::max();  // max() when the caller set none
};

// Where a call goes.
struct Route {
  std::shared_ptr<grpc::Channel> channel;  // the back end
  textfmt::Metadata metadata;              // outgoing metadata for the back end
  // Runs once when the forwarded call has ended, however it ended. It runs on
  // a gRPC callback thread and must not block.
  std::function<void(const grpc::Status&)> done;
};

using Director = std::function<absl::StatusOr<Route>(const CallInfo&)>;

// A director split in two: the part that never blocks runs on the gRPC
// thread and gives either the answer or the blocking rest, which the
// forwarder runs on a worker thread. The CallInfo it was given stays valid
// until the rest has returned.
using DirectorRest = std::function<absl::StatusOr<Route>()>;
using QuickAnswer = std::variant<absl::StatusOr<Route>, DirectorRest>;
using QuickDirector = std::function<QuickAnswer(const CallInfo&)>;

}  // namespace grpcproxy
