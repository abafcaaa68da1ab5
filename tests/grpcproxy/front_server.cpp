// A plain gRPC front for the forwarding tests with real clients: the Front
// service registered on the server, every other call forwarded to the back end
// given by --backend, remote-address check on. Prints
// "front listening on 127.0.0.1:PORT" when ready.
#include <cstdio>
#include <string>

#include <atomic>
#include <grpcpp/grpcpp.h>

#include "grpcproxy/channel.h"
#include "grpcproxy/forwarder.h"
#include "testapp.grpc.pb.h"

namespace {

// Counts director invocations, so tests can tell which calls went through the forwarder.
std::atomic<int64_t> director_calls{0};

class FrontImpl final : public zintaro::test::Front::Service {
  grpc::Status Peer(grpc::ServerContext* ctx, const zintaro::test::PeerRequest*,
                    zintaro::test::PeerReply* reply) override {
    // Peer is served locally by the registered service, so calling it does not raise the count it
    // reports.
    reply->set_peer(grpcproxy::PeerAddress(ctx->peer()));
    reply->set_director_calls(director_calls.load());
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string backend;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Only "--backend=" is read. Every other argument is ignored.
    if (a.starts_with("--backend=")) backend = a.substr(10);
  }
  if (backend.empty()) {
    fprintf(stderr, "usage: grpcproxy_front_server --backend=HOST:PORT\n");
    return 2;
  }
  // Dialing may take up to 5 seconds before the front gives up with status 1.
  auto channel = grpcproxy::DialBackend(backend, std::chrono::system_clock::now() + std::chrono::seconds(5));
  if (!channel.ok()) {
    fprintf(stderr, "dial %s: %s\n", backend.c_str(), channel.status().ToString().c_str());
    return 1;
  }
  auto handler = grpcproxy::NewTransparentHandler(
      [ch = *channel](const grpcproxy::CallInfo& info) -> absl::StatusOr<grpcproxy::Route> {
        director_calls++;
        // A call whose metadata lacks kRemoteAddrKey gets no route, and the director returns an
        // Unknown error instead.
        if (info.metadata.find(grpcproxy::kRemoteAddrKey) == info.metadata.end()) {
          return absl::UnknownError("no x-zintaro-remoteaddr");
        }
        grpcproxy::Route r;
        r.channel = ch->channel();
        // All metadata is copied to the back end except user-agent and connection, which are
        // erased from the copy.
        r.metadata = info.metadata;
        r.metadata.erase("user-agent");
        r.metadata.erase("connection");
        return r;
      },
      grpcproxy::Options{.check_remote_addr = true});
  FrontImpl front;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the kernel choose a port, and `port` holds the chosen one once the server is
  // built.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  grpcproxy::ConfigureServer(b, handler.get());
  b.RegisterService(&front);
  auto server = b.BuildAndStart();
  if (!server) return 1;
  printf("front listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  server->Wait();
  return 0;
}
