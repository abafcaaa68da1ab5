// The bootstrap daemon as web pages, proxies and the launcher meet it: the
// real zintaro binary serving in a private mount and network namespace (see
// sandbox.h), gRPC-Web calls from the JavaScript client a page uses, plain
// gRPC from the C++ client, and a stand-in proxy program (test_proxy.cpp)
// signed with the test publisher key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "pb/bootstrap.grpc.pb.h"
#include "process/process.h"
#include "sandbox.h"

// Used to copy the test's whole environment into the daemon's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The daemon stores each downloaded program under this directory, named by its hash.
constexpr char kCache[] = "/var/cache/zintaro.bootstrap/proxies/";

// Signs data with the test publisher's private key over a SHA-1 digest and returns the signature
// as lower-case hex. The first EVP_DigestSign call only sizes the buffer; the second fills it and
// sets len to the real length. Each byte becomes two characters, high nibble first, so 0x3f gives
// "3f".
std::string SignHex(const std::string& data) {
  FILE* f = std::fopen(TEST_KEYS_DIR "/test-publisher.pem", "r");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kHex[static_cast<unsigned char>(sig[i]) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(sig[i]) & 15]);
  }
  return out;
}

// Raw HTTP/1.1 exchange on a fresh connection; returns the whole answer.
std::string HttpExchange(int port, const std::string& request) {
  // Returns an empty answer when nothing listens, which SetUp's polling relies on. It reads until
  // the peer closes, so every request asks for Connection: close.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return "";
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  close(s);
  return out;
}

std::string Body(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  // Everything after the blank line that ends the headers; an answer without one, such as an empty
  // string, gives an empty body.
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

// Serves files over HTTP on a loopback port and counts the requests.
class FileServer {
 public:
  // Binding with port 0 lets the kernel choose a free loopback port; getsockname then reads which
  // one.
  FileServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 16);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, after the socket and port_ are ready.
    thread_ = std::thread([this] { Loop(); });
  }
  ~FileServer() {
    // shutdown makes the accept blocked in Loop fail, so Loop returns and join can finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // Locked because Loop reads the map on its own thread; files may be added while the server runs.
  void Put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = std::move(body);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Atomic, so tests can read the count without taking the lock.
  int requests() const { return requests_; }

 private:
  void Loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      ssize_t n;
      // Reads only up to the end of the headers; request bodies are ignored.
      while (req.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0) {
        req.append(buf, n);
      }
      // Counted before the lookup, so 404 answers count too.
      ++requests_;
      // Takes the text from offset 4 to the next blank, which assumes a "GET " request line: "GET
      // /proxy HTTP/1.1" gives "/proxy".
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      std::string answer;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = files_.find(path);
        if (it == files_.end()) {
          answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
          answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                   "\r\nConnection: close\r\n\r\n" + it->second;
        }
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::atomic<int> requests_{0};
};

