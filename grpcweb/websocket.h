// One gRPC call over a WebSocket ("grpc-websockets"), as the improbable-eng
// grpc-web WebsocketTransport speaks it:
//   client: a header block ("name: value\r\n" lines), then messages that are
//           0x00 + request bytes (gRPC frames), and a one-byte 0x01 for the
//           end of the requests;
//   server: each response frame in its own binary message: a 0x80 frame with
//           the response headers, data frames, the 0x80 trailer frame; then
//           the server closes the socket (the client ends the call on close).
// A close from the client before the call ends cancels it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>

#include "grpcweb/http_server.h"

namespace grpcweb {

struct WebSocketSettings {
  grpc::GenericStub* stub = nullptr;
  std::chrono::milliseconds ping_interval{0};
  // Lower-case names of upgrade-request headers that replace the values the
  // client sends inside the stream.
  std::vector<std::string> upgrade_headers;
};

// Accepts the upgrade and serves the call; returns when the socket is closed.
void ServeWebSocketCall(HttpExchange& ex, const WebSocketSettings& settings);

}  // namespace grpcweb
