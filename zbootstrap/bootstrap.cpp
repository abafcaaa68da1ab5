/*
 * Runs a daemon serving one gRPC service on two loopback listeners: plain gRPC on a system-chosen
 * port, accepted by serveRaw, and gRPC-web over HTTP on a fixed port, which also reports the plain
 * listener's address. LaunchProxy checks a program's signed hash, fetches the program into a cache
 * named by its MD5 when it is missing, and starts it with that address and hash in its
 * environment. It then waits in a PendingSlot until the started program calls AttachProxy with its
 * RuntimeInfo. pendings maps a hash to its waiting slot, and proxyInfos maps it to the RuntimeInfo
 * of a running program until that program exits.
 */
#include "zbootstrap/bootstrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "grpcweb/grpcweb.h"
#include "grpcweb/http_server.h"
#include "process/process.h"
#include "textfmt/textfmt.h"
#include "qorvutils/file.h"
#include "qorvutils/other.h"
#include "zbootstrap/bootstrap_linux.h"
#include "zbootstrap/sign.h"

extern char** environ;

namespace zbootstrap {

using qorv::zintaro::LaunchInfo;
using qorv::zintaro::ListProxysRequest;
using qorv::zintaro::ListProxysResponse;
using qorv::zintaro::PingRequest;
using qorv::zintaro::PongResponse;
using qorv::zintaro::RuntimeInfo;

namespace {

// Fired by the end of the call or by the watcher of the launched process.
struct LaunchEnd {
  bool fired = false;  // guarded by the slot's mutex
};

// How often a waiting launch looks at its call's cancellation; the sync API
// has no cancellation callback.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

}  // namespace

// One RuntimeInfo at most; whoever puts never waits. A waiting launch also
// wakes when its launch-end signal fires.
class PendingSlot {
 public:
  // Returns false when a value is already waiting and leaves that value in place.
  bool Put(const RuntimeInfo& info) {
    std::lock_guard<std::mutex> lock(mu_);
    if (full_) return false;
    value_ = info;
    full_ = true;
    cv_.notify_all();
    return true;
  }

  // Setting the flag under the slot's mutex keeps Await from missing it between its check and its
  // wait.
  void Fire(LaunchEnd* end) {
    std::lock_guard<std::mutex> lock(mu_);
    end->fired = true;
    cv_.notify_all();
  }

  // Takes the value, or gives up when `end` fires, the call is cancelled or
  // its deadline passes.
  bool Await(LaunchEnd* end, grpc::ServerContext* context, RuntimeInfo* info) {
    const auto deadline = context->deadline();
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // The value is checked before `fired`, so a RuntimeInfo that arrived before the program
      // exited is still returned.
      if (full_) {
        *info = std::move(value_);
        value_.Clear();
        full_ = false;
        return true;
      }
      if (end->fired) return false;
      const auto now = std::chrono::system_clock::now();
      if (context->IsCancelled() || now >= deadline) return false;
      // Wakes at the next poll or the deadline, whichever is sooner: with 5 ms left it wakes at
      // the deadline, with 1 s left at now plus 20 ms.
      const auto wake = deadline - now < kCancelPoll ? deadline : now + kCancelPoll;
      cv_.wait_until(lock, wake);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  RuntimeInfo value_;
};

namespace {

// The pong answer, made once and never changed.
const PongResponse& PongAnswer() {
  // The object is never deleted, so it is not destroyed at exit, and the static's initialiser runs
  // once even under concurrent calls.
  static const PongResponse* pong = [] {
    auto* p = new PongResponse;
    p->set_platform(kPlatform);
    p->set_version(std::to_string(qorv::zintaro::BootstrapVersion));
    return p;
  }();
  return *pong;
}

// Errors of the service reach callers with code Unknown and the message.
grpc::Status ToGrpc(const absl::Status& status) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(status.message()));
}


// Serves plain gRPC on an accepted-connection basis until accepting fails for
// good. Transient failures (no descriptors, aborted handshakes) back off like a
// listener loop should instead of ending the service.
void serveRaw(grpc::Server* server, int raw) {
  // Resource exhaustion backs off 5, 10, 20 ms and so on, capped at 1000 ms; a successful accept
  // resets the wait to zero.
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    int fd = accept4(raw, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      // Any other error ends the loop and with it this thread.
      return;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    // Disables Nagle's algorithm so small frames go out without delay; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    grpc::AddInsecureChannelFromFd(server, fd);
  }
}

std::string localAddress(int fd) {
  auto addr = grpcweb::LocalAddress(fd);
  return addr.ok() ? *addr : std::string();
}

// Passes the stream on and feeds every byte it passes to a digest.
class DigestReader : public qorvutils::Reader {
 public:
  DigestReader(qorvutils::Reader& in, EVP_MD_CTX* ctx) : in_(in), ctx_(ctx) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    absl::StatusOr<size_t> got = in_.Read(buf, n);
    // Only bytes actually delivered are digested, so errors and end of stream add nothing.
    if (got.ok() && *got > 0) EVP_DigestUpdate(ctx_, buf, *got);
    return got;
  }

