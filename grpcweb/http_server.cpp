/*
 * Runs a blocking HTTP/1.1 server: Serve accepts on the adopted listening socket and hands each
 * connection, with its own single-threaded io_context, to a detached thread running
 * ServeConnection. That thread parses requests one at a time and passes each to the handler inside
 * an HttpExchange. The exchange writes answers straight to the socket and records whether the
 * request was answered or hijacked and whether the connection may be reused, which decides whether
 * the loop reads another request. Impl's mutex guards the stopped flag, the count of live
 * connection threads and their descriptors, so Stop can shut them down and Serve and the
 * destructor can wait until the count reaches zero.
 */
#include "grpcweb/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <set>
#include <limits>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace grpcweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Every Beast or Asio failure becomes UNKNOWN; only the message text is kept.
absl::Status ToStatus(const beast::error_code& ec) {
  return absl::UnknownError(ec.message());
}

// IPv6 addresses come out unbracketed: ::1 with port 8080 gives "::1:8080".
std::string EndpointText(const tcp::endpoint& ep) {
  return absl::StrCat(ep.address().to_string(), ":", ep.port());
}

}  // namespace

HttpExchange::HttpExchange(asio::io_context& io, tcp::socket& socket,
                           beast::flat_buffer& buffer, HttpRequest& request,
                           tcp::endpoint remote)
    : io_(io), socket_(socket), buffer_(buffer), request_(request), remote_(remote) {
  // Starts from what the request allows, through its version and Connection header; each write may
  // lower it.
  keep_alive_ = request_.keep_alive();
}

std::string HttpExchange::RemoteAddress() const { return EndpointText(remote_); }

absl::Status HttpExchange::Respond(HttpResponse res) {
  // Marked answered before writing, so even a failed write keeps the server from adding its own
  // 404.
  answered_ = true;
  res.version(request_.version());
  res.keep_alive(keep_alive_);
  // For HEAD, prepare_payload runs first so Content-Length reflects the full body, then the body
  // is dropped so only the header goes out.
  if (request_.method() == http::verb::head) {
    res.prepare_payload();
    res.body().clear();
  } else {
    res.prepare_payload();
  }
  beast::error_code ec;
  http::write(socket_, res, ec);
  // After a failed write the stream's state is unknown, so the connection is not reused.
  if (ec) {
    keep_alive_ = false;
    return ToStatus(ec);
  }
  // Reads back what the response header ended up saying; ServeConnection follows this value.
  keep_alive_ = res.keep_alive();
  return absl::OkStatus();
}

absl::Status HttpExchange::RespondFile(http::response<http::file_body> res) {
  answered_ = true;
  res.version(request_.version());
  res.keep_alive(keep_alive_);
  res.prepare_payload();
  beast::error_code ec;
  // HEAD sends only the header, carrying the Content-Length that prepare_payload took from the
  // file size.
  if (request_.method() == http::verb::head) {
    http::response_serializer<http::file_body> sr(res);
    http::write_header(socket_, sr, ec);
  } else {
    http::write(socket_, res, ec);
  }
  if (ec) {
    keep_alive_ = false;
    return ToStatus(ec);
  }
  keep_alive_ = res.keep_alive();
  return absl::OkStatus();
}

absl::Status HttpExchange::StartChunked(http::response_header<> header) {
  answered_ = true;
  chunking_ = true;
  // The header becomes a body-less response only to set version, keep-alive and Transfer-Encoding:
  // chunked; its text is then stored in pending_ instead of being written.
  http::response<http::empty_body> res(std::move(header));
  res.version(request_.version());
  res.keep_alive(keep_alive_);
  res.chunked(true);
  keep_alive_ = res.keep_alive();
  // Kept back so that the header and the first chunk leave in one segment.
  std::ostringstream out;
  out << res.base();
  pending_ = out.str();
  return absl::OkStatus();
}

absl::Status HttpExchange::WriteChunk(std::string_view data) {
  if (data.empty()) return absl::OkStatus();  // an empty chunk would end the body
  // Chunk sizes are hex: 300 bytes gives "12c\r\n". pending_ is empty after the first chunk, so
  // later chunks carry only size, data and CRLF.
  std::string head = absl::StrFormat("%x\r\n", data.size());
  std::array<asio::const_buffer, 4> bufs = {
      asio::buffer(pending_), asio::buffer(head), asio::buffer(data.data(), data.size()),
      asio::buffer("\r\n", 2)};
  beast::error_code ec;
  asio::write(socket_, bufs, ec);
  // Cleared even on failure, so the header is never sent twice.
  pending_.clear();
  if (ec) {
    keep_alive_ = false;
    return ToStatus(ec);
  }
  return absl::OkStatus();
}

