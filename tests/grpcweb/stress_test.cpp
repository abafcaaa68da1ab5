// Many fast unary gRPC-Web calls, over HTTP/1.1 and WebSocket, against a
// registered sync service (answered in one batch: headers, message and status
// together, the case where the in-process transport reports trailers-only) and
// against the transparent forwarder to a real back end. Every answer must carry
// its message and status OK. Bounded by wall time, not by a call count, so a
// busy machine makes it shorter rather than slower.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "grpcproxy/forwarder.h"
#include "grpcproxy/testing.h"
#include "grpcweb/frames.h"
#include "grpcweb/grpcweb.h"
#include "grpcweb/http_server.h"
#include "testapp.grpc.pb.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A sync unary handler like the daemon's: its initial metadata, reply and
// status leave in one batch.
class FrontService final : public zintaro::test::Front::Service {
  // Fixed answers that the Peer target in Targets checks exactly.
  grpc::Status Peer(grpc::ServerContext* ctx, const zintaro::test::PeerRequest*,
                    zintaro::test::PeerReply* reply) override {
    // The initial metadata key that the Peer target requires in every answer.
    ctx->AddInitialMetadata("x-sync-initial", "1");
    reply->set_peer("sync-reply");
    reply->set_director_calls(7);
    return grpc::Status::OK;
  }
};

