// gRPC-Web front end under load, side by side with plain gRPC.
//
//   grpcweb_load BACKEND_BINARY [SECONDS_PER_ROW]
//
// Starts zintaro-test-backend, then measures unary TestApp.Unary calls (small
// payload) at concurrency 1, 16 and 64:
//   grpc     plain gRPC straight to the back end;
//   forward  plain gRPC through the forwarder (a gRPC server whose catch-all
//            forwards to the back end);
//   grpcweb  gRPC-Web over HTTP/1.1 keep-alive (one connection per client
//            thread) into the same forwarding server through the wrapper.
// Prints calls/s, p50 and p99 per row and the grpcweb/forward ratio.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>

#include "grpcproxy/forwarder.h"
#include "grpcproxy/testing.h"
#include "grpcweb/grpcweb.h"
#include "grpcweb/http_server.h"
#include "testapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

// One printed table row; the error count is kept apart from the rate.
struct Row {
  double calls_per_s;
  double p50_us, p99_us;
  int errors;
};

// Runs `conc` threads, each making calls with `one` (per-thread state from
// `init`) for `secs` seconds.
template <class Init, class One>
Row Measure(int conc, double secs, Init init, One one) {
  // One latency vector per thread. Thread i writes only lat[i], and the vectors are read only
  // after every join.
  std::vector<std::vector<double>> lat(conc);
  std::atomic<int> errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < conc; ++i) {
    threads.emplace_back([&, i] {
      // init runs on the worker after `start` was taken. Its setup time, such as a TCP connect,
      // counts toward elapsed but not toward any latency.
      auto state = init();
      // A relaxed load is enough because the flag only has to be seen eventually. join() orders
      // the writes to lat before the main thread reads them.
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        // A failed call still adds a latency sample, so calls_per_s includes errors.
        if (!one(state)) errors++;
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  // Workers finish the call they are in after `stop` is set, so elapsed runs slightly past secs.
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Row r{};
  r.calls_per_s = all.size() / elapsed;
  r.p50_us = all.empty() ? 0 : all[all.size() / 2];
  // Nearest rank: with 200 samples, p50 reads index 100 and p99 reads index 198.
  r.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.errors = errors;
  return r;
}

// Builds one gRPC-Web data frame: a zero flag byte, a 4-byte big-endian length and the message.
std::string RequestBody() {
  zintaro::test::EchoRequest req;
  req.set_payload("hello, bench");
  std::string msg = req.SerializeAsString();
  std::string out(5, '\0');
  // Only the lowest length byte is written, so the message must stay under 256 bytes; "hello,
  // bench" is far below that.
  out[4] = static_cast<char>(msg.size());
  return out + msg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grpcweb_load BACKEND_BINARY [SECONDS_PER_ROW]\n");
    return 2;
  }
  // A write to a socket the peer has closed then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  const double secs = argc > 2 ? std::atof(argv[2]) : 3.0;
  grpcproxy::testing::BackendProcess backend(argv[1]);
  auto backend_ch = grpc::CreateChannel(backend.address(), grpc::InsecureChannelCredentials());

  // Every call goes to the one back-end channel with the incoming metadata unchanged.
  auto handler = grpcproxy::NewTransparentHandler(
      [&](const grpcproxy::CallInfo& info) -> absl::StatusOr<grpcproxy::Route> {
        grpcproxy::Route r;
        r.channel = backend_ch;
        r.metadata = info.metadata;
        return r;
      });
  grpc::ServerBuilder builder;
  int fwd_port = 0;
  // Port 0 lets the system choose a port, and BuildAndStart stores the chosen one in fwd_port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &fwd_port);
  grpcproxy::ConfigureServer(builder, handler.get());
  auto server = builder.BuildAndStart();

  grpcweb::WrapOptions opt;
  opt.allowed_request_headers = {"*", "X-Zintaro-Remoteaddr"};
  opt.cors_for_every_path = true;
  // Accepts every origin.
  opt.origin_func = [](const std::string&) { return true; };
  opt.websockets = true;
  grpcweb::WrappedGrpcServer web(server.get(), opt);
  int fd = *grpcweb::ListenTcp("127.0.0.1:0");
  const std::string web_addr = *grpcweb::LocalAddress(fd);
  // Sets X-Zintaro-Remoteaddr to the caller's address before the wrapper sees the request. That
  // header is also listed in allowed_request_headers.
  grpcweb::HttpServer http_server(fd, [&](grpcweb::HttpExchange& ex) {
    ex.request().set("X-Zintaro-Remoteaddr", ex.RemoteAddress());
    web.ServeHTTP(ex);
  });
  // Serve blocks, so it runs on its own thread until Stop.
  std::thread serve([&] { (void)http_server.Serve(); });

  // One channel and stub per row, shared by all that row's threads. The per-thread state is an
  // unused int.
  auto grpc_row = [&](const std::string& target, int conc) {
    auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    auto stub = zintaro::test::TestApp::NewStub(ch);
    return Measure(conc, secs, [] { return 0; }, [&](int&) {
      grpc::ClientContext ctx;
      zintaro::test::EchoRequest req;
      req.set_payload("hello, bench");
      zintaro::test::EchoReply reply;
      return stub->Unary(&ctx, req, &reply).ok();
    });
  };
  const std::string body = RequestBody();
  // The port is the text after the last colon of web_addr.
  const auto port = static_cast<unsigned short>(std::stoi(web_addr.substr(web_addr.rfind(':') + 1)));
  // Each thread owns one keep-alive TCP connection with its own io_context, so it does blocking
  // reads and writes on a connection no other thread touches.
  auto web_row = [&](int conc) {
    struct Conn {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket sock{io};
      boost::beast::flat_buffer buf;
    };
    return Measure(conc, secs,
        [&] {
          auto c = std::make_unique<Conn>();
          c->sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
          c->sock.set_option(boost::asio::ip::tcp::no_delay(true));
          return c;
        },
        [&](std::unique_ptr<Conn>& c) {
          // 11 is Beast's encoding of HTTP/1.1.
          http::request<http::string_body> req(http::verb::post, "/zintaro.test.TestApp/Unary", 11);
          req.set(http::field::host, web_addr);
          req.set(http::field::content_type, "application/grpc-web+proto");
          req.set("x-grpc-web", "1");
          req.body() = body;
          // Sets Content-Length from the body.
          req.prepare_payload();
          boost::beast::error_code ec;
          http::write(c->sock, req, ec);
          http::response<http::string_body> res;
          if (!ec) http::read(c->sock, c->buf, res, ec);
          // Success needs HTTP 200 and the grpc-status line from the trailer frame, which travels
          // inside the response body.
          return !ec && res.result() == http::status::ok &&
                 res.body().find("grpc-status: 0\r\n") != std::string::npos;
        });
  };

  std::printf("%-8s %5s %12s %10s %10s %6s\n", "path", "conc", "calls/s", "p50 us", "p99 us", "errors");
  // The three rows at each level run one after another, so they never compete for the CPU.
  for (int conc : {1, 16, 64}) {
    Row g = grpc_row(backend.address(), conc);
    Row f = grpc_row("127.0.0.1:" + std::to_string(fwd_port), conc);
    Row w = web_row(conc);
    for (auto [name, r] : {std::pair{"grpc", g}, {"forward", f}, {"grpcweb", w}})
      std::printf("%-8s %5d %12.0f %10.0f %10.0f %6d\n", name, conc, r.calls_per_s, r.p50_us,
                  r.p99_us, r.errors);
    // A value above 1 means the gRPC-Web path handled more calls per second than plain forwarding.
    std::printf("ratio grpcweb/forward at %d: %.2f\n", conc, w.calls_per_s / f.calls_per_s);
  }
  // Stops the HTTP front first so no new calls reach the gRPC server while it shuts down.
  http_server.Stop();
  serve.join();
  server->Shutdown();
  return 0;
}
