// The forwarder between a real C++ client and the real test back end: every
// call is made once directly and once through the forwarder, and the caller
// must not be able to tell the two apart.
#include "grpcproxy/forwarder.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "grpcproxy/channel.h"
#include "grpcproxy/testing.h"
#include "testapp.grpc.pb.h"

namespace grpcproxy {
namespace {

using namespace std::chrono_literals;
using zintaro::test::EchoReply;
using zintaro::test::EchoRequest;
using zintaro::test::TestApp;
using Clock = std::chrono::system_clock;

// A registered service on the forwarding server, answering with the caller's address as
// PeerAddress reads it from the connection; tests use it to show that registered methods bypass
// the director and to learn the address the front sees.
class FrontImpl final : public zintaro::test::Front::Service {
 public:
  grpc::Status Peer(grpc::ServerContext* ctx, const zintaro::test::PeerRequest*,
                    zintaro::test::PeerReply* reply) override {
    reply->set_peer(PeerAddress(ctx->peer()));
    return grpc::Status::OK;
  }
};

// One back end process, one forwarding server in this process.
class ForwarderTest : public ::testing::Test {
 protected:
  // Starts with default Options; subclasses override SetUp to start the same fixture with other
  // options.
  void SetUp() override { StartFront({}); }
  void TearDown() override { StopFront(); }