class Stack {
 public:
  // Builds the stack in dependency order: a back-end child, a channel to it, the forwarder, the
  // gRPC server, the gRPC-Web wrapper, an HTTP listener on a free local port, and the thread that
  // serves it.
  Stack() {
    backend_ = std::make_unique<grpcproxy::testing::BackendProcess>(ZINTARO_TEST_BACKEND);
    auto ch = grpc::CreateChannel(backend_->address(), grpc::InsecureChannelCredentials());
    handler_ = grpcproxy::NewTransparentHandler(
        [ch](const grpcproxy::CallInfo& info) -> absl::StatusOr<grpcproxy::Route> {
          grpcproxy::Route r;
          r.channel = ch;
          r.metadata = info.metadata;
          return r;
        });
    grpc::ServerBuilder b;
    grpcproxy::ConfigureServer(b, handler_.get());
    b.RegisterService(&front_);
    server_ = b.BuildAndStart();
    grpcweb::WrapOptions opt;
    opt.cors_for_every_path = true;
    opt.origin_func = [](const std::string&) { return true; };
    opt.websockets = true;
    opt.websocket_origin_func = [](const std::string&) { return true; };
    web_ = std::make_unique<grpcweb::WrappedGrpcServer>(server_.get(), opt);
    auto fd = grpcweb::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    std::string addr = *grpcweb::LocalAddress(*fd);
    port_ = addr.substr(addr.rfind(':') + 1);
    http_ = std::make_unique<grpcweb::HttpServer>(
        *fd, [this](grpcweb::HttpExchange& ex) { web_->ServeHTTP(ex); });
    serve_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~Stack() {
    // HTTP serving is stopped and its thread joined first, so no exchange is still using web_ or
    // server_ while the server shuts down.
    http_->Stop();
    serve_.join();
    server_->Shutdown();
  }
  const std::string& port() const { return port_; }

 private:
  // Members are destroyed in reverse order, so server_ goes before front_ and handler_, which it
  // serves, and the back end goes last.
  std::unique_ptr<grpcproxy::testing::BackendProcess> backend_;
  std::unique_ptr<grpc::CallbackGenericService> handler_;
  FrontService front_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpcweb::WrappedGrpcServer> web_;
  std::unique_ptr<grpcweb::HttpServer> http_;
  std::string port_;
  std::thread serve_;
};

struct Reply {
  std::vector<std::string> messages;
  grpcweb::MetadataList headers;   // response headers (HTTP) or header frame (WebSocket)
  grpcweb::MetadataList trailers;  // trailer frame, or the headers of a trailers-only answer
  std::string error;               // malformed answer
};

// Returns the first value for `key`, or "" when the key is absent. A present but empty value
// therefore looks the same as a missing one.
std::string Find(const grpcweb::MetadataList& md, const std::string& key) {
  for (const auto& [k, v] : md)
    if (k == key) return v;
  return "";
}

// Splits a response body into data frames and the trailer frame.
void ParseFrames(std::string_view body, Reply& r) {
  // Each frame is a flag byte followed by a 4-byte big-endian length. For example, 00 00 00 00 03
  // plus three bytes is a data frame carrying 3 bytes. A truncated frame stops parsing. Other
  // errors are recorded and parsing goes on, so the last one recorded is kept.
  while (!body.empty()) {
    if (body.size() < 5) {
      r.error = "truncated frame header";
      return;
    }
    uint8_t flag = body[0];
    uint32_t len = (uint8_t(body[1]) << 24) | (uint8_t(body[2]) << 16) |
                   (uint8_t(body[3]) << 8) | uint8_t(body[4]);
    if (body.size() < 5 + len) {
      r.error = "truncated frame";
      return;
    }
    std::string_view payload = body.substr(5, len);
    body.remove_prefix(5 + len);
    if (flag & grpcweb::wire::kTrailerFlag) {
      if (!r.trailers.empty()) r.error = "two trailer frames";
      r.trailers = grpcweb::wire::ParseHeaderBlock(payload);
      if (!body.empty()) r.error = "data after the trailer frame";
    } else {
      if (!r.trailers.empty()) r.error = "message after the trailer frame";
      r.messages.emplace_back(payload);
    }
  }
}

std::string RequestBody(const google::protobuf::Message& m) {
  // A request body is one data frame holding the serialized message.
  return grpcweb::wire::Frame(grpcweb::wire::kDataFlag, m.SerializeAsString());
}

struct Target {
  std::string path;
  std::string body;     // one framed request
  std::string initial;  // an initial metadata key the answer must carry ("" none)
  std::function<bool(const std::string&)> check;  // the reply message is right
};

// Two targets: a locally served sync call, and a forwarded call to the real back end's Unary.
std::vector<Target> Targets() {
  zintaro::test::EchoRequest echo;
  echo.set_payload("ping");
  return {
      {"/zintaro.test.Front/Peer", RequestBody(zintaro::test::PeerRequest()), "x-sync-initial",
       [](const std::string& m) {
         zintaro::test::PeerReply r;
         return r.ParseFromString(m) && r.peer() == "sync-reply" && r.director_calls() == 7;
       }},
      {"/zintaro.test.TestApp/Unary", RequestBody(echo), "",
       [](const std::string& m) {
         zintaro::test::EchoReply r;
         return r.ParseFromString(m) && r.payload() == "ping";
       }},
  };
}

// One keep-alive connection making unary calls until the deadline.
void HttpCaller(const std::string& port, const Target& t,
                std::chrono::steady_clock::time_point until, std::atomic<int>& calls,
                std::atomic<int>& bad, std::string& first_bad) {
  asio::io_context io;
  tcp::socket sock(io);
  // One connection is reused for every call. `buf` is kept across reads because it may hold bytes
  // read past one response.
  asio::connect(sock, tcp::resolver(io).resolve("127.0.0.1", port));
  beast::flat_buffer buf;
  while (std::chrono::steady_clock::now() < until) {
    // 11 selects HTTP/1.1.
    http::request<http::string_body> req(http::verb::post, t.path, 11);
    req.set(http::field::host, "127.0.0.1:" + port);
    req.set(http::field::content_type, "application/grpc-web+proto");
    req.set(http::field::origin, "http://example.test");
    req.set("x-grpc-web", "1");
    req.body() = t.body;
    // Sets Content-Length from the body.
    req.prepare_payload();
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    Reply r;
    for (const auto& f : res)
      r.headers.emplace_back(grpcweb::wire::Lower(grpcweb::wire::SV(f.name_string())),
                             std::string(f.value()));
    // A grpc-status header marks a trailers-only answer: the status arrives with the headers and
    // the body must be empty.
    if (res.find("grpc-status") != res.end()) {
      r.trailers = r.headers;  // trailers-only
      if (!res.body().empty()) r.error = "trailers-only answer with a body";
    } else {
      ParseFrames(res.body(), r);
    }
    std::string why;
    // The checks run in order, and only the first failure is kept as the reason.
    if (!r.error.empty()) {
      why = r.error;
    } else if (res.result() != http::status::ok) {
      why = "HTTP " + std::to_string(res.result_int());
    } else if (Find(r.trailers, "grpc-status") != "0") {
      why = "grpc-status " + Find(r.trailers, "grpc-status") + " " +
            Find(r.trailers, "grpc-message");
    } else if (r.messages.size() != 1) {
      why = std::to_string(r.messages.size()) + " messages";
    } else if (!t.check(r.messages[0])) {
      why = "wrong message";
    } else if (!t.initial.empty() && Find(r.headers, t.initial).empty()) {
      why = "initial metadata " + t.initial + " missing";
    }
    calls++;
    if (!why.empty()) {
      bad++;
      // Each caller has its own first_bad slot, so this write needs no lock.
      if (first_bad.empty()) first_bad = t.path + ": " + why;
    }
  }
}

// One WebSocket connection per call, as the improbable client does.
void WsCaller(const std::string& port, const Target& t,
              std::chrono::steady_clock::time_point until, std::atomic<int>& calls,
              std::atomic<int>& bad, std::string& first_bad) {
  asio::io_context io;
  while (std::chrono::steady_clock::now() < until) {
    // A fresh stream per call, whose connection is dropped when `ws` goes out of scope at the end
    // of the iteration.
    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), tcp::resolver(io).resolve("127.0.0.1", port));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "grpc-websockets");
      req.set(http::field::origin, "http://example.test");
    }));
    // The request path is the gRPC method path.
    ws.handshake("127.0.0.1:" + port, t.path);
    ws.binary(true);
    // The first message carries the request headers as CRLF-terminated lines.
    std::string hdr = "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n";
    ws.write(asio::buffer(hdr));
    // Each later client message starts with one byte: 0 precedes a data frame, and a lone 1 marks
    // the end of sending.
    ws.write(asio::buffer(std::string(1, '\0') + t.body));
    ws.write(asio::buffer(std::string(1, '\1')));
    Reply r;
    bool got_headers = false;
    std::string why;
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      // Reading ends at the first error, which includes the server closing the socket after the
      // status.
      ws.read(b, ec);
      if (ec) break;
      std::string m = beast::buffers_to_string(b.data());
      Reply part;
      ParseFrames(m, part);
      if (!part.error.empty()) why = part.error;
      if (!part.trailers.empty()) {
        // The first header frame is taken as the response headers. If it already carries
        // grpc-status, it is a trailers-only answer and also serves as the trailers; otherwise a
        // later header frame supplies them.
        if (!got_headers) {
          got_headers = true;
          r.headers = part.trailers;
          if (Find(part.trailers, "grpc-status").empty()) continue;
        }
        r.trailers = part.trailers;
      }
      for (auto& msg : part.messages) {
        // Any message that arrives before the header frame is recorded as a failure.
        if (!got_headers) why = "message before the header frame";
        r.messages.push_back(msg);
      }
    }
    // When a parse error was recorded, it stays as the reason and the checks below are skipped.
    if (!why.empty()) {
    } else if (Find(r.trailers, "grpc-status") != "0") {
      why = "grpc-status '" + Find(r.trailers, "grpc-status") + "' " +
            Find(r.trailers, "grpc-message");
    } else if (r.messages.size() != 1) {
      why = std::to_string(r.messages.size()) + " messages";
    } else if (!t.check(r.messages[0])) {
      why = "wrong message";
    } else if (!t.initial.empty() && Find(r.headers, t.initial).empty()) {
      why = "initial metadata " + t.initial + " missing";
    }
    calls++;
    if (!why.empty()) {
      bad++;
      if (first_bad.empty()) first_bad = "ws " + t.path + ": " + why;
    }
  }
}