// Splits on newlines without producing an empty last element: "a\nb\n" gives {"a", "b"}, and an
// empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A missing cache directory sets ec and gives an empty list.
std::vector<std::string> CacheEntries() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kCache, ec)) out.push_back(e.path().filename());
  return out;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with nothing cached.
    fs::remove_all("/var/cache/zintaro.bootstrap");
    dir_ = zbtest::MakeTempDir("zbd");
    program_ = zbtest::ReadFile(TEST_PROXY_BIN);
    // The hash every launch request names; the daemon must find the served bytes matching it.
    hash_ = zbtest::Md5Hex(program_);
    files_.Put("/proxy", program_);

    process::Cmd cmd;
    cmd.path = ZINTARO_BIN;
    cmd.args = {"zintaro.bootstrap", "-install=false"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // The public half of the key SignHex signs with, so test signatures verify.
    env.push_back(std::string("QORV_ZINTARO_PUBLISHER_KEY=") + TEST_KEYS_DIR "/test-publisher.pub.pem");
    // Inherited by the daemon; a proxy must see the daemon's own value instead.
    env.push_back("QORV_ZINTARO_BOOTSTRAP_HASH=inherited-from-daemon");
    cmd.env = env;
    out_path_ = dir_ + "/daemon.out";
    // The daemon's output goes to a file, so Output and WaitOutput can read it while the daemon
    // runs.
    out_fd_ = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cmd.stdout_fd = out_fd_;
    auto child = process::Start(cmd);
    ASSERT_TRUE(child.ok()) << child.status();
    daemon_ = std::move(*child);
    // Polls the web port for up to 500 × 20 ms = 10 s; the body, once non-empty, is the address of
    // the plain gRPC server.
    for (int i = 0; i < 500 && raw_.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      std::string body = Body(HttpExchange(7890, "GET /__raw_grpc_addr__ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      if (!body.empty()) raw_ = body;
    }
    ASSERT_FALSE(raw_.empty()) << Output();
    stub_ = qorv::zintaro::bootstrap::NewStub(grpc::CreateChannel(raw_, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (daemon_) {
      // The daemon is reaped before the next SetUp starts another one on the same fixed port 7890.
      daemon_->Kill();
      daemon_->Wait();
    }
    if (out_fd_ >= 0) close(out_fd_);
    fs::remove_all(dir_);
  }

  std::string Output() const { return zbtest::ReadFile(out_path_); }

  // Waits until the daemon has written `text`.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
    // Rereads the whole output every 20 ms; callers include the newline so only complete lines
    // match.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Checks existence only: the file may still be empty when this returns.
  static bool WaitFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (access(path.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  json Program(const std::string& url, const std::string& hash, const std::string& sign) {
    return json{{"url", url}, {"hash", hash}, {"sign", sign}};
  }

  // One linux/amd64 program with the served hash and a valid signature of that hash text, plus the
  // arguments handed to the proxy.
  json Launch(const std::string& url, const std::vector<std::string>& args) {
    return json{{"programs", {{"linux/amd64", Program(url, hash_, SignHex(hash_))}}}, {"args", args}};
  }

  // Starts one gRPC-Web call with the page's client; Finish collects it.
  struct WebCall {
    std::unique_ptr<process::Child> child;
    std::string out;
  };
  // Runs the node client with the method and JSON arguments; its JSON result goes to a numbered
  // file per call, so overlapping calls do not share one. A failed start leaves child null, and
  // Finish then returns an empty object.
  WebCall StartWeb(const std::string& method, const json& request, const json& metadata = json::object()) {
    static int n = 0;
    WebCall call;
    call.out = dir_ + "/web" + std::to_string(++n) + ".json";
    process::Cmd cmd;
    cmd.path = "node";
    cmd.args = {"node", GRPCWEB_CLIENT, "http://127.0.0.1:7890", method, request.dump(), metadata.dump()};
    int fd = open(call.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cmd.stdout_fd = fd;
    auto child = process::Start(cmd);
    // The child has its own copy, so the parent's descriptor can go.
    close(fd);
    EXPECT_TRUE(child.ok()) << child.status();
    if (child.ok()) call.child = std::move(*child);
    return call;
  }
  json Finish(WebCall& call) {
    if (!call.child) return json::object();
    EXPECT_TRUE(call.child->Wait().ok());
    std::string text = zbtest::ReadFile(call.out);
    // Parsing without exceptions gives a discarded value for bad output, so the checks fail
    // instead of the test throwing.
    return json::parse(text, nullptr, false);
  }
  json Web(const std::string& method, const json& request, const json& metadata = json::object()) {
    WebCall call = StartWeb(method, request, metadata);
    return Finish(call);
  }

  FileServer files_;
  std::string dir_, out_path_, raw_, program_, hash_;
  int out_fd_ = -1;
  std::unique_ptr<process::Child> daemon_;
  std::unique_ptr<qorv::zintaro::bootstrap::Stub> stub_;
};

TEST_F(DaemonTest, PublishesRawAddressAndAnswersPing) {
  // The first log line names the web address.
  EXPECT_EQ(Lines(Output()).at(0), "Starting @zintaro/bootstrap web proxy at \"127.0.0.1:7890\"");
  EXPECT_TRUE(std::regex_match(raw_, std::regex(R"(127\.0\.0\.1:\d+)"))) << raw_;
  // The raw address is a separate port from the web one.
  EXPECT_NE(raw_, "127.0.0.1:7890");

  // Any method, any query: the same body, no newline.
  for (const std::string req :
       {"GET /__raw_grpc_addr__?x=1&y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "POST /__raw_grpc_addr__ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}) {
    // GET with a query and POST with an empty body both get the same address body.
    std::string answer = HttpExchange(7890, req);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(Body(answer), raw_);
  }
  // A trailing slash is another path: the gRPC-Web wrapper gets it.
  for (const std::string path : {"/__raw_grpc_addr__/", "/__raw_grpc_addr"}) {
    // Paths close to the raw endpoint go to the gRPC-Web side and never reveal the address.
    std::string answer = HttpExchange(7890, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(Body(answer).find(raw_), std::string::npos);
  }

  // Plain gRPC on the raw address, twice, identical.
  for (int i = 0; i < 2; ++i) {
    // Called twice to show the answer does not change.
    grpc::ClientContext ctx;
    qorv::zintaro::PongResponse pong;
    ASSERT_TRUE(stub_->Ping(&ctx, {}, &pong).ok());
    EXPECT_EQ(pong.platform(), "linux/amd64");
    EXPECT_EQ(pong.version(), "1");
  }
  // And gRPC-Web on 7890.
  json web = Web("Ping", json::object());
  // Status 0 is OK in the client's JSON.
  EXPECT_EQ(web["status"], 0) << web;
  ASSERT_TRUE(web["response"].is_object()) << web;
  EXPECT_EQ(web["response"]["platform"], "linux/amd64");
  EXPECT_EQ(web["response"]["version"], "1");
}

TEST_F(DaemonTest, CrossOriginPreflightAndCallFromAnyOrigin) {
  // A preflight for a real method and for an unknown path both succeed and echo the asking origin.
  for (const std::string path : {"/qorv.zintaro.bootstrap/LaunchProxy", "/not/a/method"}) {
    std::string answer = HttpExchange(
        7890, "OPTIONS " + path + " HTTP/1.1\r\nHost: 127.0.0.1:7890\r\nOrigin: https://pages.example.org\r\n"
              "Access-Control-Request-Method: POST\r\n"
              "Access-Control-Request-Headers: content-type,x-grpc-web,x-user-agent\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << path << "\n" << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: https://pages.example.org"), std::string::npos)
        << path << "\n" << answer;
  }
  // The origin given as metadata comes back as the allowed origin; "proxys" is the API's own
  // spelling.
  json web = Web("ListProxys", json::object(), {{"origin", "http://another.example:8080"}});
  EXPECT_EQ(web["status"], 0) << web;
  EXPECT_EQ(web["headers"]["access-control-allow-origin"], json::array({"http://another.example:8080"})) << web;
  ASSERT_TRUE(web["response"].is_object()) << web;
  EXPECT_TRUE(web["response"]["proxys"].empty()) << web;
}

TEST_F(DaemonTest, LaunchDownloadsStartsTracksAndForgets) {
  // The test proxy logs to the record file and ends once the stop file exists.
  const std::string record = dir_ + "/rec", stop = dir_ + "/stop";
  json first = Web("LaunchProxy", Launch(files_.Url("/proxy"), {"--record=" + record, "--stop=" + stop}));
  ASSERT_EQ(first["status"], 0) << first << Output();
  const json info = first["response"];
  EXPECT_EQ(info["hash"], hash_);
  EXPECT_EQ(info["platform"], "linux/amd64");
  ASSERT_EQ(info["addrs"].size(), 1u);
  EXPECT_TRUE(std::regex_match(info["addrs"][0].get<std::string>(), std::regex(R"(http://127\.0\.0\.1:\d+)")));
  // Exactly one download so far.
  EXPECT_EQ(files_.requests(), 1);

  // Cached under its hash, complete, 0755, nothing else beside it.
  const std::string cached = kCache + hash_;
  // Only the finished program, with no temporary file left beside it.
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{hash_});
  EXPECT_EQ(zbtest::ReadFile(cached), program_);
  struct stat st {};
  ASSERT_EQ(stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // What the proxy saw: its cache path as program name, the args, a null
  // stdin, the daemon's environment with the three entries last and in order.
  std::vector<std::string> starts = Lines(zbtest::ReadFile(record));
  ASSERT_EQ(starts.size(), 1u);
  // The text after a start line's first six characters is the proxy's process id, as the deadline
  // test also reads it; the per-process record file adds it as a suffix.
  std::vector<std::string> seen = Lines(zbtest::ReadFile(record + "." + starts[0].substr(6)));
  std::vector<std::string> argv, env;
  std::string in;
  for (const auto& l : seen) {
    if (l.rfind("argv ", 0) == 0) argv.push_back(l.substr(5));
    if (l.rfind("env ", 0) == 0) env.push_back(l.substr(4));
    if (l.rfind("stdin ", 0) == 0) in = l.substr(6);
  }
  EXPECT_EQ(argv, (std::vector<std::string>{cached, "--record=" + record, "--stop=" + stop}));
  EXPECT_EQ(in, "/dev/null");
  ASSERT_GE(env.size(), 3u);
  // The three entries come last and in this order; the hash is the daemon's own value, not the
  // inherited one.
  EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()),
            (std::vector<std::string>{"QORV_ZINTARO_BOOTSTRAP_ADDR=" + raw_,
                                      "QORV_ZINTARO_BOOTSTRAP_HASH=" + hash_,
                                      "QORV_ZINTARO_CMD=zintaro-proxy"}));
  // The inherited hash entry is replaced, not kept beside the new one.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("QORV_ZINTARO_BOOTSTRAP_HASH=", 0) == 0; }),
            1);
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::string("QORV_ZINTARO_PUBLISHER_KEY=") + TEST_KEYS_DIR "/test-publisher.pub.pem"),
            env.end());

  // A second launch of the attached hash returns the same record, starts nothing.
  json second = Web("LaunchProxy", Launch(files_.Url("/proxy"), {"--mode=exit1", "--record=" + record}));
  // --mode=exit1 would fail the launch if a process had started; a successful, identical answer
  // shows the running proxy was reused.
  ASSERT_EQ(second["status"], 0) << second;
  EXPECT_EQ(second["response"], info) << second;
  EXPECT_EQ(Lines(zbtest::ReadFile(record)).size(), 1u);
  EXPECT_EQ(files_.requests(), 1);

  json listed = Web("ListProxys", json::object());
  ASSERT_EQ(listed["status"], 0) << listed;
  EXPECT_EQ(listed["response"]["proxys"], json::array({info}));

  // The proxy ends: the daemon says so and forgets it.
  zbtest::WriteFile(stop, "");
  // Creating the stop file ends the proxy, and the daemon logs the end of the run.
  ASSERT_TRUE(WaitOutput("END RUN of ZPROXY " + hash_ + "\n")) << Output();
  // No "runZProxy" line, because the proxy ended without a reported failure.
  EXPECT_EQ(Output().find("runZProxy"), std::string::npos) << Output();
  grpc::ClientContext ctx;
  qorv::zintaro::ListProxysResponse none;
  ASSERT_TRUE(stub_->ListProxys(&ctx, {}, &none).ok());
  EXPECT_EQ(none.proxys_size(), 0);

  // Cached now: an unreachable URL does not matter, and it starts again.
  json again = Web("LaunchProxy", Launch("http://127.0.0.1:1/gone", {"--record=" + record}));
  ASSERT_EQ(again["status"], 0) << again << Output();
  EXPECT_EQ(again["response"]["hash"], hash_);
  EXPECT_NE(again["response"]["addrs"], info["addrs"]);
  EXPECT_EQ(Lines(zbtest::ReadFile(record)).size(), 2u);
  EXPECT_EQ(files_.requests(), 1);
}

TEST_F(DaemonTest, RefusedLaunchesFetchNothing) {
  const std::string sign = SignHex(hash_);
  struct Case {
    const char* name;
    json programs;
    std::string message;
  } cases[] = {
      {"bad signature", {{"linux/amd64", Program(files_.Url("/proxy"), hash_, SignHex("other"))}},
       "Verifying ZProxy of \"" + hash_ + "\" is failed with sign value:\"" + SignHex("other") + "\"."},
      {"not hexadecimal", {{"linux/amd64", Program(files_.Url("/proxy"), hash_, "zz")}},
       "Verifying ZProxy of \"" + hash_ + "\" is failed with sign value:\"zz\"."},
      {"no linux/amd64", {{"linux/arm64", Program(files_.Url("/proxy"), hash_, sign)},
                          {"Linux/amd64", Program(files_.Url("/proxy"), hash_, sign)}},
       "Can't find the ZProxy at platform \"linux/amd64\""},
  };
  // Each refusal gives status 2 and an exact message: a signature of other text, one that is not
  // hex, and no key that matches "linux/amd64" exactly, since the case differs in the second
  // entry.
  for (const Case& c : cases) {
    json r = Web("LaunchProxy", json{{"programs", c.programs}});
    EXPECT_EQ(r["status"], 2) << c.name << r;
    EXPECT_EQ(r["message"], c.message) << c.name;
  }
  // All refusals happen before any fetch: no request and nothing cached.
  EXPECT_EQ(files_.requests(), 0);
  EXPECT_TRUE(CacheEntries().empty());
}

TEST_F(DaemonTest, DownloadMustMatchItsHashExactly) {
  // Other bytes than the hash names.
  const std::string other = program_ + "tampered";
  // The message names the hash of the bytes actually served.
  files_.Put("/tampered", other);
  json r = Web("LaunchProxy", Launch(files_.Url("/tampered"), {}));
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["message"], "Download Program hash \"" + zbtest::Md5Hex(other) +
                              "\" doesn't match the required hash \"" + hash_ + "\"");
  EXPECT_TRUE(CacheEntries().empty());

  // An upper-case hash never matches the computed lower-case digest.
  std::string upper = hash_;
  // Tried twice to show no cache entry appears in between; each try downloads, so with the
  // tampered one the server counts 1 + 2 = 3.
  for (char& ch : upper) ch = std::toupper(static_cast<unsigned char>(ch));
  for (int i = 0; i < 2; ++i) {
    json u = Web("LaunchProxy",
                 json{{"programs", {{"linux/amd64", Program(files_.Url("/proxy"), upper, SignHex(upper))}}}});
    EXPECT_EQ(u["status"], 2);
    EXPECT_EQ(u["message"], "Download Program hash \"" + hash_ + "\" doesn't match the required hash \"" +
                                upper + "\"");
    EXPECT_TRUE(CacheEntries().empty());
  }
  EXPECT_EQ(files_.requests(), 3);

  // A missing program: the fetch error itself.
  json gone = Web("LaunchProxy", Launch(files_.Url("/missing"), {}));
  // A 404 answer comes back as the fetch error text.
  EXPECT_EQ(gone["message"], "OpenURL \"" + files_.Url("/missing") + "\" failed \"404 Not Found\"");
  EXPECT_TRUE(CacheEntries().empty());
}

