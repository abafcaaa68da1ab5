// The gRPC-Web front used by the Node client tests: a gRPC server with the
// transparent forwarder (every TestApp call goes to a real zintaro-test-backend
// child) and the registered Front service, wrapped for gRPC-Web over HTTP/1.1
// and WebSocket with the proxy's settings, behind an HTTP handler that stamps
// X-Zintaro-Remoteaddr from the TCP peer and answers "/__raw_grpc_addr__".
//
//   front_server BACKEND_BINARY [PING_MS]
// prints "listening on 127.0.0.1:PORT" and serves until its standard input
// ends (the test that started it has finished or died); the back end is
// stopped with it. A back end that has exited is started again for the next
// call.
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>

#include "grpcproxy/forwarder.h"
#include "grpcproxy/testing.h"
#include "grpcweb/grpcweb.h"
#include "grpcweb/http_server.h"
#include "testapp.grpc.pb.h"

namespace {

std::atomic<int64_t> director_calls{0};

class FrontService final : public zintaro::test::Front::Service {
  grpc::Status Peer(grpc::ServerContext* ctx, const zintaro::test::PeerRequest*,
                    zintaro::test::PeerReply* reply) override {
    auto it = ctx->client_metadata().find("x-zintaro-remoteaddr");
    if (it != ctx->client_metadata().end())
      reply->set_peer(std::string(it->second.data(), it->second.size()));
    reply->set_director_calls(director_calls.load());
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: front_server BACKEND_BINARY [PING_MS]\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string backend_bin = argv[1];
  const int ping_ms = argc > 2 ? std::atoi(argv[2]) : 10000;

  std::mutex mu;
  std::unique_ptr<grpcproxy::testing::BackendProcess> backend;
  std::shared_ptr<grpc::Channel> channel;
  grpcproxy::Director director =
      [&](const grpcproxy::CallInfo& info) -> absl::StatusOr<grpcproxy::Route> {
    director_calls++;
    std::lock_guard lock(mu);
    bool dead = !backend || waitpid(backend->pid(), nullptr, WNOHANG) != 0;
    if (dead) {
      backend.reset();
      backend = std::make_unique<grpcproxy::testing::BackendProcess>(backend_bin);
      grpc::ChannelArguments args;
      args.SetMaxReceiveMessageSize(-1);
      channel = grpc::CreateCustomChannel(backend->address(), grpc::InsecureChannelCredentials(),
                                          args);
    }
    grpcproxy::Route route;
    route.channel = channel;
    route.metadata = info.metadata;
    return route;
  };

  auto handler = grpcproxy::NewTransparentHandler(director);
  FrontService front;
  grpc::ServerBuilder builder;
  grpcproxy::ConfigureServer(builder, handler.get());
  builder.RegisterService(&front);
  auto server = builder.BuildAndStart();

  grpcweb::WrapOptions opt;
  opt.allowed_request_headers = {"*", "X-Zintaro-Remoteaddr"};
  opt.cors_for_every_path = true;
  opt.origin_func = [](const std::string&) { return true; };
  opt.websockets = true;
  opt.websocket_ping_interval = std::chrono::milliseconds(ping_ms);
  opt.websocket_origin_func = [](const std::string&) { return true; };
  grpcweb::WrappedGrpcServer web(server.get(), opt);

  auto fd = grpcweb::ListenTcp("127.0.0.1:0");
  if (!fd.ok()) {
    std::cerr << fd.status() << "\n";
    return 1;
  }
  const std::string addr = *grpcweb::LocalAddress(*fd);
  grpcweb::HttpServer http(*fd, [&](grpcweb::HttpExchange& ex) {
    auto& req = ex.request();
    std::string_view target(req.target().data(), req.target().size());
    if (target.substr(0, target.find('?')) == "/__raw_grpc_addr__") {
      grpcweb::HttpResponse res(grpcweb::http::status::ok, req.version());
      res.body() = "raw:" + addr;
      (void)ex.Respond(std::move(res));
      return;
    }
    req.set("X-Zintaro-Remoteaddr", ex.RemoteAddress());
    web.ServeHTTP(ex);
  });
  std::cout << "listening on " << addr << std::endl;
  std::thread([&] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    std::lock_guard lock(mu);
    backend.reset();
    _exit(0);
  }).detach();
  auto st = http.Serve();
  std::cerr << "serve ended: " << st << "\n";
  return 1;
}
