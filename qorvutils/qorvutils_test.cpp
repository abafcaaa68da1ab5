/*
 * Tests for the qorvutils helpers: URL opening and fetching, saving streams to files, directory
 * helpers, existence checks, temporary-directory work, JSON loading, command running, free ports,
 * hashing and the root check. A loopback HTTP server defined here serves a fixed set of paths,
 * among them a gated answer that pauses mid-body until released and a stalled one that never
 * finishes, so streaming and timeouts can be exercised. Scratch gives each test its own temporary
 * directory under /tmp, and small reader and file helpers feed data in or read it back. Most tests
 * are tables of cases checked one by one under SCOPED_TRACE.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "gtest/gtest.h"
#include "qorvutils/file.h"
#include "qorvutils/json.h"
#include "qorvutils/other.h"

namespace qorvutils {
namespace {

namespace fs = std::filesystem;

// A small HTTP/1.1 server on a loopback port: one thread per connection,
// "Connection: close" on every answer.
class TestServer {
 public:
  // Binds to loopback on port 0 so the kernel picks a free port, reads that port back with
  // getsockname, and only then starts the accept thread, so Url is usable as soon as construction
  // returns.
  TestServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Order matters: stopping_ is set and waiters are woken first so gated and stalled handlers
  // return, then shutting down the listener makes the blocked accept4 fail and AcceptLoop exit,
  // and only then are the threads joined.
  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  // Lets the "/gated" answer send its second half.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Must be set before /big is requested; handlers read it without taking the lock.
  std::string big_body;  // served at "/big"

 private:
  // Each accepted connection gets its own worker thread; checking stopping_ under the lock that
  // also guards workers_ keeps the list from growing once shutdown has begun.
  void AcceptLoop() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor shuts down the listener, which ends the loop.
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and any error simply gives up.
  static void Send(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Content-Length comes from the body size; extra headers must each end in CRLF, e.g. "Location:
  // /ok\r\n".
  static std::string Answer(const std::string& status_line, const std::string& body,
                            const std::string& extra = "") {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

  // Waits until `pred` or the server stops; false when stopping.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate also checks stopping_, so shutdown ends every wait early; after a timeout with
    // pred still false the result is still true, so true only means the server is not stopping.
    cv_.wait_for(lock, limit, [&] { return stopping_ || pred(); });
    return !stopping_;
  }

  void Serve(int fd) {
    std::string req;
    char buf[4096];
    // Reads until the blank line that ends the headers, or until the peer closes or errors.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (!std::isupper(static_cast<unsigned char>(req[0]))) break;  // not HTTP (a TLS hello)
    }
    // The path is the text between the first two spaces of the request line; with no space it is
    // empty and falls through to the 500 answer.
    const size_t a = req.find(' ');
    const size_t b = req.find(' ', a + 1);
    const std::string path = a == std::string::npos ? "" : req.substr(a + 1, b - a - 1);
    if (path == "/ok") {
      Send(fd, Answer("200 OK", "hello\n"));
    } else if (path == "/missing") {
      Send(fd, Answer("404 Not Found", "no such thing\n"));
    } else if (path == "/teapot") {
      Send(fd, Answer("418 Short And Stout", ""));
    } else if (path == "/bare") {
      // The status line has no reason phrase; StatusTable expects the client to report it as "503
      // Service Unavailable".
      Send(fd, "HTTP/1.1 503\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/redir") {
      Send(fd, Answer("302 Found", "", "Location: /ok\r\n"));
    } else if (path == "/redir-missing") {
      Send(fd, Answer("301 Moved Permanently", "", "Location: /missing\r\n"));
    } else if (path == "/redir-loop") {
      Send(fd, Answer("302 Found", "", "Location: /redir-loop\r\n"));
    } else if (path == "/not-modified") {
      Send(fd, Answer("304 Not Modified", ""));
    } else if (path == "/big") {
      Send(fd, Answer("200 OK", big_body));
    } else if (path == "/gated") {
      // Declares 12 bytes but sends only the six of "first-", then the other six after Release, so
      // a client that waited for the whole body would block here.
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nfirst-");
      if (WaitFor([this] { return released_; }, std::chrono::seconds(20))) Send(fd, "second");
    } else if (path == "/stall") {
      // Promises 100 bytes, sends four, then keeps the connection open for up to 20 seconds, so
      // only the client's stall timeout can end the read.
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npart");
      WaitFor([] { return false; }, std::chrono::seconds(20));
    } else {
      Send(fd, Answer("500 Internal Server Error", ""));
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, released_ and workers_; cv_ wakes the handlers waiting in WaitFor.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<std::thread> workers_;
};

// Collects bytes until end of stream or the first error; an error is dropped and the text read so
// far is returned.
std::string ReadAll(Reader& r) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A scratch directory per test, removed afterwards.
class Scratch {
 public:
  // mkdtemp replaces the X's with a unique name and creates the directory with mode 0700.
  Scratch() {
    char tmpl[] = "/tmp/qorvutils-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir_); }
  // Joins a name onto the scratch directory, e.g. scratch / "a/b" gives the directory followed by
  // "/a/b".
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Each path goes through both OpenURL and RunUrl; redirects are followed to their final answer,
// and any non-200 status, 304 included, must fail as Unknown with the message OpenURL "url" failed
// "status".
TEST(OpenURLTest, StatusTable) {
  TestServer server;
  struct Case {
    std::string path;
    std::string body;   // when the open succeeds
    std::string error;  // else the status text in the message
  };
  const Case cases[] = {
      {"/ok", "hello\n", ""},
      {"/redir", "hello\n", ""},
      {"/missing", "", "404 Not Found"},
      {"/redir-missing", "", "404 Not Found"},
      {"/teapot", "", "418 Short And Stout"},
      {"/bare", "", "503 Service Unavailable"},
      {"/not-modified", "", "304 Not Modified"},
      {"/other", "", "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.Url(c.path);
    auto body = OpenURL(url);
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << body.status();
      EXPECT_EQ(ReadAll(**body), c.body);
      auto text = RunUrl(url);
      ASSERT_TRUE(text.ok()) << text.status();
      EXPECT_EQ(*text, c.body);  // the trailing newline is kept
    } else {
      ASSERT_FALSE(body.ok());
      const std::string want = "OpenURL \"" + url + "\" failed \"" + c.error + "\"";
      EXPECT_EQ(body.status().message(), want);
      EXPECT_EQ(body.status().code(), absl::StatusCode::kUnknown);
      EXPECT_EQ(RunUrl(url).status().message(), want);
    }
  }
}

// A redirect loop and a refused connection both produce messages that begin Get "url": ; the
// refused port comes from GetFreePort and is free only at that moment.
TEST(OpenURLTest, TransportErrors) {
  TestServer server;
  auto loop = OpenURL(server.Url("/redir-loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.status().message().find("Get \"" + server.Url("/redir-loop") + "\": "), std::string::npos)
      << loop.status();

  const int port = *GetFreePort();  // nothing listens there
  auto refused = OpenURL("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().rfind("Get \"http://127.0.0.1:", 0), 0u) << refused.status();

  // A URL with no host must fail.
  auto bad = RunUrl("http://");
  EXPECT_FALSE(bad.ok());
}

TEST(OpenURLTest, BodyIsStreamedNotBuffered) {
  TestServer server;
  auto body = OpenURL(server.Url("/gated"));
  ASSERT_TRUE(body.ok()) << body.status();
  // The server holds back the second half until released: the first Read must
  // return the first half without waiting for the whole body.
  char buf[64];
  auto n = (*body)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first-");
  // Only after Release does the server send the rest, which ReadAll then collects until the
  // connection closes.
  server.Release();
  EXPECT_EQ(ReadAll(**body), "second");
}

// With a one-second stall timeout, reading past the first four bytes must fail well within ten
// seconds, long before the server's 20-second wait ends.
TEST(OpenURLTest, StallTimeoutFailsTheRead) {
  TestServer server;
  HttpOptions options;
  options.stall_timeout = std::chrono::seconds(1);
  auto body = OpenURL(server.Url("/stall"), options);
  ASSERT_TRUE(body.ok()) << body.status();
  char buf[64];
  auto first = (*body)->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buf, *first), "part");
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<size_t> n;
  do {
    n = (*body)->Read(buf, sizeof buf);
  } while (n.ok() && *n > 0);
  EXPECT_FALSE(n.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(OpenURLDeathTest, FurtherArgumentsAreFatal) {
  // The threadsafe style starts a fresh process for each death check; any extra argument must
  // print the message and exit with code 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)OpenURL("http://127.0.0.1:1/", std::vector<std::string>{"x"}), testing::ExitedWithCode(2),
              "^Doesn't support multiple arguments\n$");
  EXPECT_EXIT((void)RunUrl("http://127.0.0.1:1/", {""}), testing::ExitedWithCode(2),
              "^Doesn't support multiple arguments\n$");
}

// Only lower-case http and https count as URLs; an upper-case scheme, a file: prefix and a cut-off
// scheme are all opened as plain paths and fail with no such file. The consumer runs only on
// success.
TEST(FetchFileTest, LocationKinds) {
  TestServer server;
  Scratch scratch;
  WriteFile(scratch / "local", "local bytes");
  const int port = server.port();
  struct Case {
    std::string location;
    std::string body;   // consumer sees this
    std::string error;  // or this error, and the consumer is not called
    bool error_prefix = false;
  };
  const Case cases[] = {
      {server.Url("/ok"), "hello\n", ""},
      {scratch / "local", "local bytes", ""},
      {"HTTP://127.0.0.1:" + std::to_string(port) + "/ok",
       "", "open HTTP://127.0.0.1:" + std::to_string(port) + "/ok: no such file or directory"},
      {"file:" + (scratch / "local"), "", "open file:" + (scratch / "local") + ": no such file or directory"},
      {scratch / "absent", "", "open " + (scratch / "absent") + ": no such file or directory"},
      // "https" is a URL too: it goes over the network (and fails the TLS
      // handshake with this plain server) rather than to the file system.
      {"https://127.0.0.1:" + std::to_string(port) + "/ok", "",
       "Get \"https://127.0.0.1:" + std::to_string(port) + "/ok\": ", true},
      {"htt", "", "open htt: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    bool called = false;
    std::string seen;
    absl::Status st = FetchFile(c.location, [&](Reader& r) {
      called = true;
      seen = ReadAll(r);
      return absl::OkStatus();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st;
      EXPECT_TRUE(called);
      EXPECT_EQ(seen, c.body);
    } else {
      EXPECT_FALSE(called);
      if (c.error_prefix) {
        // For cases marked error_prefix only the leading Get "url": is compared, since the rest
        // carries the transport error.
        EXPECT_EQ(std::string(st.message()).rfind(c.error, 0), 0u) << st;
      } else {
        EXPECT_EQ(st.message(), c.error);
      }
    }
  }
}

// An error returned by the consumer comes back from FetchFile unchanged.
TEST(FetchFileTest, ConsumerErrorIsReturned) {
  Scratch scratch;
  WriteFile(scratch / "f", "x");
  absl::Status st = FetchFile(scratch / "f", [](Reader&) { return absl::UnknownError("consumer says no"); });
  EXPECT_EQ(st.message(), "consumer says no");
}

// Identical source and target texts succeed without touching anything; downloads and local copies
// create missing parent directories; a failed download leaves no target file behind.
TEST(FetchFileToTest, CopiesAndSkipsEqualPaths) {
  TestServer server;
  Scratch scratch;
  // Equal texts: success without touching anything, even for a missing file.
  const std::string same = scratch / "never/created";
  EXPECT_TRUE(FetchFileTo(same, same).ok());
  EXPECT_FALSE(IsExist(same));
  EXPECT_FALSE(IsExist(scratch / "never"));

  std::string big(1 << 20, '\0');
  // Fills 1 MiB with a varying byte pattern, so a dropped or misplaced chunk changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  server.big_body = big;
  ASSERT_TRUE(FetchFileTo(server.Url("/big"), scratch / "dl/big.bin").ok());
  EXPECT_EQ(Slurp(scratch / "dl/big.bin"), big);

  ASSERT_TRUE(FetchFileTo(scratch / "dl/big.bin", scratch / "copy/b").ok());
  EXPECT_EQ(Slurp(scratch / "copy/b"), big);

  absl::Status missing = FetchFileTo(server.Url("/missing"), scratch / "dl/missing");
  EXPECT_EQ(missing.message(), "OpenURL \"" + server.Url("/missing") + "\" failed \"404 Not Found\"");
  EXPECT_FALSE(IsExist(scratch / "dl/missing"));
}

// Hands out the string in slices of at most n bytes; at the end it returns 0, or an error when
// fail_at_end is set, imitating a stream cut short.
class StringReader : public Reader {
 public:
  StringReader(std::string data, bool fail_at_end = false) : data_(std::move(data)), fail_(fail_at_end) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      if (fail_) return absl::UnknownError("unexpected EOF");
      return 0;
    }
    const size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_;
};

TEST(SaveToFileTest, ModesTruncationAndPartialFiles) {
  Scratch scratch;
  // A zero umask exposes the modes SaveToFile requests: 0755 for each created directory and 0666
  // for the file.
  const mode_t old = umask(0);
  StringReader r1("content");
  absl::Status st = SaveToFile(r1, scratch / "a/b/c.txt");
  umask(old);
  ASSERT_TRUE(st.ok()) << st;
  struct stat s;
  ASSERT_EQ(stat((scratch / "a").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((scratch / "a/b").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((scratch / "a/b/c.txt").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0666u);
  EXPECT_EQ(Slurp(scratch / "a/b/c.txt"), "content");

  // With the usual umask the bits are masked.
  const mode_t old2 = umask(022);
  StringReader r2("x");
  ASSERT_TRUE(SaveToFile(r2, scratch / "m/f").ok());
  umask(old2);
  ASSERT_EQ(stat((scratch / "m/f").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);

  // A short stream over a longer file leaves only the short content.
  StringReader r3("ab");
  // Saving two bytes over the existing seven-byte file must truncate it.
  ASSERT_TRUE(SaveToFile(r3, scratch / "a/b/c.txt").ok());
  EXPECT_EQ(Slurp(scratch / "a/b/c.txt"), "ab");

  // A failing stream: its error, and the partial file stays.
  StringReader r4("partial", true);
  EXPECT_EQ(SaveToFile(r4, scratch / "p").message(), "unexpected EOF");
  EXPECT_EQ(Slurp(scratch / "p"), "partial");

  // A target directory that cannot be made.
  WriteFile(scratch / "plain", "");
  StringReader r5("x");
  // The parent chain runs into a regular file, so the mkdir of plain fails with not a directory.
  EXPECT_EQ(SaveToFile(r5, scratch / "plain/sub/f").message(),
            "mkdir " + (scratch / "plain") + ": not a directory");
}

// EnsureBaseDir makes the directory part of a path: a bare name needs only ".", a trailing slash
// names the directory itself, doubled slashes and dot segments are cleaned, and a file in the way
// fails the first mkdir.
TEST(EnsureBaseDirTest, Table) {
  Scratch scratch;
  WriteFile(scratch / "file", "");
  struct Case {
    std::string path;
    std::string error;     // empty: success
    std::string made_dir;  // then this directory exists
  };
  const Case cases[] = {
      {"bare-name", "", "."},
      {scratch / "x/y/z.txt", "", scratch / "x/y"},
      {scratch / "trailing/", "", scratch / "trailing"},
      {scratch / "d1//d2/./f", "", scratch / "d1/d2"},
      {scratch / "file/f", "mkdir " + (scratch / "file") + ": not a directory", ""},
      {scratch / "file/deeper/f", "mkdir " + (scratch / "file") + ": not a directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    absl::Status st = EnsureBaseDir(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st;
      EXPECT_TRUE(IsDirExist(c.made_dir));
    } else {
      EXPECT_EQ(st.message(), c.error);
    }
  }
  // The bare name was treated as a file in the working directory, so nothing was created for it.
  EXPECT_FALSE(IsExist("bare-name"));
}

// Cases trace lexical cleaning, e.g. a//b gives a, a/../b/c gives b, and /../a stays at /.
TEST(DirNameTest, MatchesFilepathDir) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"a", "."},        {"/a", "/"},      {"/a/b", "/a"},   {"a/b/", "a/b"},
      {"a//b", "a"},   {"/", "/"},        {"./a", "."},     {"a/../b/c", "b"}, {"/../a", "/"},
      {"../x", ".."},  {"a/./b/c", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DirName(in), want) << in;
}

// Existence follows symlinks: a link counts as its target and a dangling link as nothing;
// /dev/null counts as a file and the empty path as nothing.
TEST(ExistTest, Table) {
  Scratch scratch;
  WriteFile(scratch / "f", "");
  fs::create_directory(scratch / "d");
  fs::create_symlink(scratch / "f", scratch / "lf");
  fs::create_symlink(scratch / "d", scratch / "ld");
  fs::create_symlink(scratch / "none", scratch / "dangling");
  struct Case {
    std::string path;
    bool file, dir, exist;
  };
  const Case cases[] = {
      {scratch / "f", true, false, true},         {scratch / "d", false, true, true},
      {scratch / "lf", true, false, true},        {scratch / "ld", false, true, true},
      {scratch / "dangling", false, false, false}, {scratch / "none", false, false, false},
      {"/dev/null", true, false, true},           {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFileExist(c.path), c.file) << c.path;
    EXPECT_EQ(IsDirExist(c.path), c.dir) << c.path;
    EXPECT_EQ(IsExist(c.path), c.exist) << c.path;
  }
}

// TMPDIR decides where DoWithTmpDir creates its directory, named qorv-dir plus digits with mode
// 0700; the directory is removed after the work even when the work fails and left files behind.
TEST(DoWithTmpDirTest, WorkRunsInFreshDirectoryThatIsRemoved) {
  Scratch scratch;
  setenv("TMPDIR", scratch.path().c_str(), 1);
  std::string seen;
  absl::Status st = DoWithTmpDir([&](const std::string& dir) {
    seen = dir;
    struct stat s;
    EXPECT_EQ(stat(dir.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    WriteFile(dir + "/inside", "x");
    fs::create_directories(dir + "/sub/deeper");
    return absl::UnknownError("work failed");
  });
  EXPECT_EQ(st.message(), "work failed");
  EXPECT_TRUE(std::regex_match(seen, std::regex(scratch.path() + "/qorv-dir[0-9]+"))) << seen;
  EXPECT_FALSE(IsExist(seen));

  std::string second;
  EXPECT_TRUE(DoWithTmpDir([&](const std::string& dir) {
                second = dir;
                return absl::OkStatus();
              }).ok());
  // Each call gets a fresh directory name.
  EXPECT_NE(second, seen);
  EXPECT_FALSE(IsExist(second));

  // A directory that cannot be made: the work never runs.
  setenv("TMPDIR", (scratch / "missing").c_str(), 1);
  bool ran = false;
  st = DoWithTmpDir([&](const std::string&) {
    ran = true;
    return absl::OkStatus();
  });
  // TMPDIR is cleared so later tests use the default location.
  unsetenv("TMPDIR");
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.message(), "mkdirtemp " + (scratch / "missing") + "/qorv-dir*: no such file or directory");
}

// A record with a required name and optional deps, decoded through from_json so the FileToJSON
// template can fill it.
struct Index {
  std::string name;
  std::vector<std::string> deps;
};
// at throws when name is missing, and get_to throws on a wrong type; FileToJSON turns either into
// an error.
void from_json(const nlohmann::json& j, Index& x) {
  j.at("name").get_to(x.name);
  if (j.contains("deps")) j.at("deps").get_to(x.deps);
}

// Only the first JSON value is decoded, so trailing text, a second value or broken JSON after it
// is ignored; an absent, truncated, empty or mistyped file fails.
TEST(FileToJSONTest, FirstValueOnly) {
  Scratch scratch;
  WriteFile(scratch / "trailing.json", R"({"name":"demo","deps":["a","b"]} trailing text {not json)");
  Index idx;
  absl::Status st = FileToJSON(scratch / "trailing.json", &idx);
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(idx.name, "demo");
  EXPECT_EQ(idx.deps, (std::vector<std::string>{"a", "b"}));

  WriteFile(scratch / "two.json", "[1,2]\n[3]");
  nlohmann::json j;
  ASSERT_TRUE(FileToJSON(scratch / "two.json", &j).ok());
  EXPECT_EQ(j, nlohmann::json::parse("[1,2]"));

  EXPECT_EQ(FileToJSON(scratch / "absent.json", &j).message(),
            "open " + (scratch / "absent.json") + ": no such file or directory");
  WriteFile(scratch / "bad.json", "{\"name\": ");
  EXPECT_FALSE(FileToJSON(scratch / "bad.json", &j).ok());
  WriteFile(scratch / "empty.json", "");
  EXPECT_FALSE(FileToJSON(scratch / "empty.json", &j).ok());
  WriteFile(scratch / "wrongtype.json", R"({"name": 5})");
  EXPECT_FALSE(FileToJSON(scratch / "wrongtype.json", &idx).ok());
}

// Output is trimmed at both ends while inner newlines stay; on failure the untrimmed output is
// quoted and followed by the run error, e.g. " a\n" and then SIGKILL gives "\" a\\n\" with signal:
// killed".
TEST(RunCommandTest, Table) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {"sh", {"-c", "printf '  abc\\n'"}, "abc", ""},
      {"sh", {"-c", "printf '\\t multi\\nline \\n\\n'"}, "multi\nline", ""},
      {"/bin/sh", {"-c", "true"}, "", ""},
      {"sh", {"-c", "printf x; exit 1"}, "", "\"x\" with exit status 1"},
      {"sh", {"-c", "printf ' a\\n'; kill -9 $$"}, "", "\" a\\n\" with signal: killed"},
      {"no-such-program-zq", {}, "", "\"\" with exec: \"no-such-program-zq\": executable file not found in $PATH"},
      {"/no/such/prog", {}, "", "\"\" with fork/exec /no/such/prog: no such file or directory"},
      // Standard input is the null device.
      {"sh", {"-c", "cat"}, "", ""},
      // Standard error is not captured.
      {"sh", {"-c", "echo err >&2; echo out"}, "out", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    auto r = RunCommand(c.program, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
}

// Each returned port must be bindable on IPv4 loopback right afterwards, since GetFreePort closes
// its socket; an unresolvable name, an unbracketed IPv6 literal and an address not on this machine
// must fail.
TEST(GetFreePortTest, PortCanBeBoundRightAfter) {
  for (const std::string host : {"", "127.0.0.1", "localhost"}) {
    auto port = GetFreePort(host);
    ASSERT_TRUE(port.ok()) << port.status();
    EXPECT_GE(*port, 1);
    EXPECT_LE(*port, 65535);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << host;
    EXPECT_EQ(listen(fd, 1), 0);
    close(fd);
  }
  EXPECT_FALSE(GetFreePort("no-such-host.invalid").ok());
  EXPECT_EQ(GetFreePort("::1").status().message(), "address ::1:0: too many colons in address");
  EXPECT_FALSE(GetFreePort("192.0.2.1").ok());  // not an address of this machine
}

// Digests are compared with fixed reference strings; the 200000-byte file takes four reads of up
// to 65536 bytes, and a directory opens but fails on its first read.
TEST(HashFileTest, Table) {
  Scratch scratch;
  WriteFile(scratch / "abc", "abc");
  WriteFile(scratch / "empty", "");
  std::string big(200000, 'a');
  WriteFile(scratch / "big", big);
  struct Case {
    std::string path;
    const EVP_MD* md;
    std::string want;
  };
  const Case cases[] = {
      {scratch / "abc", EVP_md5(), "900150983cd24fb0d6963f7d28e17f72"},
      {scratch / "empty", EVP_md5(), "d41d8cd98f00b204e9800998ecf8427e"},
      {scratch / "big", EVP_md5(), "561b1994f6baacd6e5eaf4baaa12849f"},
      {scratch / "abc", EVP_sha1(), "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& c : cases) {
    auto h = HashFile(c.path, c.md);
    ASSERT_TRUE(h.ok()) << h.status();
    EXPECT_EQ(*h, c.want) << c.path;
  }
  EXPECT_EQ(*HashFile(scratch / "abc"), "900150983cd24fb0d6963f7d28e17f72");  // MD5 by default
  auto missing = HashFile(scratch / "absent");
  EXPECT_EQ(missing.status().message(), "open " + (scratch / "absent") + ": no such file or directory");
  auto dir = HashFile(scratch.path());
  EXPECT_EQ(dir.status().message(), "read " + scratch.path() + ": is a directory");
}

// Compares with the real uid, the one IsRootPower looks up.
TEST(IsRootPowerTest, FollowsRealUser) {
  EXPECT_EQ(IsRootPower(), getuid() == 0);
}

}  // namespace
}  // namespace qorvutils
