// The proxy roles end to end. Every case runs in a private mount namespace
// (the rig isolates /var/cache/zintaro, /run/user, ...) with real users whose
// session buses carry a stand-in for the systemd user manager (no systemd as
// PID 1 here). The proxy is the real binary; the app's back end is the real
// zintaro-test-backend, fetched from a real HTTP origin; calls come from a
// real gRPC-Web client running as the test user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "tests/proxy/harness.h"
#include "tests/support/rig.h"

namespace proxytest {
namespace {

using json = nlohmann::json;

// The proxy caches each registered executable here under its hash as the file name, so tests build
// paths as kCache + hash_.
constexpr char kCache[] = "/var/cache/zintaro/ZApps/";

class ProxyE2E : public testrig::RigTest {
 protected:
  void SetUp() override {
    RigTest::SetUp();
    // Stops if the rig could not be set up, so the ASSERTs below never run on a half-built rig.
    if (HasFatalFailure()) return;
    web_ = rig->Scratch() + "/web";
    ASSERT_EQ(mkdir(web_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((web_ + "/bin").c_str(), 0755), 0);
    CopyFile(ZINTARO_TEST_BACKEND, web_ + "/bin/app-linux");
    // hash_ and size_ are taken from the very copy the origin serves, so registrations naming them
    // match what the proxy downloads.
    hash_ = Md5File(web_ + "/bin/app-linux");
    struct stat st;
    ASSERT_EQ(stat((web_ + "/bin/app-linux").c_str(), &st), 0);
    size_ = st.st_size;
    auto origin = StartOrigin(web_);
    ASSERT_TRUE(origin.ok()) << origin.status();
    origin_ = std::move(*origin);
  }

  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT only returns from this
  // helper. `env` is taken by value so the two bootstrap variables can be appended to it.
  void StartDefaultProxy(std::vector<std::string> env = {}) {
    auto boot = StartFakeBootstrap();
    ASSERT_TRUE(boot.ok()) << boot.status();
    boot_ = std::move(*boot);
    env.push_back("QORV_ZINTARO_BOOTSTRAP_ADDR=" + boot_.addr);
    // The fixed value "feedface" is what the attach report must echo, and what the root back end's
    // environment is checked for.
    env.push_back("QORV_ZINTARO_BOOTSTRAP_HASH=feedface");
    auto proxy = StartProxy(env);
    ASSERT_TRUE(proxy.ok()) << proxy.status();
    proxy_ = std::move(*proxy);
  }

  // A user with a session bus whose manager holds `env`.
  testrig::User MakeUser(const std::vector<std::string>& env) {
    // Failures are recorded as EXPECTs so that a User can still be returned; callers check
    // HasFailure() afterwards. If AddUser fails, an empty User comes back.
    auto u = rig->AddUser();
    EXPECT_TRUE(u.ok()) << u.status();
    if (!u.ok()) return {};
    auto bus = rig->StartSessionBus(*u);
    EXPECT_TRUE(bus.ok()) << bus.status();
    auto mgr = rig->StartSystemdManager(*u, env);
    EXPECT_TRUE(mgr.ok()) << mgr;
    return *u;
  }

  static json Launch(const std::string& path, const std::string& hash, uint64_t size,
                     const std::string& platform = "linux/amd64") {
    // One program entry keyed by platform. Passing another platform than the proxy's linux/amd64
    // produces the "missing platform" refusal. Registrations with size 0 still succeed in these
    // tests.
    return {{"namespace", "zt."},
            {"name", "demo"},
            {"programs", {{platform, {{"path", path}, {"hash", hash}, {"size", size}}}}}};
  }

  json Md(const std::string& hash, const std::string& domain = "example.test") const {
    // Together with the calling user, these three values pick the back end process. Changing only
    // the domain yields a separate process.
    return {{"x-zintaro-app-name", "demo"},
            {"x-zintaro-app-hash", hash},
            {"x-zintaro-app-domain", domain}};
  }

  // Registers as root (any user may register; root needs no session bus).
  CallResult Register(const json& launch, const std::string& origin) {
    // Runs as uid 0 and gid 0 with empty metadata.
    return Call(0, 0, "register", proxy_.url, origin, launch, json::object());
  }

  CallResult WhoAmI(const testrig::User& u, const json& md) {
    return Call(u.uid, u.gid, "whoami", proxy_.url, origin_.url, json::object(), md);
  }

  std::string web_, hash_;
  uint64_t size_ = 0;
  Origin origin_;
  FakeBootstrap boot_;
  Proxy proxy_;
};

TEST_F(ProxyE2E, RegisterThenCallsRunAsTheCallingUser) {
  ASSERT_NO_FATAL_FAILURE(StartDefaultProxy());
  const std::vector<std::string> session = {"LANG=C.UTF-8", "_=/usr/bin/env", "ZT_MARK=alice",
                                            "QORV_ZAPP_PORT=1", "PATH=/usr/bin:/bin"};
  testrig::User alice = MakeUser(session);
  testrig::User bob = MakeUser({"ZT_MARK=bob"});
  // MakeUser only records EXPECT failures, so the test stops here if either user is incomplete.
  ASSERT_FALSE(HasFailure());

  // Eight pieces 400 ms apart: about three periodic reports before the final 1.
  CallResult reg = Register(Launch("/slow/400/bin/app-linux", hash_, size_), origin_.url);
  ASSERT_EQ(reg.code, 0) << reg.raw;
  ASSERT_GE(reg.msgs.size(), 3u) << reg.raw;
  // Every report carries the title "zt.demo" and an empty msg. The progress stays in [0,1) and
  // never decreases, and only the last report is exactly 1.
  for (size_t i = 0; i < reg.msgs.size(); ++i) {
    EXPECT_EQ(reg.msgs[i]["title"], "zt.demo");
    EXPECT_EQ(reg.msgs[i]["msg"], "");
    float p = reg.msgs[i]["progress"].get<float>();
    if (i + 1 == reg.msgs.size()) {
      EXPECT_EQ(p, 1.0f);
    } else {
      EXPECT_GE(p, 0.0f);
      EXPECT_LT(p, 1.0f);
      if (i > 0) EXPECT_GE(p, reg.msgs[i - 1]["progress"].get<float>());
    }
  }
  struct stat st;
  // The cached file is named by the hash and has mode 0755. Its own MD5 equals that name, so the
  // download is complete.
  ASSERT_EQ(stat((kCache + hash_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  EXPECT_EQ(Md5File(kCache + hash_), hash_);
  // The origin logs its request lines, which confirms the fetch went through the slow path.
  EXPECT_TRUE(origin_.proc->WaitFor("GET /slow/400/bin/app-linux", 1s));

  // Alice's first call starts her back end, as her, with her session.
  CallResult a1 = WhoAmI(alice, Md(hash_));
  ASSERT_EQ(a1.code, 0) << a1.raw << proxy_.proc->Output();
  ASSERT_EQ(a1.msgs.size(), 1u);
  json who = a1.msgs[0];
  EXPECT_EQ(who["uid"], alice.uid);
  EXPECT_EQ(who["gid"], alice.uid) << "group id is the user id";
  EXPECT_EQ(who["euid"], alice.uid);
  // The back end has no supplementary groups.
  EXPECT_TRUE(who["groups"].empty()) << who["groups"];
  EXPECT_EQ(who["zapp_name"], "demo");
  std::vector<std::string> env = who["environ"].get<std::vector<std::string>>();
  ASSERT_GE(env.size(), 2u);
  // The proxy puts its own two variables first: a fresh port (never the session's 1) and the app
  // name. After them come the session's variables in order, without "_" and without the session's
  // QORV_ZAPP_PORT.
  EXPECT_TRUE(absl::StartsWith(env[0], "QORV_ZAPP_PORT=")) << env[0];
  EXPECT_NE(env[0], "QORV_ZAPP_PORT=1");
  EXPECT_EQ(env[1], "QORV_ZAPP_NAME=demo");
  EXPECT_EQ(std::vector<std::string>(env.begin() + 2, env.end()),
            (std::vector<std::string>{"LANG=C.UTF-8", "ZT_MARK=alice", "PATH=/usr/bin:/bin"}));
  const std::string uid = std::to_string(alice.uid);
  // The first number is the caller's uid; the one in parentheses is the uid the back end runs as
  // (the root case logs "(0)").
  EXPECT_TRUE(proxy_.proc->WaitFor(
      absl::StrCat("The ZApp \"", hash_, "\" is running for user ", uid, "(", uid, ")\n"), 1s));
  EXPECT_TRUE(proxy_.proc->WaitFor(
      "BEGIN Forward request /zintaro.test.TestApp/WhoAmI to demo " + uid + "\n", 1s));
  EXPECT_TRUE(proxy_.proc->WaitFor(
      "END Forward request /zintaro.test.TestApp/WhoAmI to demo " + uid + "\n", 2s));
  const int alice_pid = who["pid"];

  // Same user, same metadata: the same process.
  CallResult a2 = WhoAmI(alice, Md(hash_));
  ASSERT_EQ(a2.code, 0) << a2.raw;
  EXPECT_EQ(a2.msgs[0]["pid"], alice_pid);
  // Exactly one start has been logged, so the second call reused the first back end.
  EXPECT_EQ(proxy_.proc->Count("is running for user"), 1);

  // Another user: a process of his own, as him.
  CallResult b1 = WhoAmI(bob, Md(hash_));
  ASSERT_EQ(b1.code, 0) << b1.raw;
  EXPECT_NE(b1.msgs[0]["pid"], alice_pid);
  EXPECT_EQ(b1.msgs[0]["uid"], bob.uid);
  EXPECT_EQ(b1.msgs[0]["gid"], bob.uid);
  const int bob_pid = b1.msgs[0]["pid"];

  // Another domain is another identity.
  CallResult a3 = WhoAmI(alice, Md(hash_, "other.test"));
  ASSERT_EQ(a3.code, 0) << a3.raw;
  EXPECT_NE(a3.msgs[0]["pid"], alice_pid);
  const int alice_other_pid = a3.msgs[0]["pid"];

  // A back end that exits leaves the table: the next call starts a new one.
  CallResult die = Call(alice.uid, alice.gid, "unary", proxy_.url, origin_.url,
                        {{"payload", "eA=="}, {"die_after", 1}}, Md(hash_));
  EXPECT_NE(die.code, 0) << die.raw;
  // The next call is made only once the old process has ended, so a different pid shows a fresh
  // start rather than reuse.
  ASSERT_TRUE(WaitEnded(alice_pid, 5s));
  CallResult a4 = WhoAmI(alice, Md(hash_));
  ASSERT_EQ(a4.code, 0) << a4.raw << proxy_.proc->Output();
  EXPECT_NE(a4.msgs[0]["pid"], alice_pid);
  const int alice_new_pid = a4.msgs[0]["pid"];

  // The proxy ending takes its back ends with it (parent-death SIGTERM).
  ASSERT_EQ(kill(proxy_.proc->child().pid(), SIGKILL), 0);
  // These are the three back ends still alive; alice_pid has already ended.
  for (int pid : {bob_pid, alice_other_pid, alice_new_pid}) {
    EXPECT_TRUE(WaitEnded(pid, 5s)) << pid;
  }
}

TEST_F(ProxyE2E, RootPermissionNeedsRootOrThePublisher) {
  const std::string keys = std::string(PROXY_TEST_DIR) + "/../fixtures/keys/";
  ASSERT_NO_FATAL_FAILURE(
      StartDefaultProxy({"QORV_ZINTARO_PUBLISHER_KEY=" + keys + "test-publisher.pub.pem"}));
  testrig::User erin = MakeUser({"ZT_MARK=erin"});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Register(Launch("/bin/app-linux", hash_, 0), origin_.url).code, 0);
  auto with_root = [&](const std::string& value) {
    json md = Md(hash_);
    // The permissions travel as a JSON string: a dumped array holding one ROOT entry whose value
    // is a hex signature.
    md["x-zintaro-app-permissions"] = json::array({{{"type", "ROOT"}, {"value", value}}}).dump();
    return md;
  };

  // Unsigned: refused before anything starts.
  CallResult refused = WhoAmI(erin, with_root("00"));
  // gRPC code 2 is UNKNOWN.
  EXPECT_EQ(refused.code, 2) << refused.raw;
  EXPECT_EQ(refused.message, "root permission refused for app hash \"" + hash_ +
                                 "\": not signed by the publisher");
  // No back end was started for the refused call.
  EXPECT_EQ(proxy_.proc->Count("is running for user"), 0);

  // Signed by the publisher: the back end runs as root with the proxy's own
  // environment after its two variables.
  const std::string sig = SignHex(keys + "test-publisher.pem", hash_);
  ASSERT_FALSE(sig.empty());
  CallResult ok = WhoAmI(erin, with_root(sig));
  ASSERT_EQ(ok.code, 0) << ok.raw << proxy_.proc->Output();
  json who = ok.msgs[0];
  EXPECT_EQ(who["uid"], 0);
  EXPECT_EQ(who["gid"], 0);
  EXPECT_TRUE(who["groups"].empty()) << who["groups"];
  std::vector<std::string> env = who["environ"].get<std::vector<std::string>>();
  ASSERT_GE(env.size(), 3u);
  EXPECT_TRUE(absl::StartsWith(env[0], "QORV_ZAPP_PORT=")) << env[0];
  EXPECT_EQ(env[1], "QORV_ZAPP_NAME=demo");
  // Only the proxy's environment holds the bootstrap hash, so finding it here shows the root back
  // end inherits the proxy's environment and not erin's session.
  EXPECT_NE(std::find(env.begin(), env.end(), "QORV_ZINTARO_BOOTSTRAP_HASH=feedface"), env.end());
  EXPECT_TRUE(proxy_.proc->WaitFor(absl::StrCat("The ZApp \"", hash_, "\" is running for user ",
                                                erin.uid, "(0)\n"),
                                   1s));
  // No warning for a root permission.
  EXPECT_EQ(proxy_.proc->Count("警告"), 0);
}

TEST_F(ProxyE2E, RegistrationOutcomes) {
  ASSERT_NO_FATAL_FAILURE(StartDefaultProxy());
  // A well-formed hash (32 lowercase hex digits) that differs from the file's.
  const std::string wrong = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string name;
    json launch;
    std::string origin;
    int code;
    std::string message;  // whole message, or a prefix ending in '*'
    // The progress values expected in the reports. -1 marks a download that failed midway.
    std::vector<float> reports;
  } cases[] = {
      {"missing platform", Launch("/bin/app-linux", hash_, size_, "linux/arm64"), origin_.url, 2,
       "Can't find the zintaro at platform \"linux/amd64\"", {}},
      {"upper-case hash", Launch("/bin/app-linux", "ABCDEF0123456789ABCDEF0123456789", size_),
       origin_.url, 2, "Invalid Hash Value", {}},
      {"short hash", Launch("/bin/app-linux", hash_.substr(1), size_), origin_.url, 2,
       "Invalid Hash Value", {}},
      {"hash mismatch", Launch("/bin/app-linux", wrong, 0), origin_.url, 2,
       "Download executable file hash \"" + hash_ + "\" doesn't match the required hash \"" +
           wrong + "\"",
       {1.0f}},
      {"broken body", Launch("/broken/bin/app-linux", hash_, 0), origin_.url, 2, "*", {-1.0f}},
      {"not found", Launch("/no/such/file", hash_, 0), origin_.url, 2, "*", {}},
      {"no origin", Launch("/bin/app-linux", hash_, 0), "", 2, "*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = Register(c.launch, c.origin);
    EXPECT_EQ(r.code, c.code) << r.raw;
    if (c.message != "*") EXPECT_EQ(r.message, c.message);
    std::vector<float> got;
    for (const auto& m : r.msgs) got.push_back(m["progress"].get<float>());
    EXPECT_EQ(got, c.reports) << r.raw;
    // No case leaves a file in the cache under either hash.
    EXPECT_NE(access((kCache + hash_).c_str(), F_OK), 0) << "nothing cached";
    EXPECT_NE(access((kCache + wrong).c_str(), F_OK), 0) << "nothing cached";
  }
  // Only three cases reach the origin: hash mismatch, broken body and not found. The platform,
  // hash and missing-origin checks fail before any request is made.
  EXPECT_EQ(origin_.proc->Count("GET "), 3) << origin_.proc->Output();

  // Cached: once fetched, later registrations fetch nothing and only reset
  // the mode.
  CallResult first = Register(Launch("/bin/app-linux", hash_, 0), origin_.url);
  ASSERT_EQ(first.code, 0) << first.raw;
  ASSERT_EQ(first.msgs.size(), 1u);
  // A fresh download at size 0 sends a single report of 1.
  EXPECT_EQ(first.msgs[0]["progress"], 1.0);
  // Setting mode 0600 lets the next registration be seen restoring 0755.
  ASSERT_EQ(chmod((kCache + hash_).c_str(), 0600), 0);
  // The path and size differ, but the hash is already cached, so no fetch happens and no progress
  // is reported.
  CallResult again = Register(Launch("/elsewhere", hash_, size_), origin_.url);
  EXPECT_EQ(again.code, 0) << again.raw;
  EXPECT_TRUE(again.msgs.empty()) << again.raw;
  struct stat st;
  ASSERT_EQ(stat((kCache + hash_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  // Four requests in all: the three failed fetches plus the first successful one.
  EXPECT_EQ(origin_.proc->Count("GET "), 4);
}

TEST_F(ProxyE2E, StalledDownloadFailsAndFreesTheLock) {
  // With a stall limit of 2 s, the /stall path sends nothing and the download must give up after
  // about 2 s.
  ASSERT_NO_FATAL_FAILURE(StartDefaultProxy({"QORV_ZINTARO_DOWNLOAD_STALL_SECONDS=2"}));
  auto t0 = std::chrono::steady_clock::now();
  CallResult r = Register(Launch("/stall/bin/app-linux", hash_, 0), origin_.url);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(r.code, 0) << r.raw;
  ASSERT_EQ(r.msgs.size(), 1u) << r.raw;
  // One report of -1 marks the failed download.
  EXPECT_EQ(r.msgs[0]["progress"], -1.0);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);
  EXPECT_NE(access((kCache + hash_).c_str(), F_OK), 0);
  // As the test's name says, the failed download leaves nothing behind that blocks another
  // registration of the same hash.
  CallResult ok = Register(Launch("/bin/app-linux", hash_, 0), origin_.url);
  EXPECT_EQ(ok.code, 0) << ok.raw;
}

TEST_F(ProxyE2E, BackendThatNeverListensFailsAfterFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(StartDefaultProxy());
  // The script never opens a port. Its own MD5 is the hash it is registered and called by.
  WriteFile(web_ + "/bin/mute", "#!/bin/sh\nexec sleep 60\n", 0755);
  const std::string mute = Md5File(web_ + "/bin/mute");
  ASSERT_EQ(Register(Launch("/bin/mute", mute, 0), origin_.url).code, 0);
  testrig::User carol = MakeUser({"ZT_MARK=carol"});
  ASSERT_FALSE(HasFailure());
  auto t0 = std::chrono::steady_clock::now();
  CallResult r = WhoAmI(carol, Md(mute));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.code, 4) << r.raw;  // DEADLINE_EXCEEDED from the dial
  // The call takes about the 5 s dial limit before failing.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(proxy_.proc->WaitFor("ZProxy: Error on dispatch \"" + mute + "\" ", 1s))
      << proxy_.proc->Output();
  // A back end that never became reachable is never logged as running.
  EXPECT_EQ(proxy_.proc->Count("is running for user"), 0);
}

TEST_F(ProxyE2E, NonLoopbackOriginIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartDefaultProxy());
  testrig::User dave = MakeUser({"ZT_MARK=dave"});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Register(Launch("/bin/app-linux", hash_, 0), origin_.url).code, 0);
  // A baseline count, so that fetches caused by the refused calls would show up below.
  const int gets = origin_.proc->Count("GET ");

  // A hostname that merely begins with the loopback address is refused, and so is the literal
  // "null".
  for (const std::string bad : {"http://example.com", "http://127.0.0.1.example.com:80",
                                "null"}) {
    SCOPED_TRACE(bad);
    CallResult r = Call(dave.uid, dave.gid, "whoami", proxy_.url, bad, json::object(), Md(hash_));
    EXPECT_EQ(r.code, 7) << r.raw;  // the client's reading of HTTP 403
    // A new path and hash would need a fetch, so an unchanged GET count shows the registration was
    // refused before any download.
    CallResult reg = Register(Launch("/other/path", Md5File(ZINTARO_BIN), 0), bad);
    EXPECT_EQ(reg.code, 7) << reg.raw;
  }
  EXPECT_EQ(proxy_.proc->Count("Forward request"), 0) << proxy_.proc->Output();
  EXPECT_EQ(proxy_.proc->Count("Error on dispatch"), 0);
  EXPECT_EQ(origin_.proc->Count("GET "), gets);

  // Preflights: loopback origins are allowed with credentials on any path;
  // others are refused.
  auto preflight = [&](const std::string& origin) {
    process::Cmd cmd;
    cmd.path = "/usr/bin/curl";
    // -D - writes the response headers to standard output and -o discards the body. Lowercasing
    // the result makes the header checks case-blind.
    cmd.args = {"curl", "-s", "-D", "-", "-o", "/dev/null", "-X", "OPTIONS",
                "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: POST",
                "-H", "Access-Control-Request-Headers: x-zintaro-app-name,x-grpc-web",
                proxy_.url + "/any.Service/Any"};
    std::string out = process::RunCapture(cmd).stdout_text;
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string allowed = preflight("http://localhost:3000");
  // A 2xx status on an arbitrary path shows that preflights are not tied to known services.
  EXPECT_TRUE(absl::StartsWith(allowed, "http/1.1 2")) << allowed;
  EXPECT_NE(allowed.find("access-control-allow-origin: http://localhost:3000"), std::string::npos)
      << allowed;
  EXPECT_NE(allowed.find("access-control-allow-credentials: true"), std::string::npos) << allowed;
  std::string refused = preflight("http://example.com");
  EXPECT_TRUE(absl::StartsWith(refused, "http/1.1 403")) << refused;
  EXPECT_EQ(refused.find("access-control-allow-origin"), std::string::npos) << refused;

  // Loopback origins, and requests without any, reach the back end.
  for (const std::string good : {"http://localhost:3000", "https://[::1]:8443", ""}) {
    SCOPED_TRACE(good);
    CallResult r = Call(dave.uid, dave.gid, "whoami", proxy_.url, good, json::object(), Md(hash_));
    EXPECT_EQ(r.code, 0) << r.raw;
  }
}

// The front end writes the connection's real address over any the client
// sends, in the HTTP headers or inside a WebSocket stream; a forged value
// would name no connection and fail the peer lookup.
TEST_F(ProxyE2E, ForgedRemoteAddressIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(StartDefaultProxy());
  testrig::User frank = MakeUser({"ZT_MARK=frank"});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Register(Launch("/bin/app-linux", hash_, 0), origin_.url).code, 0);
  json md = Md(hash_);
  // The forged value names a connection that does not exist.
  md["X-Zintaro-Remoteaddr"] = "127.0.0.1:1";
  // Both transports are tried, since the forged value can arrive in the headers or inside a
  // WebSocket stream.
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "websocket" : "http");
    CallResult r = Call(frank.uid, frank.gid, "whoami", proxy_.url, "", json::object(), md, ws);
    ASSERT_EQ(r.code, 0) << r.raw << proxy_.proc->Output();
    EXPECT_EQ(r.msgs[0]["uid"], frank.uid);
  }
  // Both calls were served by one back end, because the user was identified from the real
  // connection.
  EXPECT_EQ(proxy_.proc->Count("is running for user"), 1);
}

TEST_F(ProxyE2E, ReportsToTheBootstrapDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartDefaultProxy());
  // The fake bootstrap prints the AttachProxy request it receives as JSON on one line.
  ASSERT_TRUE(boot_.proc->WaitFor("attach", 2s));
  std::string out = boot_.proc->Output();
  // Takes the text from the first '{' up to the end of that line and parses it.
  json attach = json::parse(out.substr(out.find('{'), out.find('\n', out.find('{')) - out.find('{')));
  EXPECT_EQ(attach["attach"]["addrs"], json::array({proxy_.url}));
  EXPECT_EQ(attach["attach"]["platform"], "linux/amd64");
  EXPECT_EQ(attach["attach"]["hash"], "feedface");
  // No debugger listens here.
  std::string log = proxy_.proc->Output();
  // The failed debugger dial is the first thing logged, and it is logged exactly once.
  EXPECT_TRUE(absl::StartsWith(log, "dial debugger client failed. ")) << log;
  EXPECT_EQ(log.find("dial debugger client failed. "), log.rfind("dial debugger client failed. "));
}

TEST_F(ProxyE2E, StartedOutsideTheDaemonEnds255) {
  auto failing = StartFakeBootstrap(/*fail=*/true);
  ASSERT_TRUE(failing.ok()) << failing.status();
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"QORV_ZINTARO_BOOTSTRAP_ADDR=0"}, "仅供zintaro.bootstrap调用。\n"},
      {{"QORV_ZINTARO_BOOTSTRAP_ADDR="}, "仅供zintaro.bootstrap调用。\n"},
      {{"QORV_ZINTARO_BOOTSTRAP_ADDR=" + failing->addr}, "no launch waiting for this hash\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0]);
    process::Cmd cmd;
    cmd.path = ZINTARO_BIN;
    cmd.args = {"zintaro-proxy"};  // chosen by name this time
    cmd.env = EnvWith(c.env);
    auto p = Spawned::Start(cmd);
    ASSERT_TRUE(p.ok());
    // Reading to end-of-file before Wait() ensures the whole output has been collected.
    ASSERT_TRUE((*p)->WaitEof(10s));
    absl::Status st = (*p)->child().Wait();
    EXPECT_EQ(st.message(), "exit status 255");
    std::string out = (*p)->Output();
    EXPECT_TRUE(absl::EndsWith(out, c.line)) << out;
    // None of these runs reached registration.
    EXPECT_EQ(out.find("Register ZProxy at"), std::string::npos);
  }
}