  // Dials the back end, builds a handler whose director records every CallInfo and routes to that
  // one back end, then serves the catch-all and FrontImpl on one loopback server.
  void StartFront(Options options) {
    backend_channel_ = *DialBackend(backend_.address(), Clock::now() + 5s);
    handler_ = NewTransparentHandler(
        [this](const CallInfo& info) -> absl::StatusOr<Route> {
          director_calls_++;
          {
            std::lock_guard l(mu_);
            seen_.push_back(info);
          }
          // Tests set director_delay_ and director_error_ before their calls, so a slow or
          // refusing director is simulated without another fixture.
          if (director_delay_ > 0ms) std::this_thread::sleep_for(director_delay_);
          if (!director_error_.ok()) return director_error_;
          Route r;
          r.channel = backend_channel_->channel();
          // The route carries the caller's metadata on, except user-agent, which the outgoing
          // channel sets for itself.
          r.metadata = info.metadata;
          r.metadata.erase("user-agent");
          // done records the final code of each forwarded call; it can run after the caller
          // already holds its answer, hence the polling in the tests.
          r.done = [this](const grpc::Status& s) {
            std::lock_guard l(mu_);
            done_codes_.push_back(s.error_code());
          };
          return r;
        },
        options);
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port; gRPC writes the chosen one into port when
    // BuildAndStart succeeds.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The handler takes every method that front_service_ does not register.
    ConfigureServer(b, handler_.get());
    b.RegisterService(&front_service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    grpc::ChannelArguments args;
    // -1 lifts the client's receive limit, so the 8 MiB replies of EightMebibyteMessagesBothWays
    // can be read through either stub rather than refused by gRPC's default 4 MiB limit.
    args.SetMaxReceiveMessageSize(-1);
    front_addr_ = "127.0.0.1:" + std::to_string(port);
    // via_ reaches the back end through the forwarder and direct_ reaches it straight; tests
    // compare the two.
    via_ = TestApp::NewStub(grpc::CreateCustomChannel(front_addr_, grpc::InsecureChannelCredentials(), args));
    direct_ = TestApp::NewStub(grpc::CreateCustomChannel(backend_.address(), grpc::InsecureChannelCredentials(), args));
  }

  // Server first, then the handler, as the handler must outlive the server it is registered with.
  void StopFront() {
    if (server_) server_->Shutdown(Clock::now() + 2s);
    server_.reset();
    handler_.reset();
  }

  // Returns a copy taken under mu_, since done callbacks append from gRPC threads while a test
  // polls.
  std::vector<grpc::StatusCode> DoneCodes() {
    std::lock_guard l(mu_);
    return done_codes_;
  }

  // gtest builds the fixture per test, so each test gets a fresh back end process; being the first
  // member, it is destroyed last, after the channel and stubs that point at it.
  testing::BackendProcess backend_{ZINTARO_TEST_BACKEND};
  std::shared_ptr<BackendChannel> backend_channel_;
  FrontImpl front_service_;
  std::unique_ptr<grpc::CallbackGenericService> handler_;
  std::unique_ptr<grpc::Server> server_;
  std::string front_addr_;
  std::unique_ptr<TestApp::Stub> via_, direct_;

  std::mutex mu_;
  std::vector<CallInfo> seen_;
  std::vector<grpc::StatusCode> done_codes_;
  // Atomic because the director runs on gRPC or worker threads while the test thread reads the
  // count.
  std::atomic<int> director_calls_{0};
  std::chrono::milliseconds director_delay_{0};
  absl::Status director_error_;
};

using Md = std::multimap<std::string, std::string>;

// Copies gRPC's borrowed string_refs into owned strings so an Outcome outlives its ClientContext;
// sizes are passed explicitly, so NUL bytes in -bin values survive, and duplicate keys stay.
Md Collect(const std::multimap<grpc::string_ref, grpc::string_ref>& m) {
  Md out;
  for (const auto& [k, v] : m) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// Everything a caller can observe of one call.
struct Outcome {
  // Outcome's defaulted == compares every field, so one EXPECT_EQ checks a whole call.
  grpc::StatusCode code;
  std::string message, details;
  Md initial, trailing;
  std::vector<std::string> payloads;
  bool operator==(const Outcome&) const = default;
};

// "foo" twice checks that duplicate keys survive in order; the -bin value holds a NUL and a 0xff
// byte to check that binary metadata passes unchanged.
void AddRequestMetadata(grpc::ClientContext* ctx) {
  ctx->AddMetadata("foo", "bar");
  ctx->AddMetadata("foo", "second");
  ctx->AddMetadata("x-data-bin", std::string("\x00\x01\xff\n", 4));
}

Outcome Finish(grpc::ClientContext& ctx, const grpc::Status& s, std::vector<std::string> payloads) {
  Outcome o{s.error_code(), s.error_message(), s.error_details(), Collect(ctx.GetServerInitialMetadata()),
            Collect(ctx.GetServerTrailingMetadata()), std::move(payloads)};
  // The only key that names the hop: the caller's own user agent as echoed.
  o.initial.erase("echo-user-agent");
  o.trailing.erase("echo-user-agent");
  return o;
}

Outcome Unary(TestApp::Stub* stub, const EchoRequest& req) {
  grpc::ClientContext ctx;
  AddRequestMetadata(&ctx);
  EchoReply reply;
  auto s = stub->Unary(&ctx, req, &reply);
  // On failure reply stays empty, so the empty payload is compared too.
  return Finish(ctx, s, {reply.payload()});
}

// Each reply is recorded as payload#index, so the order and numbering of streamed messages are
// compared, not only their content.
Outcome ServerStream(TestApp::Stub* stub, const EchoRequest& req) {
  grpc::ClientContext ctx;
  AddRequestMetadata(&ctx);
  auto r = stub->ServerStream(&ctx, req);
  std::vector<std::string> got;
  EchoReply reply;
  while (r->Read(&reply)) got.push_back(reply.payload() + "#" + std::to_string(reply.index()));
  return Finish(ctx, r->Finish(), got);
}

// Sends "<payload>0" to "<payload>2"; the reply's payload and received count show whether all
// three parts arrived.
Outcome ClientStream(TestApp::Stub* stub, const EchoRequest& req) {
  grpc::ClientContext ctx;
  AddRequestMetadata(&ctx);
  EchoReply reply;
  auto w = stub->ClientStream(&ctx, &reply);
  for (int i = 0; i < 3; ++i) {
    EchoRequest part = req;
    part.set_payload(req.payload() + std::to_string(i));
    w->Write(part);
  }
  w->WritesDone();
  auto s = w->Finish();
  return Finish(ctx, s, {reply.payload() + "/" + std::to_string(reply.received())});
}

// After the half-close, the remaining reads collect whatever the back end still sends, so extra or
// missing replies change payloads.
Outcome Bidi(TestApp::Stub* stub, const EchoRequest& req) {
  grpc::ClientContext ctx;
  AddRequestMetadata(&ctx);
  auto rw = stub->Bidi(&ctx);
  std::vector<std::string> got;
  EchoReply reply;
  for (int i = 0; i < 3; ++i) {
    EchoRequest part = req;
    part.set_payload(req.payload() + std::to_string(i));
    rw->Write(part);
    if (rw->Read(&reply)) got.push_back(reply.payload());  // lock-step: one in, one out
  }
  rw->WritesDone();
  while (rw->Read(&reply)) got.push_back(reply.payload());
  return Finish(ctx, rw->Finish(), got);
}

// echo_metadata makes the back end copy request metadata into trailers as "echo-<key>" (as the
// checks below rely on), and the two trailers, one binary, must come back unchanged; fail_code 0
// is OK.
EchoRequest Req(std::string payload, int fail_code = 0, std::string msg = "", std::string details = "") {
  EchoRequest r;
  r.set_payload(std::move(payload));
  r.set_echo_metadata(true);
  r.set_replies(4);
  r.set_fail_code(fail_code);
  r.set_fail_message(std::move(msg));
  r.set_fail_details(std::move(details));
  auto* t = r.add_trailers();
  t->set_key("trail-one");
  t->set_value("value one");
  t = r.add_trailers();
  t->set_key("trail-two-bin");
  t->set_value(std::string("\x00\xfe", 2));
  return r;
}

// Sixteen calls, four kinds times four requests: a success, a failure with binary details and a
// quoted message, an empty payload with RESOURCE_EXHAUSTED, and UNKNOWN with an empty message.
TEST_F(ForwarderTest, EveryCallKindLooksTheSameThroughTheForwarder) {
  struct Case {
    const char* name;
    Outcome (*call)(TestApp::Stub*, const EchoRequest&);
  } kinds[] = {{"unary", Unary}, {"server-stream", ServerStream}, {"client-stream", ClientStream}, {"bidi", Bidi}};
  const EchoRequest requests[] = {
      Req("hello"),
      Req("fails", grpc::NOT_FOUND, "nothing here: \"x\"", std::string("\x08\x05\x12\x00\xff", 5)),
      Req("", grpc::RESOURCE_EXHAUSTED, "quota"),
      Req("abc", grpc::UNKNOWN, ""),
  };
  int calls = 0;
  for (const auto& kind : kinds) {
    for (const auto& req : requests) {
      SCOPED_TRACE(std::string(kind.name) + " code " + std::to_string(req.fail_code()));
      // Both calls hit the same back end process; only via passes through the director.
      Outcome direct = kind.call(direct_.get(), req);
      Outcome via = kind.call(via_.get(), req);
      ++calls;
      EXPECT_EQ(via.code, direct.code);
      EXPECT_EQ(via.message, direct.message);
      EXPECT_EQ(via.details, direct.details);
      EXPECT_EQ(via.initial, direct.initial);
      EXPECT_EQ(via.trailing, direct.trailing);
      EXPECT_EQ(via.payloads, direct.payloads);
      // The echo proves the request metadata arrived, -bin bytes intact.
      EXPECT_EQ(via.trailing.count("echo-foo"), 2u);
      EXPECT_EQ(via.trailing.find("echo-x-data-bin")->second, std::string("\x00\x01\xff\n", 4));
      EXPECT_EQ(via.trailing.find("trail-two-bin")->second, std::string("\x00\xfe", 2));
    }
  }
  // One director call per forwarded call and none for the direct ones.
  EXPECT_EQ(director_calls_.load(), calls);
  // done runs once per call, after it ended.
  for (int i = 0; i < 100 && static_cast<int>(DoneCodes().size()) < calls; ++i) std::this_thread::sleep_for(10ms);
  // The wait above polls up to 100 times 10 ms for the last done before the count is checked.
  EXPECT_EQ(static_cast<int>(DoneCodes().size()), calls);
}

// The director's CallInfo holds the full method path, the request metadata with duplicates in
// order and binary values intact, the caller's user-agent, the client's address and its deadline.
TEST_F(ForwarderTest, DirectorSeesMethodMetadataPeerAndDeadline) {
  grpc::ClientContext ctx;
  AddRequestMetadata(&ctx);
  auto deadline = Clock::now() + 10s;
  ctx.set_deadline(deadline);
  EchoReply reply;
  ASSERT_TRUE(via_->Unary(&ctx, Req("x"), &reply).ok());
  std::lock_guard l(mu_);
  ASSERT_EQ(seen_.size(), 1u);
  const CallInfo& info = seen_[0];
  EXPECT_EQ(info.method, "/zintaro.test.TestApp/Unary");
  EXPECT_EQ(info.metadata.count("foo"), 2u);
  EXPECT_EQ(info.metadata.lower_bound("foo")->second, "bar");
  EXPECT_EQ(info.metadata.find("x-data-bin")->second, std::string("\x00\x01\xff\n", 4));
  EXPECT_EQ(info.metadata.count("user-agent"), 1u);
  // Reserved "grpc-" keys and ":" pseudo-headers never reach the director.
  for (const auto& [k, v] : info.metadata) EXPECT_FALSE(k.starts_with("grpc-") || k.starts_with(":")) << k;
  // The client's own end of the connection, as the kernel numbers it.
  EXPECT_TRUE(info.peer.starts_with("127.0.0.1:")) << info.peer;
  // Differs from the listening address, so the peer is the client's own ephemeral port.
  EXPECT_NE(info.peer, front_addr_);
  // gRPC sends a timeout rounded up to three significant figures (100 ms at
  // 10 s), so the deadline seen can lie up to that much later.
  EXPECT_LT(std::chrono::abs(info.deadline - deadline), 150ms);
}

TEST_F(ForwarderTest, EightMebibyteMessagesBothWays) {
  // 8 << 20 is 8,388,608 bytes, twice gRPC's default 4 MiB receive limit, so this passes only
  // because ConfigureServer lifted the front's limits and the stubs lifted theirs.
  const std::string big(8 << 20, 'q');
  EchoRequest req;
  req.set_payload(big);
  grpc::ClientContext ctx;
  EchoReply reply;
  ASSERT_TRUE(via_->Unary(&ctx, req, &reply).ok());
  EXPECT_EQ(reply.payload(), big);

  grpc::ClientContext sctx;
  EchoRequest sreq;
  sreq.set_replies(3);
  sreq.set_reply_size(8 << 20);
  auto r = via_->ServerStream(&sctx, sreq);
  int n = 0;
  while (r->Read(&reply)) n += reply.payload().size() == (8u << 20);
  EXPECT_TRUE(r->Finish().ok());
  EXPECT_EQ(n, 3);
}

// The back end sends 3 of 10 replies and then dies; the caller must get all three before the
// UNAVAILABLE status.
TEST_F(ForwarderTest, BackendDyingMidStreamFailsTheCallAfterItsMessages) {
  EchoRequest req;
  req.set_replies(10);
  req.set_die_after(3);
  grpc::ClientContext ctx;
  auto r = via_->ServerStream(&ctx, req);
  EchoReply reply;
  int n = 0;
  while (r->Read(&reply)) ++n;
  auto s = r->Finish();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(s.error_code(), grpc::UNAVAILABLE) << s.error_message();
}

// Polls the back end's record for tag up to 200 times 5 ms until the blocked call has ended, or
// stops at once if it never started; returns the last reply either way.
zintaro::test::LastCancelReply LastCancel(TestApp::Stub* stub, const std::string& tag) {
  zintaro::test::LastCancelRequest req;
  req.set_tag(tag);
  zintaro::test::LastCancelReply reply;
  for (int i = 0; i < 200; ++i) {
    grpc::ClientContext ctx;
    EXPECT_TRUE(stub->LastCancel(&ctx, req, &reply).ok());
    if (reply.ended() || !reply.started()) break;
    std::this_thread::sleep_for(5ms);
  }
  return reply;
}

// The caller cancels after 300 ms; the back end must see the cancellation, and since the caller
// set no deadline, deadline_unix_ms of 0 shows the forwarder added none.
TEST_F(ForwarderTest, CallerCancelReachesBackend) {
  grpc::ClientContext ctx;
  zintaro::test::BlockRequest req;
  req.set_tag("cancel-me");
  zintaro::test::BlockReply reply;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.TryCancel();
  });
  auto s = via_->Block(&ctx, req, &reply);
  canceller.join();
  EXPECT_EQ(s.error_code(), grpc::CANCELLED);
  auto seen = LastCancel(direct_.get(), "cancel-me");
  EXPECT_TRUE(seen.started());
  EXPECT_TRUE(seen.cancelled());
  EXPECT_EQ(seen.deadline_unix_ms(), 0);
}

// A 400 ms deadline expires while the back end blocks; the back end must both see the cancellation
// and report the caller's deadline.
TEST_F(ForwarderTest, CallerDeadlineReachesBackend) {
  grpc::ClientContext ctx;
  auto deadline = Clock::now() + 400ms;
  ctx.set_deadline(deadline);
  zintaro::test::BlockRequest req;
  req.set_tag("deadline");
  zintaro::test::BlockReply reply;
  auto s = via_->Block(&ctx, req, &reply);
  EXPECT_EQ(s.error_code(), grpc::DEADLINE_EXCEEDED);
  auto seen = LastCancel(direct_.get(), "deadline");
  EXPECT_TRUE(seen.cancelled());
  auto want = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  // The deadline arrives as a re-encoded timeout, so it is compared in Unix milliseconds within 50
  // ms.
  EXPECT_NEAR(seen.deadline_unix_ms(), want, 50);
}

// Each director error becomes the call's status with the same code and message and no initial
// metadata, and the back end never sees the call.
TEST_F(ForwarderTest, DirectorErrorFailsTheCallWithoutForwarding) {
  const struct {
    absl::Status error;
    grpc::StatusCode code;
  } cases[] = {
      {absl::UnknownError("ZProxy: no such app \"x\""), grpc::UNKNOWN},
      {absl::NotFoundError("not cached"), grpc::NOT_FOUND},
      {absl::PermissionDeniedError("who are you"), grpc::PERMISSION_DENIED},
      {absl::UnavailableError("starting"), grpc::UNAVAILABLE},
  };
  int i = 0;
  for (const auto& c : cases) {
    director_error_ = c.error;
    grpc::ClientContext ctx;
    zintaro::test::BlockRequest req;
    // A tag per case, so LastCancel cannot find an earlier case's call.
    req.set_tag("refused-" + std::to_string(i++));
    // If a refused call were forwarded to Block anyway, this deadline ends it instead of hanging
    // the test.
    ctx.set_deadline(Clock::now() + 5s);
    zintaro::test::BlockReply reply;
    auto s = via_->Block(&ctx, req, &reply);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.error.message());
    EXPECT_TRUE(ctx.GetServerInitialMetadata().empty());
    EXPECT_FALSE(LastCancel(direct_.get(), req.tag()).started()) << "forwarded after a director error";
  }
}

// 24 calls with a 1 s director would take 24 s one after another; under 3 s shows directors run
// side by side on workers.
TEST_F(ForwarderTest, SlowDirectorDoesNotHoldUpOtherCalls) {
  director_delay_ = 1000ms;
  constexpr int kCalls = 24;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      grpc::ClientContext ctx;
      EchoReply reply;
      ok += via_->Unary(&ctx, Req("slow"), &reply).ok();
    });
  }
  // A registered method answers at once meanwhile: the director's wait blocks no gRPC thread.
  std::this_thread::sleep_for(200ms);
  auto front = zintaro::test::Front::NewStub(grpc::CreateChannel(front_addr_, grpc::InsecureChannelCredentials()));
  auto t0 = std::chrono::steady_clock::now();
  grpc::ClientContext pctx;
  zintaro::test::PeerReply peer;
  EXPECT_TRUE(front->Peer(&pctx, {}, &peer).ok());
  // The registered method answers within 500 ms while all 24 directors still sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  for (auto& t : threads) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_LT(took, 3s) << "directors ran one after another";
}