 private:
  qorvutils::Reader& in_;
  EVP_MD_CTX* ctx_;
};

// Renders each byte as two lowercase hex digits, so an MD5 gives 32 characters that can be
// compared with the expected hash.
std::string hexDigest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Programs are written under a temporary name beside their final place and
// renamed once complete and checked, so a file named by a hash is never partial.
std::string partName(const std::string& hash) {
  // The process id and a per-process counter keep concurrent writers of the same hash, in this or
  // another process, on distinct names.
  static std::atomic<unsigned> seq{0};
  return absl::StrCat(kProxiesDir, ".", hash, ".", getpid(), ".", seq++, ".part");
}

absl::Status publish(const std::string& part, const std::string& path) {
  // Made executable before the rename, so the program can run as soon as its final name appears.
  // On either failure the temporary file is removed and the error names the final path.
  if (chmod(part.c_str(), 0755) != 0) {
    absl::Status s = textfmt::PathError("chmod", path, errno);
    unlink(part.c_str());
    return s;
  }
  if (rename(part.c_str(), path.c_str()) != 0) {
    absl::Status s = textfmt::PathError("rename", path, errno);
    unlink(part.c_str());
    return s;
  }
  return absl::OkStatus();
}

// Saves the body while computing its MD5; keeps it only when the digest is
// exactly `hash` (lower-case hexadecimal, compared byte for byte).
absl::Status saveChecked(qorvutils::Reader& body, const std::string& hash,
                         const std::string& path) {
  const std::string part = partName(hash);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  DigestReader tee(body, ctx.get());
  absl::Status saved = qorvutils::SaveToFile(tee, part);
  // The digest covers whatever was read even when saving failed, and a mismatch is reported before
  // any save error.
  const std::string got = hexDigest(ctx.get());
  if (got != hash) {
    unlink(part.c_str());
    return absl::UnknownError(absl::StrCat("Download Program hash ", textfmt::Quote(got),
                                           " doesn't match the required hash ",
                                           textfmt::Quote(hash)));
  }
  if (!saved.ok()) {
    unlink(part.c_str());
    return saved;
  }
  return publish(part, path);
}

}  // namespace

std::string whereToSaveZProxy(const std::string& hash) { return kProxiesDir + hash; }

BootstrapService::BootstrapService(int raw_fd, int web_fd)
    : raw(raw_fd), web(web_fd), raw_addr_(localAddress(raw_fd)) {}

BootstrapService::~BootstrapService() {
  if (raw >= 0) close(raw);
}