TEST_F(DaemonTest, ProxyThatExitsFailsTheLaunchAtOnce) {
  // The proxy exits with status 1 at once; the launch fails well within 10 s though its message
  // says timeout, and the log shows the failure just before the end of the run.
  auto start = std::chrono::steady_clock::now();
  json r = Web("LaunchProxy", Launch(files_.Url("/proxy"), {"--mode=exit1"}));
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["message"], "Launch Proxy timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(Output().find("runZProxy " + hash_ + " Failed exit status 1\nEND RUN of ZPROXY " + hash_ + "\n"),
            std::string::npos)
      << Output();
}

TEST_F(DaemonTest, CallerDeadlineEndsTheWaitAndLeavesTheProcess) {
  const std::string record = dir_ + "/rec";
  const std::string late_a = dir_ + "/attach-a", late_b = dir_ + "/attach-b";
  const std::string result_b = dir_ + "/result-b";

  // First launch: the proxy attaches only when told; the caller gives 2 s.
  qorv::zintaro::LaunchInfo info;
  // Built by hand to call over plain gRPC with a deadline of its own.
  auto& prog = (*info.mutable_programs())["linux/amd64"];
  prog.set_url(files_.Url("/proxy"));
  prog.set_hash(hash_);
  prog.set_sign(SignHex(hash_));
  info.add_args("--record=" + record);
  info.add_args("--attach-when=" + late_a);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  qorv::zintaro::RuntimeInfo out;
  auto start = std::chrono::steady_clock::now();
  grpc::Status st = stub_->LaunchProxy(&ctx, info, &out);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.ok());
  // The call lasts about the full 2 s deadline, with 100 ms of slack for timing, and ends well
  // before 4 s.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  std::vector<std::string> starts = Lines(zbtest::ReadFile(record));
  ASSERT_EQ(starts.size(), 1u);
  // kill with signal 0 only checks that the process exists.
  const pid_t pid_a = std::stoi(starts[0].substr(6));
  EXPECT_EQ(kill(pid_a, 0), 0) << "the first proxy keeps running";

  // Second launch: a new process starts, but the first one attaches first and
  // its record is what the launch returns; the new one finds nobody waiting.
  WebCall call = StartWeb("LaunchProxy", Launch(files_.Url("/proxy"),
                                                {"--record=" + record, "--attach-when=" + late_b,
                                                 "--result=" + result_b}));
  // Waits up to 500 × 10 ms = 5 s for the second proxy's start line, then releases the first
  // proxy.
  for (int i = 0; i < 500 && Lines(zbtest::ReadFile(record)).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Lines(zbtest::ReadFile(record)).size(), 2u);
  zbtest::WriteFile(late_a, "");
  json r = Finish(call);
  ASSERT_EQ(r["status"], 0) << r << Output();
  // The record is the first process's: listed under the hash.
  {
    grpc::ClientContext lctx;
    qorv::zintaro::ListProxysResponse listed;
    ASSERT_TRUE(stub_->ListProxys(&lctx, {}, &listed).ok());
    ASSERT_EQ(listed.proxys_size(), 1);
    // The address listed is the one the web launch returned, so the first process's record won.
    EXPECT_EQ(listed.proxys(0).addrs(0), r["response"]["addrs"][0].get<std::string>());
  }
  // Released now, the second proxy finds no launch waiting, writes the refusal to its result file
  // and exits with status 4.
  zbtest::WriteFile(late_b, "");
  ASSERT_TRUE(WaitFile(result_b));
  EXPECT_EQ(zbtest::ReadFile(result_b), "There hasn't this ZProxy waiting\n");

  // The second process gives up; its watcher drops whatever record the hash
  // has, though the first process still runs.
  ASSERT_TRUE(WaitOutput("runZProxy " + hash_ + " Failed exit status 4\nEND RUN of ZPROXY " + hash_ + "\n"))
      << Output();
  grpc::ClientContext lctx;
  qorv::zintaro::ListProxysResponse listed;
  ASSERT_TRUE(stub_->ListProxys(&lctx, {}, &listed).ok());
  // The list is empty although the first process still runs, because the second one's watcher
  // dropped the record stored under the hash.
  EXPECT_EQ(listed.proxys_size(), 0);
  EXPECT_EQ(kill(pid_a, 0), 0);
}