// The 100 ms deadline expires while the 400 ms director sleeps; when the director returns, nothing
// may be forwarded, yet done still runs once for the route it returned.
TEST_F(ForwarderTest, CancelWhileDirectorRunsForwardsNothing) {
  director_delay_ = 400ms;
  grpc::ClientContext ctx;
  ctx.set_deadline(Clock::now() + 100ms);
  zintaro::test::BlockRequest req;
  req.set_tag("early");
  zintaro::test::BlockReply reply;
  EXPECT_EQ(via_->Block(&ctx, req, &reply).error_code(), grpc::DEADLINE_EXCEEDED);
  // 600 ms outlasts the 400 ms director with margin before the back end is asked.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(LastCancel(direct_.get(), "early").started());
  EXPECT_EQ(DoneCodes().size(), 1u);
}

TEST_F(ForwarderTest, RegisteredServiceAnswersItself) {
  auto front = zintaro::test::Front::NewStub(grpc::CreateChannel(front_addr_, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  zintaro::test::PeerReply reply;
  ASSERT_TRUE(front->Peer(&ctx, {}, &reply).ok());
  EXPECT_TRUE(reply.peer().starts_with("127.0.0.1:")) << reply.peer();
  // The registered method never reaches the director.
  EXPECT_EQ(director_calls_.load(), 0);
}

// A director split in two: "x-quick: rest" leaves the routing to a worker
// thread, "x-quick: error" refuses at once, anything else routes at once.
class QuickDirectorTest : public ForwarderTest {
 protected:
  void SetUp() override {
    Options o;
    o.quick_director = [this](const CallInfo& info) -> QuickAnswer {
      quick_calls_++;
      auto it = info.metadata.find("x-quick");
      const std::string mode = it == info.metadata.end() ? "" : it->second;
      if (mode == "error") return absl::StatusOr<Route>(absl::NotFoundError("not running"));
      // Builds the same route as the plain director and also drops x-quick, so the back end's echo
      // matches a direct call made without it.
      auto route = [this, &info]() -> absl::StatusOr<Route> {
        Route r;
        r.channel = backend_channel_->channel();
        r.metadata = info.metadata;
        r.metadata.erase("user-agent");
        r.metadata.erase("x-quick");
        r.done = [this](const grpc::Status& s) {
          std::lock_guard l(mu_);
          done_codes_.push_back(s.error_code());
        };
        return r;
      };
      // Every mode except "rest" answers on the accepting thread; "rest" returns DirectorRest,
      // whose function runs on a worker, counts in rests_ and sleeps director_delay_.
      if (mode != "rest") return route();
      return DirectorRest([this, route] {
        rests_++;
        if (director_delay_ > 0ms) std::this_thread::sleep_for(director_delay_);
        return route();
      });
    };
    StartFront(o);
  }

  // Like Unary, plus the x-quick header when mode is not empty.
  Outcome QuickUnary(TestApp::Stub* stub, const std::string& mode, const EchoRequest& req) {
    grpc::ClientContext ctx;
    AddRequestMetadata(&ctx);
    if (!mode.empty()) ctx.AddMetadata("x-quick", mode);
    EchoReply reply;
    auto s = stub->Unary(&ctx, req, &reply);
    return Finish(ctx, s, {reply.payload()});
  }

  std::atomic<int> quick_calls_{0};
  std::atomic<int> rests_{0};
};

TEST_F(QuickDirectorTest, AnswersAtOnceOrLeavesTheRestToAWorker) {
  const struct {
    std::string mode;
    bool forwarded;
    int rests;  // rests run so far, this call included
  } cases[] = {
      {"", true, 0},
      {"rest", true, 1},
      {"error", false, 1},
      {"rest", true, 2},
      {"", true, 2},
  };
  size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + c.mode);
    EchoRequest req = Req("quick-" + c.mode);
    Outcome got = QuickUnary(via_.get(), c.mode, req);
    if (c.forwarded) {
      ++forwarded;
      // Forwarded calls must equal a direct Unary of the same request, x-quick having been dropped
      // on the way.
      EXPECT_EQ(got, Unary(direct_.get(), req));
    } else {
      EXPECT_EQ(got.code, grpc::NOT_FOUND);
      EXPECT_EQ(got.message, "not running");
      EXPECT_TRUE(got.initial.empty());
    }
    EXPECT_EQ(rests_.load(), c.rests);
  }
  EXPECT_EQ(quick_calls_.load(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(director_calls_.load(), 0) << "the plain director was asked beside the quick one";
  // done runs after the caller has its answer; give the last one a moment.
  for (int i = 0; i < 100 && DoneCodes().size() < forwarded; ++i) std::this_thread::sleep_for(10ms);
  // One OK per forwarded call; the refused call has no route and so no done.
  EXPECT_EQ(DoneCodes(), std::vector<grpc::StatusCode>(forwarded, grpc::OK));
}

// Eight rests each sleep 1 s; a quick call made 200 ms later must answer within 500 ms, and all
// eight must finish within 3 s, so rests neither block quick answers nor run one after another.
TEST_F(QuickDirectorTest, BlockingRestsHoldUpNoQuickAnswer) {
  director_delay_ = 1000ms;
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      grpc::ClientContext ctx;
      ctx.AddMetadata("x-quick", "rest");
      EchoReply reply;
      ok += via_->Unary(&ctx, Req("slow"), &reply).ok();
    });
  }
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(QuickUnary(via_.get(), "", Req("fast")).code, grpc::OK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "a quick answer waited for a rest";
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "rests ran one after another";
}

