// zintaro-test-backend: the back end the forwarding tests and benchmarks talk
// to. Serves zintaro.test.TestApp on 127.0.0.1:$QORV_ZAPP_PORT (or --port=N,
// 0 picks a free port) and prints "zintaro-test-backend listening on
// 127.0.0.1:PORT" once it accepts calls.
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "testapp.grpc.pb.h"

// Declared here so WhoAmI can walk the process environment.
extern char** environ;

namespace {

using grpc::ServerContext;
using grpc::Status;
using namespace zintaro::test;

// The state of one Block call, keyed by its tag. Block writes it and LastCancel reads it.
struct BlockState {
  bool cancelled = false;
  bool ended = false;
  int64_t deadline_unix_ms = 0;
};

// Handlers run on several server threads, so every access to `blocks` takes this lock.
std::mutex block_mu;
// Entries are never removed. A Block call with a repeated tag replaces the earlier state.
std::map<std::string, BlockState> blocks;

// Knobs shared by every echo call, taken from one request.
struct Knobs {
  // For the streaming calls this holds the first message received, and its knobs then apply to the
  // whole call.
  EchoRequest req;

  void PrepareInitial(ServerContext* ctx) const {
    if (!req.echo_metadata()) return;
    // Pseudo-headers (":") and reserved "grpc-" keys are skipped. Other keys come back prefixed,
    // so "foo: bar" is returned as "echo-foo: bar".
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key.starts_with(":") || key.starts_with("grpc-")) continue;
      ctx->AddInitialMetadata("echo-" + key, std::string(v.data(), v.size()));
    }
  }

  Status End(ServerContext* ctx) const {
    if (req.echo_metadata()) {
      for (const auto& [k, v] : ctx->client_metadata()) {
        std::string key(k.data(), k.size());
        if (key.starts_with(":") || key.starts_with("grpc-")) continue;
        ctx->AddTrailingMetadata("echo-" + key, std::string(v.data(), v.size()));
      }
    }
    // Explicit trailers are added after the echoed ones, and a nonzero fail_code then replaces OK.
    for (const auto& kv : req.trailers()) ctx->AddTrailingMetadata(kv.key(), kv.value());
    if (req.fail_code() != 0) {
      // The number is cast straight to grpc::StatusCode, so it follows gRPC's code numbering (for
      // example, 5 gives NOT_FOUND).
      return Status(static_cast<grpc::StatusCode>(req.fail_code()), req.fail_message(),
                    req.fail_details());
    }
    return Status::OK;
  }

  void Sleep() const {
    if (req.sleep_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(req.sleep_ms()));
  }

  EchoReply Reply(const std::string& payload, int index) const {
    EchoReply r;
    // A positive reply_size replaces the payload with that many 'x' bytes (3 gives "xxx"), which
    // lets callers ask for large replies with small requests.
    if (req.reply_size() > 0) {
      r.set_payload(std::string(req.reply_size(), 'x'));
    } else {
      r.set_payload(payload);
    }
    r.set_index(index);
    return r;
  }

  // Ends the process once `sent` replies are out; the pause lets them reach the wire.
  void MaybeDie(int sent) const {
    // With die_after 2, the process exits with status 3 about 50 ms after the second reply is
    // written.
    if (req.die_after() > 0 && sent >= req.die_after()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      _exit(3);
    }
  }
};

class TestAppImpl final : public TestApp::Service {
  Status Unary(ServerContext* ctx, const EchoRequest* req, EchoReply* reply) override {
    Knobs k{*req};
    k.Sleep();
    // Unary has only one reply, so any positive die_after ends the process before the call is
    // answered.
    if (req->die_after() > 0) _exit(3);
    k.PrepareInitial(ctx);
    *reply = k.Reply(req->payload(), 0);
    return k.End(ctx);
  }

  Status ServerStream(ServerContext* ctx, const EchoRequest* req,
                      grpc::ServerWriter<EchoReply>* writer) override {
    Knobs k{*req};
    k.PrepareInitial(ctx);
    // A replies value of 0 means one reply. A negative value gives none, so the call goes straight
    // to End (for example, -3 becomes max(-3, 0) = 0).
    int n = req->replies() == 0 ? 1 : std::max(req->replies(), 0);
    for (int i = 0; i < n; ++i) {
      k.Sleep();
      // Write returns false once the stream is broken, for example after the client has gone.
      if (!writer->Write(k.Reply(req->payload(), i))) return Status(grpc::CANCELLED, "write failed");
      k.MaybeDie(i + 1);
    }
    return k.End(ctx);
  }

