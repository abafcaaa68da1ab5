/*
 * Tests DialBackend, BackendChannel and BackendChannelArgs against a real loopback gRPC server.
 * One test starts a TestApp echo server 20 ms after the dial begins. It checks that the dial
 * succeeds quickly, that a unary echo works through the channel, and that Close turns the state to
 * SHUTDOWN. Another dials a port nobody listens on and checks the deadline error and timing. A
 * third reads the integer channel arguments.
 */
#include "grpcproxy/channel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testapp.grpc.pb.h"

namespace grpcproxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Binds loopback port 0 so the kernel picks a port, reads the chosen one back, and closes the
// socket so a test server can bind it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Impl final : public zintaro::test::TestApp::Service {
  grpc::Status Unary(grpc::ServerContext*, const zintaro::test::EchoRequest* req,
                     zintaro::test::EchoReply* reply) override {
    reply->set_payload(req->payload());
    return grpc::Status::OK;
  }
};

TEST(DialBackendTest, ReachesABackendThatListensLate) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Impl impl;
  std::unique_ptr<grpc::Server> server;
  auto start = std::chrono::steady_clock::now();
  // The server is built on this thread while DialBackend blocks on the main one, so the probe loop
  // sees refused connects until the server listens.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    grpc::ServerBuilder b;
    b.AddListeningPort(addr, grpc::InsecureServerCredentials());
    b.RegisterService(&impl);
    server = b.BuildAndStart();
  });
  auto ch = DialBackend(addr, Clock::now() + 5s);
  auto took = std::chrono::steady_clock::now() - start;
  late.join();
  ASSERT_TRUE(ch.ok()) << ch.status();
  ASSERT_TRUE(server);
  // gRPC's own backoff alone would take 100 ms at best, 1 s by default.
  EXPECT_LT(took, 500ms);
  EXPECT_EQ((*ch)->State(), GRPC_CHANNEL_READY);
  EXPECT_EQ((*ch)->target(), addr);

  auto stub = zintaro::test::TestApp::NewStub((*ch)->channel());
  grpc::ClientContext ctx;
  zintaro::test::EchoRequest req;
  req.set_payload("hi");
  zintaro::test::EchoReply reply;
  EXPECT_TRUE(stub->Unary(&ctx, req, &reply).ok());
  EXPECT_EQ(reply.payload(), "hi");

  (*ch)->Close();
  EXPECT_EQ((*ch)->State(), GRPC_CHANNEL_SHUTDOWN);
  EXPECT_EQ((*ch)->channel(), nullptr);
  server->Shutdown();
}

TEST(DialBackendTest, NothingListeningFailsAtTheDeadline) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto start = std::chrono::steady_clock::now();
  auto ch = DialBackend(addr, Clock::now() + 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(ch.status().message(), "context deadline exceeded");
  // The dial waits out the whole 300 ms deadline; the upper bound allows scheduling slack but
  // fails a loop that overshoots by far.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 800ms);
}

TEST(BackendChannelArgsTest, UnlimitedSizesAndOwnSubchannelPool) {
  grpc::ChannelArguments owner = BackendChannelArgs();
  auto args = owner.c_channel_args();
  // operator[] yields 0 for a key that was never set, so a missing argument fails each expectation
  // below.
  std::map<std::string, int> ints;
  for (size_t i = 0; i < args.num_args; ++i) {
    if (args.args[i].type == GRPC_ARG_INTEGER) ints[args.args[i].key] = args.args[i].value.integer;
  }
  EXPECT_EQ(ints[GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH], -1);
  EXPECT_EQ(ints[GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL], 1);
  EXPECT_EQ(ints[GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS], 100);
}

}  // namespace
}  // namespace grpcproxy
