// Per-user services through the real proxy binary, on both of its fronts:
// the gRPC-Web front (zintaro-proxy, called with @improbable-eng/grpc-web)
// and the plain front on 127.0.0.1:8077 (zintaro-proxy-service, called with
// @grpc/grpc-js). Callers are real users with session buses whose systemd
// manager is a stand-in (no systemd as PID 1 here); the service is the real
// zintaro-test-backend, started by the proxy from the app cache or by the
// test itself for address files it writes. Every case has private mounts
// (tmpfs over /run/user, /var/cache/zintaro, /usr/share/zintaro, ...) and a
// network namespace of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "tests/proxy/harness.h"
#include "tests/support/rig.h"

namespace zservicetest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using proxytest::Spawned;

// Selects which of the proxy's two fronts a case talks to; each TEST_P runs once for each value.
enum class Front { kWeb, kPlain };

// gtest finds this through argument-dependent lookup and uses it to print the parameter in its
// output.
void PrintTo(Front f, std::ostream* os) { *os << (f == Front::kWeb ? "gRPC-Web front" : "plain front"); }

// A missing file reads as an empty string, so the address-file checks fail with a readable
// difference.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every path under `dir` with its owner, for before/after comparisons.
std::vector<std::string> Tree(const std::string& dir) {
  // Each entry is "path uid size" and the list is sorted, so a before/after comparison also
  // catches a changed owner or length. Errors go to ec and end the walk instead of throwing, and a
  // missing dir gives an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    lstat(it->path().c_str(), &st);
    out.push_back(absl::StrCat(it->path().string(), " ", st.st_uid, " ", st.st_size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Holds the outcome of one WhoAmI call, parsed from the client's JSON lines. code stays -1 when no
// "end" line arrived, and raw keeps the whole output for failure messages.
struct Reply {
  int code = -1;
  std::string message;
  json who;  // the WhoAmI reply, when the call succeeded
  std::string raw;
};

class ZServiceE2E : public testrig::RigTest, public ::testing::WithParamInterface<Front> {
 protected:
  void SetUp() override {
    RigTest::SetUp();
    // When the rig's own setup fails fatally, there is nothing to build on.
    if (HasFatalFailure()) return;
    // Loopback must be up, because the proxy, the back ends and the clients all meet on 127.0.0.1.
    ASSERT_EQ(system("ip link set lo up"), 0);
    // Both mkdir calls must return 0, so every case starts without these directories.
    ASSERT_EQ(mkdir("/var/cache/zintaro/ZApps", 0755), 0);
    ASSERT_EQ(mkdir("/usr/share/zintaro/service", 0755), 0);
    // Creates two cache entries of the same program: the empty tail keeps the binary's bytes,
    // while the comment line changes them and with them the hash.
    h1_ = Cache("");
    h2_ = Cache("\n#another build\n");  // a second version: the same program, other bytes
    ASSERT_NE(h1_, h2_);
    // MakeUser reports problems through EXPECT, so HasFailure is checked here before the proxy
    // starts.
    alice_ = MakeUser({"ZT_MARK=alice", "PATH=/usr/bin:/bin"});
    ASSERT_FALSE(HasFailure());
    StartProxy();
  }

  // The test back end in the app cache, with `tail` appended; its hash.
  std::string Cache(const std::string& tail) {
    // The copy is built in scratch space and stored under its MD5, which is the name a call's
    // x-zintaro-app-hash finds it by. The scratch file is removed afterwards.
    const std::string tmp = rig->Scratch() + "/build";
    proxytest::CopyFile(ZINTARO_TEST_BACKEND, tmp);
    std::ofstream(tmp, std::ios::app | std::ios::binary) << tail;
    const std::string hash = proxytest::Md5File(tmp);
    proxytest::CopyFile(tmp, "/var/cache/zintaro/ZApps/" + hash);
    unlink(tmp.c_str());
    return hash;
  }

  testrig::User MakeUser(const std::vector<std::string>& env) {
    auto u = rig->AddUser();
    EXPECT_TRUE(u.ok()) << u.status();
    if (!u.ok()) return {};
    auto bus = rig->StartSessionBus(*u);
    EXPECT_TRUE(bus.ok()) << bus.status();
    auto mgr = rig->StartSystemdManager(*u, env);
    EXPECT_TRUE(mgr.ok()) << mgr;
    return *u;
  }

  void StartProxy() {
    std::vector<std::string> env;
    // The gRPC-Web front needs a bootstrap to attach to, so a fake one is started and its address
    // is passed on. The plain front is selected through QORV_ZINTARO_CMD instead.
    if (GetParam() == Front::kWeb) {
      auto boot = proxytest::StartFakeBootstrap();
      ASSERT_TRUE(boot.ok()) << boot.status();
      boot_ = std::move(*boot);
      env = {"QORV_ZINTARO_BOOTSTRAP_ADDR=" + boot_.addr, "QORV_ZINTARO_BOOTSTRAP_HASH=feedface"};
    } else {
      env = {"QORV_ZINTARO_CMD=zintaro-proxy-service"};
    }
    auto proxy = proxytest::StartProxy(env);
    ASSERT_TRUE(proxy.ok()) << proxy.status();
    proxy_ = std::move(*proxy);
    // The plain front has a fixed address, and Call depends on it.
    if (GetParam() == Front::kPlain) ASSERT_EQ(proxy_.url, "http://127.0.0.1:8077");
  }

  // Builds request metadata that names a service app. Without a hash, the proxy can only use an
  // address file that already exists.
  static json Md(const std::string& name, const std::optional<std::string>& hash) {
    json md = {{"x-zintaro-app-type", "service"},
               {"x-zintaro-app-name", name},
               {"x-zintaro-app-domain", "example.test"}};
    if (hash) md["x-zintaro-app-hash"] = *hash;
    return md;
  }

  // WhoAmI for service `name` as user `u`, through the front under test.
  Reply Call(const testrig::User& u, const std::string& name,
             const std::optional<std::string>& hash) {
    // Runs a node client as u with a minimal environment and reads each JSON line of its output:
    // "msg" carries the WhoAmI reply and "end" carries the status code and message. Lines that are
    // not JSON are skipped.
    Reply r;
    process::Cmd cmd;
    cmd.path = "/usr/bin/node";
    if (GetParam() == Front::kWeb) {
      cmd.args = {"node", std::string(PROXY_TEST_DIR) + "/client.js", "whoami", proxy_.url,
                  "http://127.0.0.1:1", "{}", Md(name, hash).dump()};
    } else {
      cmd.args = {"node", std::string(ZSERVICE_TEST_DIR) + "/plain_call.js", "127.0.0.1:8077",
                  Md(name, hash).dump()};
    }
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp"};
    cmd.cred = process::Credential{u.uid, u.gid};
    cmd.dir = "/";
    process::Output out = process::RunCapture(cmd);
    // A failed client process adds its status in brackets, so raw explains why an end line is
    // missing.
    r.raw = out.stdout_text + (out.status.ok() ? "" : " [" + std::string(out.status.message()) + "]");
    for (const auto& line : absl::StrSplit(out.stdout_text, '\n', absl::SkipEmpty())) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (j.contains("msg")) r.who = j["msg"];
      if (j.contains("end")) {
        const json& e = j["end"];
        r.code = e["code"].is_number() ? e["code"].get<int>() : -1;
        r.message = e["message"].is_string() ? e["message"].get<std::string>() : "";
      }
    }
    return r;
  }

  // Gives the per-user address file for a service, inside the user's runtime directory.
  std::string UserFile(const testrig::User& u, const std::string& name = "chat") {
    return absl::StrCat("/run/user/", u.uid, "/zintaro/service/", name);
  }

  // Writes an address file as the user would: directories and file theirs.
  void WriteUserFile(const testrig::User& u, const std::string& text) {
    // The directories may already exist, so mkdir's result is ignored, but each one must end up
    // owned by the user.
    const std::string dir = absl::StrCat("/run/user/", u.uid, "/zintaro");
    for (const std::string& d : {dir, dir + "/service"}) {
      mkdir(d.c_str(), 0755);
      ASSERT_EQ(chown(d.c_str(), u.uid, u.gid), 0);
    }
    proxytest::WriteFile(UserFile(u), text);
    ASSERT_EQ(chown(UserFile(u).c_str(), u.uid, u.gid), 0);
  }

  // A test back end the test starts itself (as root); its address.
  std::string StartOwnService(std::unique_ptr<Spawned>* keep) {
    // Port 0 lets the back end pick a free port, which is read back from its "listening on" line.
    // An empty result means it did not start or did not report.
    process::Cmd cmd;
    cmd.path = ZINTARO_TEST_BACKEND;
    cmd.args = {"zintaro-test-backend", "--port=0"};
    auto s = Spawned::Start(cmd);
    EXPECT_TRUE(s.ok()) << s.status();
    if (!s.ok()) return "";
    *keep = std::move(*s);
    const std::string prefix = "listening on ";
    // The first output line is expected to carry the address.
    EXPECT_TRUE((*keep)->WaitFor("\n", 10s));
    std::string out = (*keep)->Output();
    size_t i = out.find(prefix);
    if (i == std::string::npos) return "";
    i += prefix.size();
    return out.substr(i, out.find('\n', i) - i);
  }

  // An address on which nothing listens.
  static std::string DeadAddress() {
    auto port = 0;
    {
      // Binding to port 0 yields a free loopback port. The socket is closed without ever
      // listening, so nothing accepts connections there.
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      close(fd);
    }
    return absl::StrCat("127.0.0.1:", port);
  }

  // Returns the proxy's output so far, which is appended to failure messages.
  std::string Log() { return proxy_.proc->Output(); }

  std::string h1_, h2_;
  testrig::User alice_;
  proxytest::FakeBootstrap boot_;
  proxytest::Proxy proxy_;
};

// Returns the value of name from the reply's environ list, or an empty string when it is absent.
// The "=" in the prefix keeps ZT_MARK from matching a longer name such as ZT_MARKX.
std::string EnvValue(const json& who, const std::string& name) {
  for (const auto& e : who["environ"]) {
    std::string s = e.get<std::string>();
    if (absl::StartsWith(s, name + "=")) return s.substr(name.size() + 1);
  }
  return "";
}

TEST_P(ZServiceE2E, StartedFromItsHashAsTheCallerAndReused) {
  // The first call with a hash starts the cached back end as alice, inside her session
  // environment.
  Reply a1 = Call(alice_, "chat", h1_);
  ASSERT_EQ(a1.code, 0) << a1.raw << Log();
  EXPECT_EQ(a1.who["uid"], alice_.uid);
  EXPECT_EQ(a1.who["gid"], alice_.uid) << "group id is the user id";
  EXPECT_EQ(a1.who["zapp_name"], "chat");
  EXPECT_EQ(EnvValue(a1.who, "ZT_MARK"), "alice") << "the caller's session environment";
  // The back end reports its port through QORV_ZAPP_PORT, and the address file must hold that same
  // address.
  const std::string port = EnvValue(a1.who, "QORV_ZAPP_PORT");
  const std::string address = "127.0.0.1:" + port;
  ASSERT_TRUE(a1.who.contains("pid")) << a1.raw;
  const int pid = a1.who["pid"];

  // The address file: the address without a newline, the caller's.
  EXPECT_EQ(ReadFile(UserFile(alice_)), address);
  // The file belongs to alice, group included, because her gid equals her uid here.
  struct stat st;
  ASSERT_EQ(stat(UserFile(alice_).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice_.uid);
  EXPECT_EQ(st.st_gid, alice_.uid);
  EXPECT_TRUE(proxy_.proc->WaitFor("Register new zservice chat on " + address + "\n", 1s)) << Log();
  // The service writes to the proxy's own standard output.
  EXPECT_TRUE(proxy_.proc->WaitFor("zintaro-test-backend listening on " + address, 1s)) << Log();

  // Within the entry's life: the same connection, no new dial or process.
  Reply a2 = Call(alice_, "chat", h1_);
  ASSERT_EQ(a2.code, 0) << a2.raw;
  EXPECT_EQ(a2.who["pid"], pid);
  // Without the hash, the registered entry is still found.
  Reply a3 = Call(alice_, "chat", std::nullopt);
  ASSERT_EQ(a3.code, 0) << a3.raw;
  EXPECT_EQ(a3.who["pid"], pid);
  // Three calls produce only one registration.
  EXPECT_EQ(proxy_.proc->Count("Register new zservice"), 1) << Log();
  // Service calls are not counted.
  EXPECT_FALSE(absl::StrContains(Log(), "BEGIN Forward request")) << Log();

  // Another user, the same name: an entry, a process and a file of his own.
  testrig::User bob = MakeUser({"ZT_MARK=bob"});
  ASSERT_FALSE(HasFailure());
  // Bob gets a process and an address file of his own, and alice's entry is still reused
  // afterwards.
  Reply b1 = Call(bob, "chat", h1_);
  ASSERT_EQ(b1.code, 0) << b1.raw << Log();
  EXPECT_EQ(b1.who["uid"], bob.uid);
  EXPECT_NE(b1.who["pid"], pid);
  EXPECT_EQ(EnvValue(b1.who, "ZT_MARK"), "bob");
  const std::string bob_address = "127.0.0.1:" + EnvValue(b1.who, "QORV_ZAPP_PORT");
  EXPECT_EQ(ReadFile(UserFile(bob)), bob_address);
  EXPECT_EQ(proxy_.proc->Count("Register new zservice chat on "), 2);
  EXPECT_EQ(ReadFile(UserFile(alice_)), address) << "alice's file untouched";
  Reply a4 = Call(alice_, "chat", std::nullopt);
  ASSERT_EQ(a4.code, 0) << a4.raw;
  EXPECT_EQ(a4.who["pid"], pid);
}

TEST_P(ZServiceE2E, NoFileNoHashFails) {
  // With neither an address file nor a hash, the call fails with status 2 (UNKNOWN in gRPC's
  // numbering) and no file is created.
  Reply r = Call(alice_, "chat", std::nullopt);
  EXPECT_EQ(r.code, 2) << r.raw;
  EXPECT_EQ(r.message, absl::StrCat("Can't find ZService address file about for uid: ",
                                    alice_.uid, ", id: chat.\n"))
      << r.raw;
  EXPECT_FALSE(Exists(UserFile(alice_)));
}

TEST_P(ZServiceE2E, SystemWideFileWithoutHash) {
  std::unique_ptr<Spawned> own;
  // The service runs as root, so uid 0 in the reply shows that the system-wide file's address was
  // used and no process was started as alice.
  const std::string addr = StartOwnService(&own);
  ASSERT_FALSE(addr.empty());
  proxytest::WriteFile("/usr/share/zintaro/service/chat", addr + "\n");
  Reply r = Call(alice_, "chat", std::nullopt);
  ASSERT_EQ(r.code, 0) << r.raw << Log();
  EXPECT_EQ(r.who["pid"], own->child().pid()) << "the system-wide address was used";
  EXPECT_EQ(r.who["uid"], 0);
  EXPECT_TRUE(proxy_.proc->WaitFor("Register new zservice chat on " + addr + "\n", 1s)) << Log();
  EXPECT_FALSE(Exists(UserFile(alice_)));
  EXPECT_TRUE(Exists("/usr/share/zintaro/service/chat"));
}

TEST_P(ZServiceE2E, PerUserFileEndingInANewline) {
  std::unique_ptr<Spawned> own;
  const std::string addr = StartOwnService(&own);
  ASSERT_FALSE(addr.empty());
  // A trailing newline in a per-user file is accepted, and the file is left exactly as written.
  WriteUserFile(alice_, addr + "\n");
  Reply r = Call(alice_, "chat", h1_);
  ASSERT_EQ(r.code, 0) << r.raw << Log();
  EXPECT_EQ(r.who["pid"], own->child().pid()) << "the address file's service, nothing started";
  EXPECT_EQ(ReadFile(UserFile(alice_)), addr + "\n");
}

TEST_P(ZServiceE2E, DeadPerUserFileIsDeleted) {
  std::unique_ptr<Spawned> own;
  const std::string live = StartOwnService(&own);
  ASSERT_FALSE(live.empty());
  // A live system-wide service exists, so the failure below shows that a dead per-user file does
  // not fall back to the system-wide one.
  proxytest::WriteFile("/usr/share/zintaro/service/chat", live);
  const std::string dead = DeadAddress();

  // Without a hash the call fails; the system-wide file is not tried.
  WriteUserFile(alice_, dead);
  // The failed dial removes the dead file, and nothing is registered.
  Reply r = Call(alice_, "chat", std::nullopt);
  EXPECT_EQ(r.code, 2) << r.raw;
  EXPECT_EQ(r.message, "address: " + dead + " dial failed\n") << r.raw;
  EXPECT_FALSE(Exists(UserFile(alice_)));
  EXPECT_TRUE(Exists("/usr/share/zintaro/service/chat"));
  EXPECT_EQ(proxy_.proc->Count("Register new zservice"), 0) << Log();

  // With a hash a new process starts and takes the file.
  WriteUserFile(alice_, dead);
  // With a hash, the same dead file gives way to a new process started as alice.
  Reply s = Call(alice_, "chat", h1_);
  ASSERT_EQ(s.code, 0) << s.raw << Log();
  EXPECT_EQ(s.who["uid"], alice_.uid);
  EXPECT_NE(s.who["pid"], own->child().pid());
  // The new process's address replaces the dead one in the file.
  EXPECT_EQ(ReadFile(UserFile(alice_)), "127.0.0.1:" + EnvValue(s.who, "QORV_ZAPP_PORT"));
}

TEST_P(ZServiceE2E, ChangedHashClosesTheOldService) {
  Reply v1 = Call(alice_, "chat", h1_);
  ASSERT_EQ(v1.code, 0) << v1.raw << Log();
  const int pid1 = v1.who["pid"];

  // A different hash for a registered name fails this call and closes the old service; the next
  // call then starts the new version.
  Reply change = Call(alice_, "chat", h2_);
  EXPECT_EQ(change.code, 2) << change.raw;
  EXPECT_TRUE(absl::StartsWith(change.message, "ZService already closed! id: chat, address: 127.0.0.1:"))
      << change.raw;
  EXPECT_TRUE(proxy_.proc->WaitFor("close the zservice app, id: chat\n", 1s)) << Log();
  // The old pid must end within five seconds.
  EXPECT_TRUE(proxytest::WaitEnded(pid1, 5s)) << "the old version was killed";

  Reply v2 = Call(alice_, "chat", h2_);
  ASSERT_EQ(v2.code, 0) << v2.raw << Log();
  const int pid2 = v2.who["pid"];
  EXPECT_NE(pid2, pid1);
  EXPECT_EQ(v2.who["uid"], alice_.uid);
  // The new process runs the cache file named by h2_, as read from /proc/<pid>/exe.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(absl::StrCat("/proc/", pid2, "/exe"), ec).string(),
            "/var/cache/zintaro/ZApps/" + h2_);
}

TEST_P(ZServiceE2E, InvalidNamesTouchNothing) {
  const std::string dead = DeadAddress();
  // These are the files that the invalid names would reach if they were joined to a service
  // directory, placed both inside and outside it.
  WriteUserFile(alice_, dead);  // .../service/chat, kept as a witness
  const std::string zdir = absl::StrCat("/run/user/", alice_.uid, "/zintaro");
  proxytest::WriteFile(zdir + "/x", dead);
  ASSERT_EQ(mkdir((zdir + "/service/a").c_str(), 0755), 0);
  proxytest::WriteFile(zdir + "/service/a/b", dead);
  proxytest::WriteFile("/usr/share/zintaro/x", dead);
  // Snapshots of path, owner and size taken before the calls; any write, removal or chown would
  // change them.
  const auto run_before = Tree(absl::StrCat("/run/user/", alice_.uid));
  const auto share_before = Tree("/usr/share/zintaro");

  // Four names, each tried with and without a hash, make eight calls, and all must be rejected
  // with the same message.
  for (const std::string name : {"../x", "a/b", ".", ".."}) {
    for (const auto& hash : {std::optional<std::string>(), std::optional<std::string>(h1_)}) {
      Reply r = Call(alice_, name, hash);
      EXPECT_NE(r.code, 0) << name << r.raw;
      EXPECT_EQ(r.message, "invalid service name \"" + name + "\"") << r.raw;
    }
  }
  EXPECT_EQ(Tree(absl::StrCat("/run/user/", alice_.uid)), run_before);
  EXPECT_EQ(Tree("/usr/share/zintaro"), share_before);
  // Confirms that nothing was registered or started.
  EXPECT_FALSE(absl::StrContains(Log(), "Register new zservice")) << Log();
  EXPECT_FALSE(absl::StrContains(Log(), "zintaro-test-backend listening")) << "nothing started";
}

// Test names end in GrpcWeb or Plain instead of an index.
INSTANTIATE_TEST_SUITE_P(Fronts, ZServiceE2E, ::testing::Values(Front::kWeb, Front::kPlain),
                         [](const auto& info) {
                           return info.param == Front::kWeb ? "GrpcWeb" : "Plain";
                         });

}  // namespace
}  // namespace zservicetest
