// The plain forwarder alone in front of one back end, for the forwarding
// benchmark: every call goes to --backend with its metadata minus user-agent.
//   forward_server --backend=HOST:PORT [--inline]
// Prints "forward_server listening on 127.0.0.1:PORT".
#include <cstdio>
#include <string>

#include <grpcpp/grpcpp.h>

#include "grpcproxy/channel.h"
#include "grpcproxy/forwarder.h"

int main(int argc, char** argv) {
  std::string backend;
  grpcproxy::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--backend=")) backend = a.substr(10);
    if (a == "--inline") options.inline_director = true;
  }
  auto channel = grpcproxy::DialBackend(backend, std::chrono::system_clock::now() + std::chrono::seconds(5));
  if (!channel.ok()) {
    fprintf(stderr, "dial %s: %s\n", backend.c_str(), channel.status().ToString().c_str());
    return 1;
  }
  auto handler = grpcproxy::NewTransparentHandler(
      [ch = (*channel)->channel()](const grpcproxy::CallInfo& info) -> absl::StatusOr<grpcproxy::Route> {
        grpcproxy::Route r;
        r.channel = ch;
        r.metadata = info.metadata;
        r.metadata.erase("user-agent");
        return r;
      },
      options);
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  grpcproxy::ConfigureServer(b, handler.get());
  auto server = b.BuildAndStart();
  if (!server) return 1;
  printf("forward_server listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  server->Wait();
  return 0;
}