class RemoteAddrTest : public ForwarderTest {
 protected:
  // Only check_remote_addr differs from the default fixture.
  void SetUp() override { StartFront(Options{.check_remote_addr = true}); }
};

TEST_F(RemoteAddrTest, OnlyTheConnectionsOwnAddressPasses) {
  // The caller's address on this connection, as the front sees it.
  auto channel = grpc::CreateChannel(front_addr_, grpc::InsecureChannelCredentials());
  // Peer and Unary share one channel, so the address the front reports is the one the later calls
  // arrive on.
  auto front = zintaro::test::Front::NewStub(channel);
  auto stub = TestApp::NewStub(channel);
  grpc::ClientContext pctx;
  zintaro::test::PeerReply peer;
  ASSERT_TRUE(front->Peer(&pctx, {}, &peer).ok());

  const struct {
    std::string value;  // "" = key absent
    grpc::StatusCode code;
    bool reaches_director;
  } cases[] = {
      {peer.peer(), grpc::OK, true},
      {"", grpc::OK, true},
      {"127.0.0.1:1", grpc::PERMISSION_DENIED, false},
      {"[::1]:" + peer.peer().substr(peer.peer().rfind(':') + 1), grpc::PERMISSION_DENIED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    int before = director_calls_.load();
    grpc::ClientContext ctx;
    if (!c.value.empty()) ctx.AddMetadata("x-zintaro-remoteaddr", c.value);
    EchoReply reply;
    auto s = stub->Unary(&ctx, Req("r"), &reply);
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
    // A refused call never reaches the director; an absent key or a matching address reaches it
    // once.
    EXPECT_EQ(director_calls_.load() - before, c.reaches_director ? 1 : 0);
    if (c.code == grpc::PERMISSION_DENIED) {
      // The refusal names both the sent value and the connection's address, each in quotes.
      EXPECT_EQ(s.error_message(), "x-zintaro-remoteaddr \"" + c.value +
                                       "\" does not match the connection's address \"" + peer.peer() + "\"");
    }
  }
}

TEST(PeerAddressTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"ipv4:127.0.0.1:39014", "127.0.0.1:39014"},
      {"ipv6:%5B::1%5D:58068", "[::1]:58068"},
      {"ipv6:[fe80::1%25eth0]:80", "[fe80::1%eth0]:80"},
      {"unix:", ""},
      {"unix:/run/x.sock", ""},
      {"inproc", ""},
      {"unknown", ""},
      {"", ""},
  };
  // Percent escapes are decoded ("%5B" to "[", "%25" to "%"), and every non-TCP form gives "".
  for (const auto& [in, want] : cases) EXPECT_EQ(PeerAddress(in), want) << in;
}

TEST(ToGrpcStatusTest, KeepsCodeAndMessage) {
  // An OK absl status maps to an OK gRPC status; other codes keep their number and message, quotes
  // included.
  EXPECT_TRUE(ToGrpcStatus(absl::OkStatus()).ok());
  auto s = ToGrpcStatus(absl::UnknownError("a \"b\""));
  EXPECT_EQ(s.error_code(), grpc::UNKNOWN);
  EXPECT_EQ(s.error_message(), "a \"b\"");
  EXPECT_EQ(ToGrpcStatus(absl::DeadlineExceededError("x")).error_code(), grpc::DEADLINE_EXCEEDED);
  EXPECT_EQ(ToGrpcStatus(absl::UnauthenticatedError("x")).error_code(), grpc::UNAUTHENTICATED);
}

}  // namespace
}  // namespace grpcproxy