  Status ClientStream(ServerContext* ctx, grpc::ServerReader<EchoRequest>* reader,
                      EchoReply* reply) override {
    EchoRequest req;
    Knobs k;
    std::string all;
    int received = 0;
    while (reader->Read(&req)) {
      // Only the first message's knobs are kept. Payloads from all messages are joined in arrival
      // order, and `received` counts them.
      if (received == 0) k.req = req;
      all += req.payload();
      ++received;
    }
    // The delay happens once, after the client has finished sending.
    k.Sleep();
    k.PrepareInitial(ctx);
    *reply = k.Reply(all, 0);
    reply->set_received(received);
    return k.End(ctx);
  }

  Status Bidi(ServerContext* ctx,
              grpc::ServerReaderWriter<EchoReply, EchoRequest>* stream) override {
    EchoRequest req;
    Knobs k;
    int i = 0;
    while (stream->Read(&req)) {
      if (i == 0) {
        k.req = req;
        // Initial metadata is added before the first Write, which sends it.
        k.PrepareInitial(ctx);
      }
      k.Sleep();
      if (!stream->Write(k.Reply(req.payload(), i))) return Status(grpc::CANCELLED, "write failed");
      ++i;
      k.MaybeDie(i);
    }
    // With no messages the knobs keep their default values, so this adds nothing and End returns
    // OK with no extra trailers.
    if (i == 0) k.PrepareInitial(ctx);
    return k.End(ctx);
  }

  Status Block(ServerContext* ctx, const BlockRequest* req, BlockReply*) override {
    int64_t deadline = 0;
    // A call without a deadline reports the maximum time point, which is recorded as 0.
    if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
      deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                     ctx->deadline().time_since_epoch())
                     .count();
    }
    {
      std::lock_guard l(block_mu);
      blocks[req->tag()] = BlockState{false, false, deadline};
    }
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard l(block_mu);
    blocks[req->tag()].cancelled = true;
    blocks[req->tag()].ended = true;
    return Status(grpc::CANCELLED, "cancelled");
  }

  Status LastCancel(ServerContext*, const LastCancelRequest* req,
                    LastCancelReply* reply) override {
    std::lock_guard l(block_mu);
    auto it = blocks.find(req->tag());
    // An unknown tag gets an OK answer whose fields all keep their defaults, so `started` reads
    // false.
    if (it == blocks.end()) return Status::OK;
    reply->set_started(true);
    reply->set_cancelled(it->second.cancelled);
    reply->set_ended(it->second.ended);
    reply->set_deadline_unix_ms(it->second.deadline_unix_ms);
    return Status::OK;
  }

  Status WhoAmI(ServerContext*, const WhoAmIRequest*, WhoAmIReply* reply) override {
    reply->set_uid(getuid());
    reply->set_gid(getgid());
    reply->set_euid(geteuid());
    reply->set_egid(getegid());
    // The first call only counts the groups. The second fills the vector and sets n to the number
    // actually returned.
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? n : 0);
    if (n > 0) n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i) reply->add_groups(groups[i]);
    // Adds each "KEY=VALUE" entry of the environment in order.
    for (char** e = environ; e && *e; ++e) reply->add_environ(*e);
    if (const char* name = getenv("QORV_ZAPP_NAME")) reply->set_zapp_name(name);
    reply->set_pid(getpid());
    return Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string port;
  if (const char* p = getenv("QORV_ZAPP_PORT")) port = p;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--port=")) {
      // substr(7) drops the "--port=" prefix. A later flag overrides the environment variable.
      port = a.substr(7);
    } else if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else {
      fprintf(stderr, "usage: zintaro-test-backend [--port=N]\n");
      return 2;
    }
  }
  if (port.empty()) {
    fprintf(stderr, "zintaro-test-backend: set QORV_ZAPP_PORT or --port\n");
    return 2;
  }
  TestAppImpl service;
  grpc::ServerBuilder builder;
  int bound = 0;
  // `bound` receives the real port once the server starts, and stays 0 if binding failed. Port "0"
  // lets the kernel pick one.
  builder.AddListeningPort("127.0.0.1:" + port, grpc::InsecureServerCredentials(), &bound);
  // -1 removes the message size limits in both directions, so large replies and requests pass.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    fprintf(stderr, "zintaro-test-backend: cannot listen on 127.0.0.1:%s\n", port.c_str());
    return 1;
  }
  // Printed only after a successful start, so a reader of this line can connect straight away.
  printf("zintaro-test-backend listening on 127.0.0.1:%d\n", bound);
  fflush(stdout);
  server->Wait();
  return 0;
}