TEST(GrpcWebStress, EveryFastUnaryAnswerCarriesItsMessage) {
  signal(SIGPIPE, SIG_IGN);
  Stack stack;
  const auto targets = Targets();
  // Calls stop after 4 seconds of wall time, however many have been made.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::atomic<int> calls{0}, bad{0};
  // Each target uses 4 slots (3 HTTP callers and 1 WebSocket caller), so the two targets fill
  // slots 0 to 7 and each thread writes only its own slot.
  std::vector<std::string> first_bad(16);
  std::vector<std::thread> threads;
  int slot = 0;
  for (const auto& t : targets) {
    for (int i = 0; i < 3; ++i, ++slot)
      threads.emplace_back(HttpCaller, stack.port(), std::cref(t), until, std::ref(calls),
                           std::ref(bad), std::ref(first_bad[slot]));
    threads.emplace_back(WsCaller, stack.port(), std::cref(t), until, std::ref(calls),
                         std::ref(bad), std::ref(first_bad[slot++]));
  }
  for (auto& th : threads) th.join();
  std::string reasons;
  for (const auto& s : first_bad)
    if (!s.empty()) reasons += s + "\n";
  EXPECT_EQ(bad.load(), 0) << "of " << calls.load() << " calls; first of each caller:\n"
                           << reasons;
  // Requires more than 100 calls in total, so a stack that stalls fails even when no single answer
  // is wrong.
  EXPECT_GT(calls.load(), 100);
}

}  // namespace
