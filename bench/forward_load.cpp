// Load for the forwarding benchmark: keeps N unary calls outstanding over a
// few connections for a while and reports calls/s and latency percentiles,
// then measures a server stream's throughput.
//
//   forward_load TARGET [--seconds=S] [--concurrency=1,16,64] [--stream-mb=M]
// Output: one line per measurement, "unary c=N calls/s=X p50_us=Y p99_us=Z"
// and "stream MB/s=X".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "testapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  grpc::ByteBuffer request;
  Clock::time_point end;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<double>> latencies;  // per slot, µs
  int active = 0;
};

struct Slot {
  Run* run;
  int index;
  grpc::GenericStub* stub;
  std::unique_ptr<grpc::ClientContext> ctx;
  grpc::ByteBuffer reply;
  Clock::time_point started;

  // Checks the deadline only before starting a call, so a call started just before `end` still
  // completes and is recorded. The slot that takes `active` to zero wakes the thread waiting in
  // go().
  void Next() {
    if (Clock::now() >= run->end) {
      std::lock_guard l(run->mu);
      if (--run->active == 0) run->cv.notify_all();
      return;
    }
    // Each call gets a fresh ClientContext because a context serves only one call. Replacing it
    // here destroys the previous call's context, whose completion has already run.
    ctx = std::make_unique<grpc::ClientContext>();
    started = Clock::now();
    // The call returns at once and the lambda runs on completion, so the chain continues from
    // gRPC's callback threads rather than from go(). The lambda captures `this`, so each Slot must
    // stay at its address until its chain ends.
    stub->UnaryCall(ctx.get(), "/zintaro.test.TestApp/Unary", grpc::StubOptions(), &run->request, &reply,
                    [this](grpc::Status s) {
                      // Any failed call ends the whole program instead of being counted.
                      if (!s.ok()) {
                        fprintf(stderr, "call failed: %s\n", s.error_message().c_str());
                        abort();
                      }
                      // Each slot appends only to its own vector, so two slots never share a
                      // latency vector.
                      run->latencies[index].push_back(
                          std::chrono::duration<double, std::micro>(Clock::now() - started).count());
                      Next();
                    });
  }
};

// Runs a 300 ms warm-up round and then the measured round on the same stubs. It then prints
// calls/s over the measured wall time and the p50 and p99 latencies.
void Unary(const std::vector<std::shared_ptr<grpc::Channel>>& channels, int concurrency, double seconds) {
  Run run;
  for (auto& ch : channels) run.stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  zintaro::test::EchoRequest req;
  req.set_payload("abc");
  bool own;
  // Serializes the request once into the ByteBuffer that every call sends; `own` is not read
  // afterwards.
  grpc::GenericSerialize<grpc::ProtoBufferWriter, zintaro::test::EchoRequest>(req, &run.request, &own);
  // Sized before any slot starts, so callbacks index into existing vectors and never resize the
  // outer one.
  run.latencies.resize(concurrency);
  // Warm-up.
  run.end = Clock::now() + std::chrono::milliseconds(300);
  std::vector<Slot> slots(concurrency);
  // Sets `active` before the first Next, so a slot that finishes early cannot drive the count to
  // zero while others are still being started. It then blocks until the last slot has seen the
  // deadline.
  auto go = [&] {
    run.active = concurrency;
    for (int i = 0; i < concurrency; ++i) {
      // Slots go round-robin over the stubs: with 16 slots and 4 channels, slot 5 uses stub 1.
      slots[i] = Slot{&run, i, run.stubs[i % run.stubs.size()].get(), nullptr, {}, {}};
      slots[i].Next();
    }
    std::unique_lock l(run.mu);
    run.cv.wait(l, [&] { return run.active == 0; });
  };
  go();
  // Drops the warm-up samples so connection setup stays out of the figures.
  for (auto& l : run.latencies) l.clear();
  auto start = Clock::now();
  run.end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go();
  // Measured up to the moment the last slot stopped, so it includes calls that finished after
  // `end`.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : run.latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Nearest rank on the sorted samples: with 1000 samples, p=0.99 picks index 990. The min keeps
  // the index inside the vector, and an empty run yields 0.
  auto pct = [&](double p) { return all.empty() ? 0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  printf("unary c=%d calls/s=%.0f p50_us=%.0f p99_us=%.0f\n", concurrency, all.size() / took, pct(0.5), pct(0.99));
  fflush(stdout);
}

// Asks for mb*16 replies of 64 KiB, which is mb MiB in total (256 gives 4096 replies). It divides
// the bytes received by wall time, and that time includes stream setup.
void Stream(std::shared_ptr<grpc::Channel> channel, int mb) {
  auto stub = zintaro::test::TestApp::NewStub(channel);
  zintaro::test::EchoRequest req;
  constexpr int kChunk = 64 << 10;
  req.set_reply_size(kChunk);
  req.set_replies(mb * 16);
  grpc::ClientContext ctx;
  auto start = Clock::now();
  auto r = stub->ServerStream(&ctx, req);
  zintaro::test::EchoReply reply;
  size_t bytes = 0;
  while (r->Read(&reply)) bytes += reply.payload().size();
  auto s = r->Finish();
  if (!s.ok()) {
    fprintf(stderr, "stream failed: %s\n", s.error_message().c_str());
    abort();
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Divides by 1e6, so the rate is in decimal megabytes while the request was sized in MiB.
  printf("stream MB/s=%.0f\n", bytes / took / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: forward_load TARGET [--seconds=S] [--concurrency=1,16,64] [--stream-mb=M]\n");
    return 2;
  }
  std::string target = argv[1];
  double seconds = 3;
  std::vector<int> levels = {1, 16, 64};
  int stream_mb = 256;
  // Flags may come in any order and unknown ones are ignored. stod and stoi throw on text that is
  // not a number.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::stod(a.substr(10));
    if (a.starts_with("--stream-mb=")) stream_mb = std::stoi(a.substr(12));
    if (a.starts_with("--concurrency=")) {
      // A concurrency flag replaces the default levels rather than adding to them.
      levels.clear();
      std::stringstream ss(a.substr(14));
      for (std::string x; std::getline(ss, x, ',');) levels.push_back(std::stoi(x));
    }
  }
  // Four connections: distinct arguments keep them from sharing one subchannel.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) {
    grpc::ChannelArguments args;
    // The value is the loop index, so each channel's argument set differs from the others.
    args.SetInt("zintaro.bench.connection", i);
    // -1 lifts the client's limit on received message size.
    args.SetMaxReceiveMessageSize(-1);
    channels.push_back(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  // Levels below 4 use only that many channels, so c=1 runs over one connection and c=16 over all
  // four.
  for (int c : levels) Unary(std::vector(channels.begin(), channels.begin() + std::min<size_t>(c, 4)), c, seconds);
  if (stream_mb > 0) Stream(channels[0], stream_mb);
  return 0;
}