TEST_F(DaemonTest, AttachWithoutWaitingLaunchFails) {
  struct Case {
    std::string hash;
  } cases[] = {{hash_}, {"0123456789abcdef0123456789abcdef"}, {""}};
  for (const Case& c : cases) {
    qorv::zintaro::RuntimeInfo info;
    info.add_addrs("http://127.0.0.1:1234");
    info.set_platform("linux/amd64");
    info.set_hash(c.hash);
    grpc::ClientContext ctx;
    qorv::zintaro::RuntimeInfo out;
    grpc::Status st = stub_->AttachProxy(&ctx, info, &out);
    // The refusal comes back as UNKNOWN with the daemon's message.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.hash;
    EXPECT_EQ(st.error_message(), "There hasn't this ZProxy waiting");
  }
  // A proxy that attaches under another hash does not end the launch.
  const std::string result = dir_ + "/result";
  qorv::zintaro::LaunchInfo info;
  auto& prog = (*info.mutable_programs())["linux/amd64"];
  prog.set_url(files_.Url("/proxy"));
  prog.set_hash(hash_);
  prog.set_sign(SignHex(hash_));
  // The proxy attaches under another hash, so the launch waits until its 2 s deadline while the
  // proxy records the refusal.
  info.add_args("--attach-hash=ffffffffffffffffffffffffffffffff");
  info.add_args("--result=" + result);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  qorv::zintaro::RuntimeInfo out;
  EXPECT_FALSE(stub_->LaunchProxy(&ctx, info, &out).ok());
  ASSERT_TRUE(WaitFile(result));
  EXPECT_EQ(zbtest::ReadFile(result), "There hasn't this ZProxy waiting\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Entered before GoogleTest starts, so every test runs inside the sandbox.
  zbtest::EnterSandbox();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