absl::Status BootstrapService::Start() {
  grpc::ServerBuilder builder;
  builder.RegisterService(this);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return absl::UnknownError("grpc: the server could not be started");

  // Runs detached for the life of the process; the server it uses is released, never destroyed.
  std::thread(serveRaw, server.get(), raw).detach();

  // Cross-origin calls are allowed from any origin on every path, and no WebSocket transport is
  // offered.
  grpcweb::WrapOptions options;
  options.cors_for_every_path = true;
  options.origin_func = [](const std::string&) { return true; };
  options.websockets = false;
  grpcweb::WrappedGrpcServer wrapped(server.get(), std::move(options));

  grpcweb::HttpServer http(web, [this, &wrapped](grpcweb::HttpExchange& ex) {
    grpcweb::HttpRequest& req = ex.request();
    const auto raw_target = req.target();
    std::string_view target(raw_target.data(), raw_target.size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == kRawAddrPath) {
      grpcweb::HttpResponse res(grpcweb::http::status::ok, req.version());
      res.set(grpcweb::http::field::content_type, "text/plain; charset=utf-8");
      res.body() = raw_addr_;
      (void)ex.Respond(std::move(res));
      return;
    }
    // The daemon's word on who is calling, never the client's.
    req.set("X-Zintaro-Remoteaddr", ex.RemoteAddress());
    // `wrapped` lives in this frame, which stays alive while Serve runs, so the capture by
    // reference holds.
    wrapped.ServeHTTP(ex);
  });
  web = -1;  // owned by the HTTP server now
  absl::Status status = http.Serve();
  // The process ends right after; the gRPC server is left to it.
  server.release();
  return status;
}

grpc::Status BootstrapService::Ping(grpc::ServerContext*, const PingRequest*,
                                    PongResponse* response) {
  *response = PongAnswer();
  return grpc::Status::OK;
}

grpc::Status BootstrapService::LaunchProxy(grpc::ServerContext* context, const LaunchInfo* request,
                                           RuntimeInfo* response) {
  absl::StatusOr<RuntimeInfo> info = launch(context, *request);
  if (!info.ok()) return ToGrpc(info.status());
  *response = *std::move(info);
  return grpc::Status::OK;
}

absl::StatusOr<RuntimeInfo> BootstrapService::launch(grpc::ServerContext* context,
                                                     const LaunchInfo& request) {
  // Held until return, including the wait for AttachProxy, so launches run one at a time;
  // AttachProxy takes no such lock and can still end the wait.
  absl::MutexLock lock(&registerLock);

  absl::StatusOr<std::string> installed = InstallZProxy(request);
  if (!installed.ok()) return installed.status();
  const std::string hash = *installed;

  RuntimeInfo attached;
  // For a hash that is already running, the recorded RuntimeInfo is returned and nothing new is
  // started.
  if (proxyInfos.Load(hash, &attached)) return attached;

  std::shared_ptr<PendingSlot> slot = pendings.LoadOrStore(hash, std::make_shared<PendingSlot>());
  auto end = std::make_shared<LaunchEnd>();

  std::vector<std::string> args(request.args().begin(), request.args().end());
  // The thread holds copies of hash and args and shares ownership of slot and end, so they stay
  // valid if this call returns first.
  std::thread([this, hash, args = std::move(args), slot, end] {
    absl::Status status = runZProxy(hash, args);
    if (!status.ok()) Println({"runZProxy", hash, "Failed", std::string(status.message())});
    Println({"END RUN of ZPROXY", hash});
    // Firing wakes a launch still waiting, which then fails at once instead of waiting out the
    // deadline.
    slot->Fire(end.get());
    proxyInfos.Delete(hash);
  }).detach();

  RuntimeInfo info;
  if (!slot->Await(end.get(), context, &info)) return absl::UnknownError("Launch Proxy timeout");
  // Recorded only after an attach; the watcher thread removes it when the program ends.
  proxyInfos.Store(hash, info);
  return info;
}

grpc::Status BootstrapService::AttachProxy(grpc::ServerContext*, const RuntimeInfo* request,
                                           RuntimeInfo* response) {
  std::shared_ptr<PendingSlot> slot;
  // LoadAndDelete removes the slot, so a second AttachProxy for the same hash fails until another
  // launch stores a new slot.
  if (!pendings.LoadAndDelete(request->hash(), &slot)) {
    return ToGrpc(absl::UnknownError("There hasn't this ZProxy waiting"));
  }
  slot->Put(*request);
  *response = *request;
  return grpc::Status::OK;
}

grpc::Status BootstrapService::ListProxys(grpc::ServerContext*, const ListProxysRequest*,
                                          ListProxysResponse* response) {
  for (RuntimeInfo& info : proxyInfos.Values()) *response->add_proxys() = std::move(info);
  return grpc::Status::OK;
}

