// gRPC-Web in front of a started grpc::Server.
//
// The wrapper is a translator, not a second server: each gRPC-Web request
// (HTTP/1.1, binary or base64 text) and each WebSocket call (sub-protocol
// "grpc-websockets") becomes one generic call on the server's in-process
// channel, with the HTTP headers as call metadata (names lower-cased,
// hop-by-hop and gRPC-reserved headers dropped, "-bin" values base64-decoded).
// Registered services and the server's catch-all then answer it as they
// answer plain gRPC.
//
// Responses: data frames flushed one by one as the server produces them, then
// the trailer frame; an error before any message is sent trailers-only (status
// in the HTTP headers, empty body). Malformed bodies or WebSocket frames end
// that call with an error; the server goes on serving.
//
// Who calls it: the web-front handlers of the bootstrap daemon and the proxy,
// from an HttpServer handler:
//
//   WrappedGrpcServer web(server.get(), options);
//   HttpServer http(fd, [&](HttpExchange& ex) { ...; web.ServeHTTP(ex); ... });
//
// ServeHTTP returns when the request is over: the HTTP answer written, or the
// WebSocket stream closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/server.h>

#include "grpcweb/http_server.h"

namespace grpcweb {

struct WrapOptions {
  // Request headers a CORS preflight may ask for; "*" allows any. Over
  // WebSocket, the headers named here (other than "*") that the upgrade
  // request carries are added to the call's headers and win over the values
  // the client sends inside the stream. Names compare ignoring case.
  std::vector<std::string> allowed_request_headers = {"*"};
  // CORS preflights and WebSocket upgrades are handled for every path; when
  // false only for the paths in registered_endpoints ("/pkg.Svc/Method").
  bool cors_for_every_path = false;
  std::vector<std::string> registered_endpoints;
  // Cross-origin check of preflights and actual requests. Unset refuses every
  // origin. A refused actual request is answered 403 and no call is made.
  std::function<bool(const std::string& origin)> origin_func;
  // Calls over WebSocket.
  bool websockets = false;
  // A WebSocket ping after this long without writes; zero turns pings off.
  std::chrono::milliseconds websocket_ping_interval{0};
  // Origin check of WebSocket upgrades, given the "Origin" header ("" when
  // absent). Unset accepts only an origin whose host:port is the request's
  // Host. A refused upgrade is answered 403.
  std::function<bool(const std::string& origin)> websocket_origin_func;
};

class WrappedGrpcServer {
 public:
  // server must be started and outlive the wrapper.
  WrappedGrpcServer(grpc::Server* server, WrapOptions options);
  // For tests and other in-process uses: any channel to a gRPC server.
  WrappedGrpcServer(std::shared_ptr<grpc::Channel> channel, WrapOptions options);
  ~WrappedGrpcServer();

  // POST whose content-type starts with "application/grpc-web".
  bool IsGrpcWebRequest(const HttpRequest& req) const;
  // OPTIONS with Access-Control-Request-Method, for a path CORS covers.
  bool IsAcceptableGrpcCorsRequest(const HttpRequest& req) const;
  // Upgrade "websocket" offering the "grpc-websockets" sub-protocol.
  bool IsGrpcWebSocketRequest(const HttpRequest& req) const;

  // Serves one request: a WebSocket call (when enabled), a preflight, a
  // gRPC-Web call; anything else is answered 400. Blocks until it is over.
  void ServeHTTP(HttpExchange& ex);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace grpcweb