// One write carries any unsent header, the last chunk with its CRLF, and the terminating zero
// chunk; without data the tail is just "0\r\n\r\n". If no chunk was written, pending_ still holds
// the header and it goes out here.
absl::Status HttpExchange::FinishChunked(std::string_view last_data) {
  std::string head =
      last_data.empty() ? std::string() : absl::StrFormat("%x\r\n", last_data.size());
  std::string_view tail = last_data.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
  std::array<asio::const_buffer, 4> bufs = {
      asio::buffer(pending_), asio::buffer(head),
      asio::buffer(last_data.data(), last_data.size()),
      asio::buffer(tail.data(), tail.size())};
  beast::error_code ec;
  asio::write(socket_, bufs, ec);
  pending_.clear();
  // Clearing chunking_ lets keep_alive() report true again, so the connection is reused only after
  // the body was terminated.
  chunking_ = false;
  if (ec) {
    keep_alive_ = false;
    return ToStatus(ec);
  }
  return absl::OkStatus();
}

// Polls with a zero timeout; POLLRDHUP reports the peer's half-close without consuming buffered
// bytes. Returns false when poll fails or nothing is pending.
bool HttpExchange::PeerClosed() const {
  pollfd p{};
  p.fd = const_cast<tcp::socket&>(socket_).native_handle();
  p.events = POLLRDHUP;
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int listen_fd;
  HttpHandler handler;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Number of connection threads still running; Serve and the destructor wait for it to reach
  // zero.
  int active = 0;
  // Descriptors of open connections, so a shutdown can unblock threads stuck in a read.
  std::set<int> conn_fds;

  void ServeConnection(std::unique_ptr<asio::io_context> cio,
                       std::unique_ptr<tcp::socket> sock);
};

HttpServer::HttpServer(int listen_fd, HttpHandler handler) : impl_(new Impl) {
  impl_->listen_fd = listen_fd;
  impl_->handler = std::move(handler);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  beast::error_code ec;
  // The address family that getsockname reports decides whether the descriptor is adopted as IPv4
  // or IPv6.
  impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
}

// Connection threads refer to Impl, so the destructor waits for them all before impl_ is
// destroyed.
HttpServer::~HttpServer() {
  Stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->active == 0; });
}

void HttpServer::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  // Wakes a blocked accept; the descriptor itself is closed by Serve.
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Shutting down live connections makes their blocking reads return, so their loops end.
  for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
}