TEST_F(ProxyE2E, PlainFrontRefusesForgedRemoteAddress) {
  std::string out = rig->Scratch() + "/plain";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  process::Cmd cmd;
  cmd.path = "/usr/bin/unshare";
  // unshare --net gives the script a fresh network namespace, where the fixed port 8077 is free.
  // The script leaves its logs and results in `out`.
  cmd.args = {"unshare", "--net", std::string(PROXY_TEST_DIR) + "/plain_front.sh", ZINTARO_BIN, out};
  process::Output o = process::RunCapture(cmd);
  ASSERT_TRUE(o.status.ok()) << o.status;
  auto read = [&](const std::string& f) {
    std::ifstream in(out + "/" + f);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_NE(read("proxy.log").find("Register ZProxy at 127.0.0.1:8077\n"), std::string::npos)
      << read("proxy.log");
  // Parsing without exceptions: text that is not JSON yields a discarded value, not a throw.
  json forged = json::parse(read("forged.json"), nullptr, false);
  ASSERT_FALSE(forged.is_discarded()) << read("forged.json");
  EXPECT_EQ(forged["end"]["code"], 7) << forged;  // PERMISSION_DENIED, never directed
  json missing = json::parse(read("missing.json"), nullptr, false);
  ASSERT_FALSE(missing.is_discarded()) << read("missing.json");
  // Without the remote-address header the call fails with code 2, and the message lists the
  // received metadata.
  EXPECT_EQ(missing["end"]["code"], 2);
  EXPECT_TRUE(absl::StartsWith(missing["end"]["message"].get<std::string>(),
                               "invalid zintaro.proxy version. can't find x-zintaro-remoteaddr. MD:map["))
      << missing;
  // Neither call was forwarded to a back end.
  EXPECT_EQ(read("proxy.log").find("Forward request"), std::string::npos);
  // A second plain proxy cannot have the port: fatal, status 2.
  EXPECT_EQ(read("second.status"), "2\n") << read("second.log");
}

}  // namespace
}  // namespace proxytest
