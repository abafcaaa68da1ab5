// Start-up of the two proxy roles and their front ends.
//
//   "zintaro-proxy" (Main): gRPC-Web over HTTP/1.1 and WebSocket on a free
//   loopback port, reported to the bootstrap daemon with AttachProxy.
//   "zintaro-proxy-service" (RunProxyService): plain gRPC on 127.0.0.1:8077.
//
// Both run one ProxyService whose director routes every call that is not to
// qorv.zintaro.proxy_v1, and a process idle tracker ("proxy", 600 s) whose
// expiry ends the process with status 0. The gRPC-Web front holds it for
// every request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcproxy/director.h"
#include "grpcweb/grpcweb.h"
#include "proxy_v1/idle.h"
#include "proxy_v1/proxy_v1.h"

namespace proxy_v1 {

inline constexpr char kBootstrapAddrEnv[] = "QORV_ZINTARO_BOOTSTRAP_ADDR";
inline constexpr char kBootstrapHashEnv[] = "QORV_ZINTARO_BOOTSTRAP_HASH";
inline constexpr absl::Duration kProxyIdleTimeout = absl::Seconds(600);

// A bound, listening TCP socket and its address "ip:port".
struct Listener {
  int fd = -1;
  std::string addr;
};

// Registers the proxy's own service on a server being built.
using RegisterFunc = std::function<void(grpc::ServerBuilder&)>;
using FrontEnd = std::function<absl::Status(Listener, ProxyService*, grpcproxy::Director,
                                            std::shared_ptr<IdleTracker>)>;

void Main();
void RunProxyService();
// Common start-up; ends the process with 255 when the front end fails.
void wrapRunService(Listener l, const FrontEnd& front);

absl::Status grpcWebService(Listener l, ProxyService* s, grpcproxy::Director d,
                            std::shared_ptr<IdleTracker> it);
absl::Status grpcService(Listener l, ProxyService* s, grpcproxy::Director d,
                         std::shared_ptr<IdleTracker> it);
absl::Status registerGrpc(Listener l, const RegisterFunc& reg, grpcproxy::Director d);
absl::Status RegisterProxy(Listener l, const RegisterFunc& reg, grpcproxy::Director d,
                           std::shared_ptr<IdleTracker> it);
absl::Status checkBootstrap(const Listener& l);
absl::Status reportRuntimeInfo(const std::string& bootstrap_addr,
                               const std::vector<std::string>& addrs);

// The built gRPC server and its gRPC-Web wrapper.
struct WebServer {
  std::unique_ptr<grpc::CallbackGenericService> forwarder;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpcweb::WrappedGrpcServer> web;
};
absl::StatusOr<std::unique_ptr<WebServer>> wrapGrpcWebServe(const RegisterFunc& reg,
                                                            grpcproxy::Director d);
absl::Status runGrpcWebServe(Listener l, std::shared_ptr<IdleTracker> it, WebServer* ws);

// Origins the gRPC-Web front serves: http(s) on 127.0.0.1, localhost or
// [::1], any port. A request without Origin is not cross-origin.
bool IsLoopbackOrigin(std::string_view origin);

}  // namespace proxy_v1