absl::Status HttpServer::Serve() {
  Impl& m = *impl_;
  absl::Status result;
  for (;;) {
    {
      std::lock_guard lock(m.mu);
      if (m.stopped) break;
    }
    // Each connection gets its own io_context with concurrency hint 1, living with the socket in
    // the connection thread; a hijacking handler may run it.
    auto cio = std::make_unique<asio::io_context>(1);
    auto sock = std::make_unique<tcp::socket>(*cio);
    beast::error_code ec;
    m.acceptor.accept(*sock, ec);
    if (ec) {
      {
        std::lock_guard lock(m.mu);
        if (m.stopped) break;
      }
      // Running out of descriptors or an aborted handshake passes; wait a
      // little instead of spinning.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Any other accept error ends Serve and becomes its return value.
      result = ToStatus(ec);
      break;
    }
    // Disables Nagle so small chunks leave at once; a failure here is ignored.
    sock->set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard lock(m.mu);
      // If Stop ran after accept, Stop's shutdown pass missed this socket, so it is dropped
      // (closed when sock goes out of scope) instead of served.
      if (m.stopped) break;
      m.active++;
      m.conn_fds.insert(sock->native_handle());
    }
    // The thread is detached and holds m by reference; it is tracked only through active and
    // conn_fds, which is why every exit path waits for active to reach zero.
    std::thread([&m, cio = std::move(cio), sock = std::move(sock)]() mutable {
      m.ServeConnection(std::move(cio), std::move(sock));
    }).detach();
  }
  beast::error_code ec;
  // Closing the acceptor closes listen_fd, which the server owns.
  m.acceptor.close(ec);
  {
    std::lock_guard lock(m.mu);
    // Repeats Stop's shutdown of connections, which also covers Serve ending on an accept error
    // without Stop.
    for (int fd : m.conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  std::unique_lock lock(m.mu);
  m.cv.wait(lock, [&] { return m.active == 0; });
  return result;
}

void HttpServer::Impl::ServeConnection(std::unique_ptr<asio::io_context> cio,
                                       std::unique_ptr<tcp::socket> sock) {
  // Kept for erasing from conn_fds; erasing happens before the close, since a closed descriptor
  // number can be reused by a newly accepted connection.
  const int fd = sock->native_handle();
  beast::error_code ec;
  tcp::endpoint remote = sock->remote_endpoint(ec);
  // One buffer per connection: bytes read past one request stay in it for the next request or for
  // a hijacking handler.
  beast::flat_buffer buffer;
  while (!ec) {
    // A fresh parser for each request, since a Beast parser handles only one message.
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // gRPC messages have no size limit here either
    // Headers up to 1 MiB (1 << 20 bytes).
    parser.header_limit(1 << 20);
    http::read_header(*sock, buffer, parser, ec);
    if (ec) {
      // A 400 goes out only when request bytes arrived and the failure was not a closed, reset or
      // shut-down connection; an idle keep-alive connection that the peer closes ends silently.
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          ec != asio::error::bad_descriptor && buffer.size() > 0) {
        // 11 is HTTP/1.1 as Beast encodes versions.
        HttpResponse bad(http::status::bad_request, 11);
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set(http::field::connection, "close");
        bad.body() = "400 Bad Request: " + ec.message();
        bad.prepare_payload();
        beast::error_code wec;
        http::write(*sock, bad, wec);
      }
      break;
    }
    auto expect = parser.get()[http::field::expect];
    // Answers Expect: 100-continue before reading the body, so a client waiting for it sends the
    // body; the subtraction drops the string's trailing NUL.
    if (beast::iequals(expect, "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(*sock, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) break;
    }
    http::read(*sock, buffer, parser, ec);
    if (ec) break;
    HttpRequest req = parser.release();
    HttpExchange ex(*cio, *sock, buffer, req, remote);
    handler(ex);
    // After Hijack the handler owns the stream; the loop stops and the socket is closed below.
    if (ex.hijacked()) break;
    if (!ex.answered()) {
      // The handler returned without answering: a 404 in the request's version.
      HttpResponse res(http::status::not_found, req.version());
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
      if (!ex.Respond(std::move(res)).ok()) break;
    }
    // Ends on Connection: close, a failed write, or a chunked body left unfinished.
    if (!ex.keep_alive()) break;
  }
  {
    std::lock_guard lock(mu);
    conn_fds.erase(fd);
  }
  // Errors from shutdown and close are ignored; ec only receives them.
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
  sock.reset();
  // The io_context is destroyed after the socket created on it.
  cio.reset();
  std::lock_guard lock(mu);
  // Notifies only at zero, under the lock, so a waiter sees the count and the notification
  // together.
  if (--active == 0) cv.notify_all();
}

absl::StatusOr<int> ListenTcp(const std::string& host_port) {
  // rfind splits IPv6 literals at their last colon: "[::1]:8080" gives host "::1" and port 8080.
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return absl::UnknownError("missing port in address");
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = 0;
  // Port 0 passes and lets the system choose.
  if (!absl::SimpleAtoi(host_port.substr(colon + 1), &port) || port < 0 || port > 65535)
    return absl::UnknownError("invalid port");
  beast::error_code ec;
  // An empty host, as in ":8080", listens on every IPv4 address.
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::make_address(host, ec);
  if (ec) return ToStatus(ec);
  asio::io_context io;
  tcp::acceptor acc(io);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return absl::UnknownError(absl::StrCat("listen tcp ", host_port, ": ", ec.message()));
  // release hands back the descriptor so acc's destructor does not close it; the caller owns it.
  return acc.release();
}

absl::StatusOr<std::string> LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return absl::UnknownError("getsockname failed");
  tcp::endpoint ep;
  // The endpoint is sized to what getsockname returned, so IPv4 and IPv6 addresses both fit.
  ep.resize(len);
  std::memcpy(ep.data(), &ss, len);
  return EndpointText(ep);
}

}  // namespace grpcweb