absl::Status BootstrapService::runZProxy(const std::string& hash,
                                         const std::vector<std::string>& args) {
  process::Cmd cmd;
  cmd.path = whereToSaveZProxy(hash);
  cmd.args.push_back(cmd.path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::vector<std::string> env;
  // The child gets the daemon's whole environment plus three variables; the address given is the
  // plain gRPC listener's.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back("QORV_ZINTARO_BOOTSTRAP_ADDR=" + raw_addr_);
  env.push_back("QORV_ZINTARO_BOOTSTRAP_HASH=" + hash);
  env.push_back("QORV_ZINTARO_CMD=zintaro-proxy");
  cmd.env = std::move(env);
  cmd.stdin_fd = process::kNull;
  cmd.stdout_fd = process::kInherit;
  cmd.stderr_fd = process::kInherit;
  // Proxies get no parent-death signal: the service manager ends them with
  // the daemon's service.
  std::fflush(stdout);
  // The flush above keeps this process's buffered output from appearing after or mixed into the
  // child's output on the shared standard output.
  absl::StatusOr<std::unique_ptr<process::Child>> child = process::Start(cmd);
  if (!child.ok()) return child.status();
  return (*child)->Wait();
}

absl::Status run() {
  // Port 0 for the plain listener lets the system pick a free port, which raw_addr_ then reports.
  absl::StatusOr<int> web =
      grpcweb::ListenTcp(absl::StrFormat("127.0.0.1:%d", qorv::zintaro::TCPPort));
  if (!web.ok()) return web.status();
  absl::StatusOr<int> raw = grpcweb::ListenTcp("127.0.0.1:0");
  if (!raw.ok()) {
    close(*web);
    return raw.status();
  }
  Print(absl::StrCat("Starting @zintaro/bootstrap web proxy at ", textfmt::Quote(localAddress(*web)),
                     "\n"));
  BootstrapService service(*raw, *web);
  return service.Start();
}

absl::StatusOr<std::string> InstallZProxy(const LaunchInfo& info) {
  auto it = info.programs().find(kPlatform);
  if (it == info.programs().end()) {
    return absl::UnknownError(
        absl::StrCat("Can't find the ZProxy at platform ", textfmt::Quote(kPlatform)));
  }
  const LaunchInfo::Program& program = it->second;
  // The signature covers the hash text, and saveChecked then holds the downloaded bytes to that
  // hash.
  if (!RsaVerySignWithSha1Hex(program.hash(), program.sign()).ok()) {
    return absl::UnknownError(absl::StrCat("Verifying ZProxy of ", textfmt::Quote(program.hash()),
                                           " is failed with sign value:",
                                           textfmt::Quote(program.sign()), "."));
  }
  const std::string path = whereToSaveZProxy(program.hash());
  // A program already cached under its hash is used without fetching.
  if (qorvutils::IsFileExist(path)) return program.hash();
  absl::Status fetched = qorvutils::FetchFile(program.url(), [&](qorvutils::Reader& body) {
    return saveChecked(body, program.hash(), path);
  });
  if (!fetched.ok()) return fetched;
  return program.hash();
}

absl::Status CacheSelfAsZProxy() {
  const absl::StatusOr<std::string>& self = SelfExe();
  if (!self.ok()) return self.status();
  // The MD5 name matches the one InstallZProxy uses, so a launch naming this executable's hash
  // finds it already cached.
  absl::StatusOr<std::string> hash = qorvutils::HashFile(*self, EVP_md5());
  if (!hash.ok()) return hash.status();
  const std::string path = whereToSaveZProxy(*hash);
  if (qorvutils::IsFileExist(path)) return absl::OkStatus();
  const std::string part = partName(*hash);
  if (absl::Status s = qorvutils::FetchFileTo(*self, part); !s.ok()) {
    unlink(part.c_str());
    return s;
  }
  return publish(part, path);
}

void Print(const std::string& text) {
  // The mutex is never deleted, so it stays usable during static destruction. Each call writes and
  // flushes its whole text under the lock, so texts from different threads do not interleave.
  static std::mutex* mu = new std::mutex;
  std::lock_guard<std::mutex> lock(*mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Println(const std::vector<std::string>& parts) {
  Print(absl::StrCat(absl::StrJoin(parts, " "), "\n"));
}

}  // namespace zbootstrap
