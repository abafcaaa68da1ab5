// The proxy's cold start and warm path, each next to the direct figure.
//
//   proxy_bench PROXY_ADDR BACKEND_BIN HASH [--seconds=S] [--cold=N]
//
// PROXY_ADDR is a running "zintaro-proxy" (ip:port) whose app cache holds
// HASH (the test back end). Calls are made as root with the root permission,
// so no session probe runs and every figure is the proxy's own.
//
// cold: N times, a call for an identity no back end runs yet (a fresh
//   domain), timed to its answer; beside it, the same back end started
//   directly and timed from exec to its first answered call.
// warm: gRPC-Web unary calls over keep-alive HTTP/1.1 connections through the
//   proxy at concurrency 1, 16, 64, beside plain gRPC straight to a back end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "process/process.h"
#include "qorvutils/other.h"
#include "testapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converts a clock duration to fractional milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Expects a numeric IPv4 "a.b.c.d:port" and splits it at the last colon. It returns -1 when
// connect fails, which the start-up loops use to poll until a port accepts. TCP_NODELAY keeps
// small requests from being held back by Nagle's algorithm.
int Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::stoi(addr.substr(colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive HTTP/1.1 connection making gRPC-Web unary calls.
class WebConn {
 public:
  // Connects in the constructor. If the connect fails, fd_ is -1 and each Call fails at the write.
  explicit WebConn(const std::string& addr) : addr_(addr), fd_(Connect(addr)) {}
  ~WebConn() {
    if (fd_ >= 0) close(fd_);
  }

  // True when the call ended with grpc-status 0.
  bool Call(const std::string& path, const std::string& extra_headers, const std::string& msg) {
    // Frame header: flag byte 0, then the length in network order at bytes 1 to 4. A 3-byte
    // message gives the five bytes 00 00 00 00 03.
    std::string body(5, '\0');
    uint32_t n = htonl(static_cast<uint32_t>(msg.size()));
    std::memcpy(&body[1], &n, 4);
    body += msg;
    // Each extra header line must end in CRLF, as Headers produces. Content-Length covers the
    // framed body.
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + addr_ +
                      "\r\nContent-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\n" +
                      extra_headers + "Content-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    // A short write counts as failure and is not retried.
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    return ReadResponse();
  }

 private:
  // Appends whatever one read returns. End of stream (0) or an error fails the caller.
  bool Fill() {
    char b[16384];
    ssize_t r = read(fd_, b, sizeof b);
    if (r <= 0) return false;
    buf_.append(b, r);
    return true;
  }
  // Bytes past this response stay in buf_ for the next response on the same keep-alive connection.
  bool ReadResponse() {
    size_t he;
    while ((he = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buf_.substr(0, he);
    // Only the head is lowercased, so header matching ignores case while body bytes are left as
    // they are.
    for (char& c : head) c = static_cast<char>(tolower(c));
    buf_.erase(0, he + 4);
    // Collects the head and the body together, so grpc-status is found either as a response header
    // or in the trailer frame.
    std::string all = head;
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return false;
        }
        // The chunk size is hexadecimal: "1a" means 26 bytes.
        size_t len = std::stoul(buf_.substr(0, le), nullptr, 16);
        // Waits for the size line, its CRLF, the data and the closing CRLF. For "1a" (le = 2) that
        // is 2 + 2 + 26 + 2 = 32 bytes.
        while (buf_.size() < le + 2 + len + 2) {
          if (!Fill()) return false;
        }
        all += buf_.substr(le + 2, len);
        buf_.erase(0, le + 2 + len + 2);
        // A zero-size chunk ends the body.
        if (len == 0) break;
      }
    } else {
      size_t cl = 0;
      auto p = head.find("content-length: ");
      // Without a Content-Length header, cl stays 0 and the body is taken as empty.
      if (p != std::string::npos) cl = std::stoul(head.substr(p + 16));
      while (buf_.size() < cl) {
        if (!Fill()) return false;
      }
      all += buf_.substr(0, cl);
      buf_.erase(0, cl);
    }
    // Accepts the status line with or without a space after the colon.
    return all.find("grpc-status: 0") != std::string::npos ||
           all.find("grpc-status:0") != std::string::npos;
  }

  std::string addr_;
  int fd_;
  // Bytes read from the socket but not yet consumed by a response.
  std::string buf_;
};

// Builds the per-call app headers and a root permission encoded as JSON. Each distinct domain is a
// separate identity.
std::string Headers(const std::string& hash, const std::string& domain) {
  return "x-zintaro-app-name: bench\r\nx-zintaro-app-hash: " + hash +
         "\r\nx-zintaro-app-domain: " + domain +
         "\r\nx-zintaro-app-permissions: [{\"type\":\"root\",\"value\":\"\"}]\r\n";
}

struct Stats {
  double rps, p50_us, p99_us;
  long calls, failed;
};

// Each worker checks the deadline itself. make_worker runs on the worker thread and returns a
// callable that holds that thread's connection or stub.
template <typename OneCall>
Stats Load(int concurrency, double seconds, OneCall make_worker) {
  std::vector<std::vector<double>> lat(concurrency);
  std::atomic<long> failed{0};
  // A call that starts before `end` runs to completion, so the run can overrun `seconds`.
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
  // Taken before the workers start, so elapsed includes their setup in make_worker.
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < concurrency; ++i) {
    ts.emplace_back([&, i] {
      auto call = make_worker();
      while (Clock::now() < end) {
        auto s = Clock::now();
        // A failed call still adds a latency sample, so rps counts failures too.
        if (!call()) failed++;
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Nearest rank: with 1000 samples, p=0.99 gives index 990; an empty run gives 0.
  auto q = [&](double p) { return all.empty() ? 0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  return {all.size() / elapsed, q(0.5), q(0.99), static_cast<long>(all.size()), failed.load()};
}

std::string EchoMsg() {
  zintaro::test::EchoRequest r;
  r.set_payload("abc");
  return r.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: proxy_bench PROXY_ADDR BACKEND_BIN HASH [--seconds=S] [--cold=N]\n");
    return 2;
  }
  std::string proxy = argv[1], backend = argv[2], hash = argv[3];
  double seconds = 3;
  int cold = 10;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::stod(a.substr(10));
    if (a.starts_with("--cold=")) cold = std::stoi(a.substr(7));
  }
  const std::string who;  // WhoAmIRequest is empty

  // Cold start through the proxy.
  std::vector<double> via, direct;
  // The connection is opened before t0, so the timing excludes TCP setup. The domain combines i
  // with the process id, so every iteration, even across runs, names an identity with no back end
  // yet.
  for (int i = 0; i < cold; ++i) {
    WebConn c(proxy);
    auto t0 = Clock::now();
    bool ok = c.Call("/zintaro.test.TestApp/WhoAmI", Headers(hash, "cold" + std::to_string(i) + "-" +
                                                                       std::to_string(getpid())),
                     who);
    via.push_back(Ms(Clock::now() - t0));
    if (!ok) fprintf(stderr, "cold call %d failed\n", i);
  }
  // The back end alone: exec, probe its port every 1 ms, first call.
  for (int i = 0; i < cold; ++i) {
    // The back end learns the port through QORV_ZAPP_PORT.
    int port = *qorvutils::GetFreePort("");
    process::Cmd cmd;
    cmd.path = backend;
    cmd.args = {"backend"};
    cmd.env = std::vector<std::string>{"QORV_ZAPP_PORT=" + std::to_string(port)};
    cmd.stdout_fd = process::kNull;
    // t0 is taken before Start, so exec and program start-up count.
    auto t0 = Clock::now();
    auto child = process::Start(cmd);
    // Polls every 1 ms until the port accepts, with no upper bound.
    std::string addr = "127.0.0.1:" + std::to_string(port);
    int fd;
    while ((fd = Connect(addr)) < 0) std::this_thread::sleep_for(1ms);
    close(fd);
    auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    auto stub = zintaro::test::TestApp::NewStub(ch);
    grpc::ClientContext ctx;
    zintaro::test::WhoAmIRequest req;
    zintaro::test::WhoAmIReply rep;
    // Times the first answered call, including channel creation and connection.
    bool ok = stub->WhoAmI(&ctx, req, &rep).ok();
    direct.push_back(Ms(Clock::now() - t0));
    if (!ok) fprintf(stderr, "direct cold call %d failed\n", i);
    (void)(*child)->Kill();
    (void)(*child)->Wait();
  }
  // Sorted so index size/2 is the median and [0] the minimum: with 10 samples the median is index
  // 5.
  std::sort(via.begin(), via.end());
  std::sort(direct.begin(), direct.end());
  // With no cold runs both vectors are empty and have nothing to index.
  if (cold > 0) {  // --cold=0: the warm path only
    printf("cold   proxy p50_ms=%.1f min_ms=%.1f   backend-alone p50_ms=%.1f min_ms=%.1f   overhead_p50_ms=%.1f\n",
           via[via.size() / 2], via[0], direct[direct.size() / 2], direct[0],
           via[via.size() / 2] - direct[direct.size() / 2]);
  }

  // Warm path: a back end for the warm identity, then load.
  const std::string warm = Headers(hash, "warm");
  {
    // A call through the proxy for the warm identity before any load; its result is ignored.
    WebConn c(proxy);
    c.Call("/zintaro.test.TestApp/Unary", warm, EchoMsg());
  }
  // A separate back end started directly is the target of the plain gRPC rows.
  int port = *qorvutils::GetFreePort("");
  process::Cmd cmd;
  cmd.path = backend;
  cmd.args = {"backend"};
  cmd.env = std::vector<std::string>{"QORV_ZAPP_PORT=" + std::to_string(port)};
  cmd.stdout_fd = process::kNull;
  auto child = process::Start(cmd);
  std::string daddr = "127.0.0.1:" + std::to_string(port);
  int fd;
  while ((fd = Connect(daddr)) < 0) std::this_thread::sleep_for(1ms);
  close(fd);
  auto ch = grpc::CreateChannel(daddr, grpc::InsecureChannelCredentials());
  const std::string msg = EchoMsg();
  // At each level the proxy load runs first and the direct load after it, never both at once.
  for (int c : {1, 16, 64}) {
    Stats p = Load(c, seconds, [&] {
      // Held in a shared_ptr so the returned lambda can be copied while each thread keeps its own
      // single connection.
      auto conn = std::make_shared<WebConn>(proxy);
      return [conn, &warm, &msg] { return conn->Call("/zintaro.test.TestApp/Unary", warm, msg); };
    });
    Stats d = Load(c, seconds, [&] {
      // One stub per thread, all on the shared channel ch.
      auto stub = std::shared_ptr<zintaro::test::TestApp::Stub>(zintaro::test::TestApp::NewStub(ch));
      return [stub] {
        grpc::ClientContext ctx;
        zintaro::test::EchoRequest req;
        req.set_payload("abc");
        zintaro::test::EchoReply rep;
        return stub->Unary(&ctx, req, &rep).ok();
      };
    });
    // A ratio below 1 means the proxy path handled fewer calls per second than direct gRPC.
    printf("warm c=%-2d proxy(gRPC-Web) calls/s=%.0f p50_us=%.0f p99_us=%.0f failed=%ld | "
           "direct(gRPC) calls/s=%.0f p50_us=%.0f p99_us=%.0f | ratio=%.2f\n",
           c, p.rps, p.p50_us, p.p99_us, p.failed, d.rps, d.p50_us, d.p99_us, p.rps / d.rps);
    // Flushes so each row appears as soon as it is done, even when output goes to a pipe.
    fflush(stdout);
  }
  (void)(*child)->Kill();
  (void)(*child)->Wait();
  return 0;
}
