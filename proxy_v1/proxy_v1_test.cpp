// Unit tests of the proxy's own pieces that need no network or users.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proxy_v1/main.h"
#include "proxy_v1/proxy_v1.h"
#include "proxy_v1/register.h"
#include "proxy_v1/util.h"
#include "proxy_v1/context.h"
#include "proxy_v1/idle.h"
#include "proxy_v1/zapp.h"

namespace proxy_v1 {
namespace {

// Runs of slashes at the join collapse into one, a trailing slash of the path is kept, and two
// empty parts give "/".
TEST(UrlJoin, OneSlashBetween) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080", "/bin/app-linux", "http://127.0.0.1:8080/bin/app-linux"},
      {"http://127.0.0.1:8080/", "/bin/x", "http://127.0.0.1:8080/bin/x"},
      {"http://127.0.0.1:8080///", "///bin/x", "http://127.0.0.1:8080/bin/x"},
      {"http://h", "x", "http://h/x"},
      {"", "", "/"},
      {"http://h/a/", "b/c/", "http://h/a/b/c/"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlJoin(c.base, c.path), c.want) << c.base << " + " << c.path;
}

// Exactly 32 lowercase hex digits pass; uppercase, 31 or 33 characters, a slash, a dot or a
// non-hex letter fail.
TEST(Hash, OnlyLowerHex32) {
  EXPECT_TRUE(IsValidHash("0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcd/f",
                          "0123456789abcdef0123456789abcd.f", "", "g123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(IsValidHash(bad)) << bad;
  }
  EXPECT_EQ(ErrInvalidHash().message(), "Invalid Hash Value");
  // ZAppPath appends the hash directly to the cache directory.
  EXPECT_EQ(ZAppPath("ab"), "/var/cache/zintaro/ZApps/ab");
}

TEST(Origin, OnlyLoopback) {
  for (const char* ok : {"http://127.0.0.1", "http://127.0.0.1:8080", "https://localhost:1",
                         "http://[::1]:65535", "HTTP://LOCALHOST:80", "https://[::1]"}) {
    EXPECT_TRUE(IsLoopbackOrigin(ok)) << ok;
  }
  for (const char* bad : {"", "null", "http://example.com", "http://127.0.0.1.evil.com",
                          "http://localhost.evil.com:80", "http://127.0.0.2:80",
                          "ftp://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:65536",
                          "http://127.0.0.1:80/path", "http://[::1]x", "127.0.0.1:80",
                          "http://user@127.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackOrigin(bad)) << bad;
  }
}

TEST(ConcurrentMapTest, DeleteIfOnlyRemovesTheSameValue) {
  ConcurrentMap<std::string, std::shared_ptr<int>> m;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  m.Store("k", a);
  // b is a different pointer than the stored a, so this call must leave the entry in place.
  m.DeleteIf("k", b);
  std::shared_ptr<int> got;
  ASSERT_TRUE(m.Load("k", &got));
  EXPECT_EQ(got, a);
  m.DeleteIf("k", a);
  EXPECT_FALSE(m.Load("k", &got));
}

TEST(RegisterTokenTest, AppendsPerToken) {
  ProxyService s("127.0.0.1:1");
  // No RegisterToken has happened yet, so there is no table at all.
  EXPECT_FALSE(s.Tokens().has_value());
  qorv::zintaro::RegisterTokenReq empty;
  qorv::zintaro::RegisterTokenRes res;
  ASSERT_TRUE(s.RegisterToken(nullptr, &empty, &res).ok());
  ASSERT_TRUE(s.Tokens().has_value());
  // An empty request still creates the table, which is then present but empty.
  EXPECT_TRUE(s.Tokens()->empty());

  qorv::zintaro::RegisterTokenReq req;
  for (auto [t, a] : {std::pair{"t1", "a"}, {"t1", "b"}, {"t2", "c"}}) {
    auto* ai = req.add_tokens();
    ai->set_token(t);
    ai->set_address(a);
  }
  ASSERT_TRUE(s.RegisterToken(nullptr, &req, &res).ok());
  qorv::zintaro::RegisterTokenReq again;
  auto* ai = again.add_tokens();
  ai->set_token("t1");
  ai->set_address("a");
  ASSERT_TRUE(s.RegisterToken(nullptr, &again, &res).ok());
  auto t = *s.Tokens();
  EXPECT_EQ(t.size(), 2u);
  // Addresses keep their arrival order across requests, and the repeated "a" is kept.
  EXPECT_EQ(t["t1"], (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(t["t2"], (std::vector<std::string>{"c"}));
}

// A reader that serves `chunks` with a pause before each, then ends or fails.
ByteReader Chunks(std::vector<std::string> chunks, std::chrono::milliseconds pause,
                  absl::Status end = absl::OkStatus()) {
  // The counter is shared, so every copy of the reader advances through the same chunks.
  auto i = std::make_shared<size_t>(0);
  return [=](char* buf, size_t n) -> absl::StatusOr<size_t> {
    // After the last chunk each read returns the given end error, or 0 bytes for a clean end.
    if (*i == chunks.size()) {
      if (!end.ok()) return end;
      return size_t{0};
    }
    std::this_thread::sleep_for(pause);
    const std::string& c = chunks[(*i)++];
    // A chunk larger than the caller's buffer would overrun it, so the test fails first.
    EXPECT_LE(c.size(), n);
    std::memcpy(buf, c.data(), c.size());
    return c.size();
  };
}

class SaveToFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/savetofile-XXXXXX";
    // A fresh directory per test keeps the saved files apart and lets TearDown remove them all at
    // once.
    dir_ = mkdtemp(tmpl);
    // The parent directories do not exist, so a passing test shows that saveToFile creates them.
    target_ = dir_ + "/sub/dir/file";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::vector<float> reports_;
  std::mutex mu_;
  // The reporter records every value under a lock, so the assertions can see the whole sequence.
  std::function<void(float)> report_ = [this](float f) {
    std::lock_guard l(mu_);
    reports_.push_back(f);
  };
  std::string dir_, target_;
};

TEST_F(SaveToFileTest, PeriodicReportsThenOne) {
  // 5 chunks of 100 bytes, 450 ms apart: about four periodic reports.
  std::vector<std::string> chunks(5, std::string(100, 'x'));
  // With the size given as 500, each periodic fraction is the bytes written so far divided by 500,
  // and the last value is 1.
  absl::Status s = saveToFile(Chunks(chunks, std::chrono::milliseconds(450)), target_, report_, 500);
  ASSERT_TRUE(s.ok()) << s;
  ASSERT_GE(reports_.size(), 3u);
  EXPECT_EQ(reports_.back(), 1.0f);
  // Every value before the last must lie in (0, 1] and must never go down.
  for (size_t i = 0; i + 1 < reports_.size(); ++i) {
    EXPECT_GT(reports_[i], 0.0f);
    EXPECT_LE(reports_[i], 1.0f);
    if (i > 0) EXPECT_GE(reports_[i], reports_[i - 1]);
  }
  struct stat st;
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  // All 5 × 100 bytes reach the file.
  EXPECT_EQ(st.st_size, 500);
}

TEST_F(SaveToFileTest, SizeZeroOnlyFinalReport) {
  std::vector<std::string> chunks(3, "abc");
  // A size of 0 gives no fraction to report, so even though about 1.8 s pass, only the final 1
  // appears.
  ASSERT_TRUE(saveToFile(Chunks(chunks, std::chrono::milliseconds(600)), target_, report_, 0).ok());
  EXPECT_EQ(reports_, std::vector<float>{1.0f});
}

TEST_F(SaveToFileTest, BrokenBodyReportsMinusOne) {
  absl::Status s = saveToFile(Chunks({"abc"}, std::chrono::milliseconds(0),
                                     absl::UnknownError("unexpected EOF")),
                              target_, report_, 0);
  // The reader's error comes back unchanged, and a single -1 replaces any final 1.
  EXPECT_EQ(s.message(), "unexpected EOF");
  EXPECT_EQ(reports_, std::vector<float>{-1.0f});
}

TEST_F(SaveToFileTest, OpenErrorReportsNothing) {
  std::string blocker = dir_ + "/blocker";
  // blocker is a regular file, so a path beneath it can never be created.
  ASSERT_EQ(close(open(blocker.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  absl::Status s = saveToFile(Chunks({"abc"}, std::chrono::milliseconds(0)), blocker + "/f",
                              report_, 3);
  EXPECT_FALSE(s.ok());
  // The open fails before any byte is read, so no progress value is reported, not even -1.
  EXPECT_TRUE(reports_.empty());
}

TEST(ZAppCommand, ShapeOfTheProcess) {
  AppMeta am;
  am.AppName = "demo";
  am.AppHash = "0123456789abcdef0123456789abcdef";
  // Port 4242 goes into the environment, and fd 7 receives both the standard output and the
  // standard error of the back end.
  auto cmd = CreateZAppCommand(am, 4242, 7);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->path, "/var/cache/zintaro/ZApps/0123456789abcdef0123456789abcdef");
  // argv[0] is "zintaro/" followed by the hash, while the path is the cached binary.
  EXPECT_EQ(cmd->args, std::vector<std::string>{"zintaro/0123456789abcdef0123456789abcdef"});
  // The environment holds exactly these two variables and nothing inherited.
  EXPECT_EQ(*cmd->env, (std::vector<std::string>{"QORV_ZAPP_PORT=4242", "QORV_ZAPP_NAME=demo"}));
  EXPECT_EQ(cmd->stdout_fd, 7);
  EXPECT_EQ(cmd->stderr_fd, 7);
  EXPECT_EQ(cmd->stdin_fd, process::kNull);
  EXPECT_EQ(cmd->pdeathsig, SIGTERM);
  // Without a preset credential, platformSetupCommand's default of user 0 and group 0 is applied.
  ASSERT_TRUE(cmd->cred.has_value());
  EXPECT_EQ(cmd->cred->uid, 0u);
  EXPECT_EQ(cmd->cred->gid, 0u);
  EXPECT_TRUE(cmd->dir.empty());

  process::Cmd preset;
  preset.cred = process::Credential{1000, 1000};
  // An existing credential is kept, while the parent-death signal is still set.
  platformSetupCommand(preset);
  EXPECT_EQ(preset.cred->uid, 1000u);
  EXPECT_EQ(preset.pdeathsig, SIGTERM);
}

// A caller whose environment needs no session bus.
class FakePeer : public peer::PeerInfo {
 public:
  explicit FakePeer(uint32_t uid) : uid_(uid) {}
  uint32_t UID() const override { return uid_; }
  // The test stands in the caller's identity as both user and group, and returns an empty cleanup
  // function.
  absl::StatusOr<std::function<void()>> CloneEnvTo(process::Cmd& cmd) override {
    cmd.cred = process::Credential{uid_, uid_};
    return std::function<void()>();
  }

 private:
  uint32_t uid_;
};

// HoldBy/ReleaseBy drive the back end's tracker: nothing fires while a call
// is in flight, and the first expiry after the release fires.
TEST(ZAppConnTest, HeldBackEndOutlivesItsTimeout) {
  std::atomic<int> fired{0};
  auto z = std::make_shared<ZAppConn>();
  z->am = std::make_shared<AppMeta>();
  z->am->AppName = "demo";
  z->am->PeerInfo = std::make_shared<FakePeer>(1000);
  // The idle timeout is 300 ms, and each expiry while nothing is held increments fired.
  z->it = NewIdleTracker("demo@h", absl::Milliseconds(300), [&] { fired++; });
  auto [ctx, cancel] = Context::WithCancel();
  std::thread run([it = z->it, ctx = ctx, cancel = cancel] { it->Run(ctx, cancel); });

  z->HoldBy("/demo.Greeter/Hello");
  // Two holds for the same method are counted separately, and each one needs its own release.
  z->HoldBy("/demo.Greeter/Hello");
  // 900 ms is three timeouts in a row, and none of them may fire while calls are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(fired.load(), 0) << "held calls keep the back end";
  z->ReleaseBy("/demo.Greeter/Hello");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fired.load(), 0) << "one call still in flight";
  const auto released = std::chrono::steady_clock::now();
  z->ReleaseBy("/demo.Greeter/Hello");
  run.join();  // Run returns once the tracker fired
  EXPECT_EQ(fired.load(), 1);
  // The tracker must fire within 600 ms of the last release: the 300 ms timeout plus slack.
  EXPECT_LE(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(600));
  EXPECT_EQ(z->it->Holding(), 0);
}

// What the debugger link sees of the running-app table.
TEST(DebuggerHandlerTest, ListsAppsAndHandsOutTheirOutput) {
  ProxyService s("127.0.0.1:1");
  EXPECT_TRUE(s.GetZApps().empty());
  auto add = [&](const std::string& key, const std::string& name, uint32_t uid, bool root) {
    auto z = std::make_shared<ZAppConn>();
    z->am = std::make_shared<AppMeta>();
    z->am->AppName = name;
    z->am->AppHash = "0123456789abcdef0123456789abcdef";
    z->am->PeerInfo = std::make_shared<FakePeer>(uid);
    // A root record must report EUID 0, whatever its peer's user ID.
    z->am->root = root;
    qorv::zintaro::Permission p;
    p.set_type(root ? "root" : "net");
    p.set_value("v");
    z->am->Permissions.push_back(p);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Only the read end goes into the record; the write end is returned so the test can feed the
    // pipe.
    z->output = fds[0];
    s.apps.Store(key, z);
    return fds[1];
  };
  int w1 = add("k1", "demo", 1000, false);
  int w2 = add("k2", "demo", 1001, true);
  int w3 = add("k3", "other", 1002, false);

  auto details = s.GetZApps();
  ASSERT_EQ(details.size(), 3u);
  std::map<uint32_t, ZAppDetail> by_euid;
  for (auto& d : details) by_euid[d.EUID] = d;
  EXPECT_EQ(by_euid.count(0), 1u) << "root runs as 0";
  EXPECT_EQ(by_euid[1000].AppName, "demo");
  EXPECT_EQ(by_euid[1000].Permissions, std::vector<std::string>{"net"});
  EXPECT_EQ(by_euid[0].Permissions, std::vector<std::string>{"root"});
  // GetZApps never fills Output; descriptors come only from GetOutput.
  EXPECT_TRUE(by_euid[1002].Output.empty());

  auto t0 = std::chrono::steady_clock::now();
  // Two records are named "demo", so two descriptors are expected; "other" contributes none.
  auto out = s.GetOutput("demo");
  ASSERT_TRUE(out.ok()) << out.status();
  // GetOutput sleeps 1 s before its first look, even though the records are already stored.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << "first look after 1 s";
  EXPECT_EQ(out->AppName, "demo");
  ASSERT_EQ(out->Output.size(), 2u);
  // Each stream is a reader of one back end's pipe.
  ASSERT_EQ(write(w1, "one", 3), 3);
  ASSERT_EQ(write(w2, "two", 3), 3);
  std::set<std::string> got;
  // Each descriptor is a dup, so closing it here leaves the record's own descriptor open.
  for (int fd : out->Output) {
    char buf[8] = {};
    ASSERT_EQ(read(fd, buf, sizeof buf), 3);
    got.insert(buf);
    close(fd);
  }
  EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
  for (int fd : {w1, w2, w3}) close(fd);
}

std::string LocalAddr(int fd) {
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  // Errors are ignored; a failed lookup yields a zeroed address.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The director's part on the gRPC thread: a call to a running app is routed
// at once; whatever might block is left as the rest, for a worker thread.
TEST(QuickDirectorTest, RoutesARunningAppAtOnceAndLeavesTheRest) {
  // A real loopback connection to "the front", so that the peer lookup finds
  // its caller (this process's user).
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in sa lets bind choose a free port.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  const std::string web = LocalAddr(lfd);
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t slen = sizeof sa;
  // sa is read back here to learn the chosen port before connecting.
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &slen), 0);
  ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Accepting completes the connection on both ends before the peer lookup runs.
  int afd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);

  ProxyService s(web);
  grpcproxy::CallInfo call;
  call.method = "/demo.Greeter/Hello";
  call.metadata = {{"x-zintaro-app-hash", "0123456789abcdef0123456789abcdef"},
                   {"x-zintaro-app-name", "demo"},
                   {"x-zintaro-app-domain", "demo.example"},
                   {"x-zintaro-remoteaddr", LocalAddr(cfd)},
                   {"user-agent", "test/1"},
                   {"foo", "bar"}};
  // The record is parsed exactly as quickDirector parses it, so its UUID matches the key that
  // quickDirector looks up.
  auto am = parseMetadata(web, call.metadata);
  ASSERT_TRUE(am.ok()) << am.status();
  auto z = std::make_shared<ZAppConn>();
  z->am = std::make_shared<AppMeta>(*am);
  z->it = NewIdleTracker("demo@h", absl::Seconds(60), [] {});
  // The back end address is never called here; the route is compared only by channel identity.
  z->conn = std::make_shared<grpcproxy::BackendChannel>(
      "127.0.0.1:1", grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));

  using Answer = absl::StatusOr<grpcproxy::Route>;
  // A DirectorRest alternative means the answer was deferred to a worker thread; otherwise it
  // holds the finished route or an error.
  auto rest = [](grpcproxy::QuickAnswer& a) { return std::get_if<grpcproxy::DirectorRest>(&a); };
  auto check_route = [&](const Answer& r) {
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->channel, z->conn->channel());
    EXPECT_EQ(r->metadata.count("user-agent"), 0u);
    EXPECT_EQ(r->metadata.count("foo"), 1u);
    EXPECT_EQ(z->it->Holding(), 1) << "the call holds its back end";
    // Running done releases the hold that routeTo took, returning the count to 0.
    r->done(grpc::Status::OK);
    EXPECT_EQ(z->it->Holding(), 0);
  };

  // Not running: starting it is left to the rest.
  auto a = s.quickDirector(call);
  // No record is stored yet, so the lookup misses and the start is deferred.
  EXPECT_NE(rest(a), nullptr);
  s.apps.Store(am->UUID(), z);

  // Running and the lock free: routed at once.
  a = s.quickDirector(call);
  ASSERT_EQ(rest(a), nullptr);
  check_route(std::get<Answer>(a));

  // The lock held (a start or a download): not waited for here; the rest
  // finds the back end once the lock is free.
  s.registerLock.Lock();
  a = s.quickDirector(call);
  s.registerLock.Unlock();
  ASSERT_NE(rest(a), nullptr);
  // A deferred answer takes no hold until it is run.
  EXPECT_EQ(z->it->Holding(), 0);
  // Run after the unlock, the deferred step's findZAppConn finds the stored record and routes the
  // call like the quick path.
  check_route((*rest(a))());

  // Refused at once when the metadata is incomplete.
  grpcproxy::CallInfo bad = call;
  bad.metadata.erase("x-zintaro-app-hash");
  a = s.quickDirector(bad);
  ASSERT_EQ(rest(a), nullptr);
  // Refusing the call comes from parseMetadata, without any lock being taken or any work being
  // deferred.
  EXPECT_EQ(std::get<Answer>(a).status().message(), "please specify the x-zintaro-app-hash");

  // A per-user service call is wholly the rest's.
  grpcproxy::CallInfo svc;
  // With both a type and a name the call is deferred before any app metadata is parsed, which is
  // why this sparse metadata is enough.
  svc.metadata = {{"x-zintaro-app-type", "service"}, {"x-zintaro-app-name", "svc"}};
  a = s.quickDirector(svc);
  EXPECT_NE(rest(a), nullptr);

  for (int fd : {afd, cfd, lfd}) close(fd);
}

// A started process whose tracker fires is killed; one that ended by itself
// is left alone and its exit hook has run.
TEST(ZAppConnTest, TrackerKillsOnlyARunningProcess) {
  AppMeta am;
  am.AppName = "sleeper";
  am.AppHash = "0123456789abcdef0123456789abcdef";
  am.root = true;
  // The first script keeps running until it is killed; the second ends at once by itself.
  for (const char* script : {"exec sleep 30", "exit 0"}) {
    SCOPED_TRACE(script);
    process::Cmd cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"sh", "-c", script};
    cmd.env = std::vector<std::string>{};
    platformSetupCommand(cmd);
    std::atomic<bool> exited{false};
    auto t0 = std::chrono::steady_clock::now();
    auto it = launchZAppWithIdleTracker(cmd, am, [&] { exited = true; });
    ASSERT_TRUE(it.ok()) << it.status();
    // The tracker's name is the app's name, then "@", then its hash.
    EXPECT_EQ((*it)->Name(), "sleeper@0123456789abcdef0123456789abcdef");
    auto [ctx, cancel] = Context::WithCancel();
    std::thread([it = *it, ctx = ctx, cancel = cancel] { it->Run(ctx, cancel); }).detach();
    // The 180 s tracker would fire far too late for a test: end it now.
    cancel();
    // The exit hook must run within about 2 s, polled in 10 ms steps, in both cases.
    for (int i = 0; i < 200 && !exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(exited.load());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace proxy_v1
