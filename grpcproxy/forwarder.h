// The transparent forwarder: a catch-all gRPC handler for every method that no
// registered service answers.
//
// For each such call it asks the Director where the call goes, then copies
// every message undecoded in both directions (unary and streaming alike; one
// message in flight per direction, so back-pressure reaches both ends), passes
// initial metadata, trailing metadata and the status through unchanged, and
// carries the caller's cancellation and deadline to the back end. Registered
// services on the same server keep answering themselves.
//
// Usage:
//   auto handler = grpcproxy::NewTransparentHandler(director);
//   grpc::ServerBuilder b;
//   grpcproxy::ConfigureServer(b, handler.get());
//   ... b.RegisterService(&own); auto server = b.BuildAndStart();
//   ... server->Shutdown(); server.reset(); handler.reset();   // handler last
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>

#include "absl/status/status.h"
#include "grpcproxy/director.h"

namespace grpcproxy {

// The metadata key the plain front compares with the connection's address.
inline constexpr char kRemoteAddrKey[] = "x-zintaro-remoteaddr";

struct Options {
  // Refuse (PERMISSION_DENIED) a call whose first "x-zintaro-remoteaddr" value
  // differs from the connection's remote address; the director is not asked.
  // A call without the key goes to the director.
  bool check_remote_addr = false;
  // The caller promises the director never blocks: run it on the gRPC thread
  // that accepted the call, which saves a thread hand-off per call.
  bool inline_director = false;
  // A director that answers most calls without blocking. When set, it is
  // asked first, on the gRPC thread that accepted the call: it gives the
  // route (or the error) when it can answer at once, and otherwise the rest
  // of the work, which then runs on a worker thread as `director` would.
  // `director` is not asked for such a call.
  QuickDirector quick_director;
};

// The handler owns the worker threads the director runs on. It must outlive
// the server it is registered with (shut the server down first), and can be
// registered with one server only.
std::unique_ptr<grpc::CallbackGenericService> NewTransparentHandler(Director director,
                                                                    Options options = {});

// Registers the handler as the server's catch-all and lifts the message size
// limits in both directions, so that any message a back end accepts passes.
void ConfigureServer(grpc::ServerBuilder& builder, grpc::CallbackGenericService* handler);

// "ip:port" from a ServerContext::peer() text: "ipv4:127.0.0.1:39014" gives
// "127.0.0.1:39014", "ipv6:%5B::1%5D:58068" gives "[::1]:58068"; "" for
// anything that is not a TCP address.
std::string PeerAddress(std::string_view grpc_peer);

// An error as a call status: the same numeric code (absl and gRPC codes agree)
// and the same message.
grpc::Status ToGrpcStatus(const absl::Status& status);

}  // namespace grpcproxy
