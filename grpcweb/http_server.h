// A plain HTTP/1.1 server on an already-bound listening socket.
//
// Every accepted connection runs on a thread of its own and is read and
// written synchronously; requests on one connection are handled one after the
// other (keep-alive). For each request the server calls the one handler with an
// HttpExchange. The handler may change the request (headers included), answer
// it with Respond/RespondFile, stream a chunked answer, or take the
// connection over (WebSocket). When it returns without answering, the server
// answers 404. The server sets no time limits on requests or connections.
//
// Who uses it: the gRPC-Web front ends of the bootstrap daemon and the proxy,
// and the launcher's file server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace grpcweb {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// One request on one connection, handed to the handler. Not thread-safe; the
// handler's thread owns it until it returns.
class HttpExchange {
 public:
  HttpExchange(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
               boost::beast::flat_buffer& buffer, HttpRequest& request,
               boost::asio::ip::tcp::endpoint remote);

  HttpRequest& request() { return request_; }
  const boost::asio::ip::tcp::endpoint& remote_endpoint() const { return remote_; }
  // The TCP peer as "ip:port" (IPv6 without brackets, as ip and port joined by a colon).
  std::string RemoteAddress() const;

  // A complete answer. Content-Length is set; the connection is kept alive
  // when the request allows it.
  absl::Status Respond(HttpResponse res);
  absl::Status RespondFile(http::response<http::file_body> res);

  // A streamed answer: the header (sent with chunked encoding, together with
  // the first chunk), any number of chunks (each written at once, so the peer
  // sees it without delay), then FinishChunked, which may carry a last chunk.
  absl::Status StartChunked(http::response_header<> header);
  absl::Status WriteChunk(std::string_view data);
  absl::Status FinishChunked(std::string_view last_data = {});

  // Whether the peer has closed or reset the connection, checked without
  // blocking and without reading data the peer sent.
  bool PeerClosed() const;

  // Taking the connection over (WebSocket): after Hijack the server neither
  // reads nor writes on it again and closes it when the handler returns. The
  // io_context belongs to this connection only; the handler may run it.
  void Hijack() { hijacked_ = true; }
  boost::asio::io_context& io() { return io_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Bytes already read from the connection beyond the request.
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // What the server needs after the handler returns.
  bool answered() const { return answered_; }
  bool hijacked() const { return hijacked_; }
  bool keep_alive() const { return keep_alive_ && !chunking_; }

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  HttpRequest& request_;
  boost::asio::ip::tcp::endpoint remote_;
  bool answered_ = false;
  bool hijacked_ = false;
  bool keep_alive_ = true;
  bool chunking_ = false;
  std::string pending_;  // chunked header not yet written
};

using HttpHandler = std::function<void(HttpExchange&)>;

class HttpServer {
 public:
  // Takes ownership of listen_fd, a bound and listening TCP socket.
  HttpServer(int listen_fd, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves until Stop or until accepting fails; returns the
  // accept error (OK after Stop). Open connections are closed and their
  // threads joined before it returns.
  absl::Status Serve();
  // Callable from any thread, also before Serve.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds and listens on "host:port" (port 0: the system picks one).
absl::StatusOr<int> ListenTcp(const std::string& host_port);
// The local address of a bound socket as "ip:port".
absl::StatusOr<std::string> LocalAddress(int fd);

}  // namespace grpcweb
