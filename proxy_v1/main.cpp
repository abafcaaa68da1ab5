/*
 * Starts one of two proxy front ends around a shared core. wrapRunService creates the single
 * ProxyService, a director that routes calls through it (wrapped by the debugger client when that
 * can be dialled), and an idle tracker whose Run goes on a detached thread and whose expiry exits
 * with status 0; it then blocks in the chosen front end. The plain gRPC front closes the probe
 * socket and lets gRPC bind that address itself. The gRPC-Web front reports its address to the
 * bootstrap daemon, builds a gRPC server with no listening port, and serves HTTP on the probe
 * socket, holding the tracker around each request.
 */
#include "proxy_v1/main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "grpcproxy/forwarder.h"
#include "grpcweb/http_server.h"
#include "pb/bootstrap.grpc.pb.h"
#include "proxy_v1/context.h"
#include "proxy_v1/debugger.h"
#include "proxy_v1/util.h"
#include "textfmt/textfmt.h"

namespace proxy_v1 {

namespace {

// Flushes stdio by hand because _exit skips both stdio flushing and static destructors; without
// this, lines printed just before exiting could be lost.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

Listener Listen(const std::string& addr) {
  auto fd = grpcweb::ListenTcp(addr);
  if (!fd.ok()) textfmt::Fatal(std::string(fd.status().message()));
  auto local = grpcweb::LocalAddress(*fd);
  if (!local.ok()) textfmt::Fatal(std::string(local.status().message()));
  return Listener{*fd, *local};
}

// The step both front ends run on a new server.
RegisterFunc registration(const Listener& l, ProxyService* s) {
  return [addr = l.addr, s](grpc::ServerBuilder& b) {
    Println({"Register ZProxy at", addr});
    b.RegisterService(s);
  };
}

// A gRPC server whose registered services answer themselves and whose every
// other call is forwarded, undecoded, where the director says.
std::unique_ptr<grpc::Server> buildServer(grpc::ServerBuilder& b, const RegisterFunc& reg,
                                          grpcproxy::Director d, bool check_remote_addr,
                                          std::unique_ptr<grpc::CallbackGenericService>* fwd) {
  // The handler is created before ConfigureServer so that its pointer can be installed, and it is
  // handed back through fwd because the caller must keep it alive while the server runs. reg runs
  // last, once the generic handler is in place.
  grpcproxy::Options opts;
  opts.check_remote_addr = check_remote_addr;
  *fwd = grpcproxy::NewTransparentHandler(std::move(d), opts);
  grpcproxy::ConfigureServer(b, fwd->get());
  reg(b);
  return b.BuildAndStart();
}

}  // namespace

bool IsLoopbackOrigin(std::string_view origin) {
  std::string o(origin);
  for (char& c : o) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  std::string_view rest = o;
  auto consume = [&rest](std::string_view prefix) {
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    return true;
  };
  if (!consume("http://") && !consume("https://")) return false;
  if (!consume("127.0.0.1") && !consume("localhost") && !consume("[::1]")) return false;
  if (rest.empty()) return true;
  if (!consume(":") || rest.empty() || rest.size() > 5) return false;
  uint32_t port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port <= 65535;
}

void Main() { wrapRunService(Listen("127.0.0.1:0"), grpcWebService); }

void RunProxyService() { wrapRunService(Listen("127.0.0.1:8077"), grpcService); }

void wrapRunService(Listener l, const FrontEnd& front) {
  // One for the process's whole life.
  auto* s = new ProxyService(l.addr);
  auto [ctx, cancel] = Context::WithCancel();
  grpcproxy::Director director = [s](const grpcproxy::CallInfo& c) { return s->director(c); };

  // A failed dial is only logged; the unwrapped director is kept and start-up continues.
  auto dbg = NewZDebuggerClient(s);
  if (!dbg.ok()) {
    Println({"dial debugger client failed.", std::string(dbg.status().message())});
  } else {
    director = (*dbg)->WrapDirector(std::move(director));
    dbg->release();  // lives as long as the process
  }

  auto it = NewIdleTracker("proxy", kProxyIdleTimeout, [] { Exit(0); });
  std::thread([it, ctx = ctx, cancel = cancel] { it->Run(ctx, cancel); }).detach();

  // Blocks while the front end serves. An error is printed and ends the process with 255; an ok
  // status just lets this function return.
  absl::Status err = front(l, s, std::move(director), it);
  if (!err.ok()) {
    Println({std::string(err.message())});
    Exit(255);
  }
}

absl::Status grpcWebService(Listener l, ProxyService* s, grpcproxy::Director d,
                            std::shared_ptr<IdleTracker> it) {
  return RegisterProxy(l, registration(l, s), std::move(d), std::move(it));
}

// The tracker is accepted to fit FrontEnd but is not passed on.
absl::Status grpcService(Listener l, ProxyService* s, grpcproxy::Director d,
                         std::shared_ptr<IdleTracker>) {
  return registerGrpc(l, registration(l, s), std::move(d));
}

absl::Status registerGrpc(Listener l, const RegisterFunc& reg, grpcproxy::Director d) {
  // gRPC binds its own socket: give it the address once the probe listener
  // (which proved the port free and fails start-up otherwise) is closed.
  ::close(l.fd);
  grpc::ServerBuilder b;
  // With port reuse off, binding fails instead of sharing the port if another socket took it after
  // the close, and bound then stays 0.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  b.AddListeningPort(l.addr, grpc::InsecureServerCredentials(), &bound);
  std::unique_ptr<grpc::CallbackGenericService> fwd;
  auto server = buildServer(b, reg, std::move(d), /*check_remote_addr=*/true, &fwd);
  if (!server || bound == 0) return absl::UnknownError("listen tcp " + l.addr + ": bind failed");
  server->Wait();
  return absl::OkStatus();
}

absl::Status RegisterProxy(Listener l, const RegisterFunc& reg, grpcproxy::Director d,
                           std::shared_ptr<IdleTracker> it) {
  // The bootstrap report comes first, so nothing is built when the address variable is missing or
  // the report fails.
  if (absl::Status s = checkBootstrap(l); !s.ok()) return s;
  auto ws = wrapGrpcWebServe(reg, std::move(d));
  if (!ws.ok()) return ws.status();
  // The WebServer is released into the request handler, which keeps a raw pointer to it for as
  // long as the HTTP server runs.
  return runGrpcWebServe(l, std::move(it), ws->release());
}

absl::Status checkBootstrap(const Listener& l) {
  const char* v = std::getenv(kBootstrapAddrEnv);
  std::string addr = v ? v : "";
  if (addr.empty() || addr == "0") return absl::UnknownError("仅供zintaro.bootstrap调用。");
  return reportRuntimeInfo(addr, {"http://" + l.addr});
}

absl::Status reportRuntimeInfo(const std::string& bootstrap_addr,
                               const std::vector<std::string>& addrs) {
  auto ch = grpc::CreateChannel(bootstrap_addr, grpc::InsecureChannelCredentials());
  auto stub = qorv::zintaro::bootstrap::NewStub(ch);
  qorv::zintaro::RuntimeInfo req, res;
  for (const auto& a : addrs) req.add_addrs(a);
  req.set_platform(kPlatform);
  const char* h = std::getenv(kBootstrapHashEnv);
  req.set_hash(h ? h : "");
  grpc::ClientContext cctx;
  grpc::Status st = stub->AttachProxy(&cctx, req, &res);
  // gRPC and Abseil status codes share their numeric values, so a plain cast keeps the code.
  if (!st.ok()) return absl::Status(static_cast<absl::StatusCode>(st.error_code()), st.error_message());
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<WebServer>> wrapGrpcWebServe(const RegisterFunc& reg,
                                                            grpcproxy::Director d) {
  auto ws = std::make_unique<WebServer>();
  grpc::ServerBuilder b;
  ws->server = buildServer(b, reg, std::move(d), /*check_remote_addr=*/false, &ws->forwarder);
  if (!ws->server) return absl::UnknownError("grpc server: build failed");
  grpcweb::WrapOptions o;
  o.allowed_request_headers = {"*", "X-Zintaro-Remoteaddr"};
  o.cors_for_every_path = true;
  o.origin_func = [](const std::string& origin) { return IsLoopbackOrigin(origin); };
  o.websockets = true;
  o.websocket_ping_interval = std::chrono::seconds(10);
  o.websocket_origin_func = [](const std::string& origin) {
    return origin.empty() || IsLoopbackOrigin(origin);
  };
  ws->web = std::make_unique<grpcweb::WrappedGrpcServer>(ws->server.get(), std::move(o));
  return ws;
}

absl::Status runGrpcWebServe(Listener l, std::shared_ptr<IdleTracker> it, WebServer* ws) {
  grpcweb::HttpServer http(l.fd, [it, ws](grpcweb::HttpExchange& ex) {
    auto& req = ex.request();
    // Pages of other sites must not drive local back ends.
    auto origin = req.find(grpcweb::http::field::origin);
    // A request with no Origin header skips this check. One with a non-loopback Origin gets 403
    // and never holds the tracker.
    if (origin != req.end() && !IsLoopbackOrigin(std::string_view(origin->value().data(), origin->value().size()))) {
      grpcweb::HttpResponse res{grpcweb::http::status::forbidden, req.version()};
      res.set(grpcweb::http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "origin not allowed\n";
      (void)ex.Respond(std::move(res));
      return;
    }
    req.set("X-Zintaro-Remoteaddr", ex.RemoteAddress());
    it->Hold();
    // The guard releases on every way out of ServeHTTP, including an exception, so each Hold is
    // paired with exactly one Release.
    struct Release {
      IdleTracker* it;
      ~Release() { it->Release(); }
    } release{it.get()};
    ws->web->ServeHTTP(ex);
  });
  return http.Serve();
}

}  // namespace proxy_v1
