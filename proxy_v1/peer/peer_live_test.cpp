// Real connections made by a real, temporary user: both lookups must name
// that user while the connection is open, and neither may find it after.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "proxy_v1/peer/netstat_linux.h"
#include "proxy_v1/peer/peer.h"

namespace peer {
namespace {

int Run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A system user made for one test and removed afterwards. useradd may find
// the account files locked by a test running beside this one: try again.
class TempUser {
 public:
  TempUser() {
    std::random_device rd;
    name_ = absl::StrFormat("zpeer%d%04x", getpid() % 100000, rd() & 0xffff);
    for (int i = 0; i < 50; ++i) {
      if (Run("useradd -M -N -r -s /usr/sbin/nologin " + name_ + " 2>/dev/null") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string out = Capture("id -u " + name_);
    uid_ = out.empty() ? 0 : static_cast<uint32_t>(std::stoul(out));
  }
  ~TempUser() {
    for (int i = 0; i < 50; ++i) {
      if (Run("userdel " + name_ + " 2>/dev/null") != 10) break;  // 10: files locked
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::string& name() const { return name_; }
  uint32_t uid() const { return uid_; }

  static std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) pclose(p);
    return out;
  }

 private:
  std::string name_;
  uint32_t uid_ = 0;
};

// A client run as `user` that connects to 127.0.0.1:port, prints its local
// port and holds the connection until its standard input closes.
class UserClient {
 public:
  UserClient(const std::string& user, int port, bool dual_stack) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string script = dual_stack
        ? absl::StrFormat(
              "import socket,sys\n"
              "s=socket.socket(socket.AF_INET6)\n"
              "s.connect(('::ffff:127.0.0.1',%d))\n"
              "print(s.getsockname()[1],flush=True)\n"
              "sys.stdin.read()\n", port)
        : absl::StrFormat(
              "import socket,sys\n"
              "s=socket.create_connection(('127.0.0.1',%d))\n"
              "print(s.getsockname()[1],flush=True)\n"
              "sys.stdin.read()\n", port);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/sbin/runuser", "runuser", "-u", user.c_str(), "--", "/usr/bin/python3", "-c",
            script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~UserClient() { Close(); }
  int port() const { return port_; }
  // Ends the client, which closes its end of the connection.
  void Close() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  // Accepts one connection; gives the caller's address as the proxy sees it.
  std::string Accept(int* conn) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    *conn = accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return absl::StrFormat("%s:%d", ip, ntohs(a.sin_port));
  }
  std::string Address() const { return absl::StrFormat("127.0.0.1:%d", port); }
  int fd;
  int port;
};

DiagQuery Unavailable() {
  return [](const FourTuple&) { return DiagAnswer{DiagAnswer::kUnavailable, 0, EPERM}; };
}

absl::StatusOr<uint32_t> Uid(absl::StatusOr<std::shared_ptr<PeerInfo>> p) {
  if (!p.ok()) return p.status();
  return (*p)->UID();
}

class LivePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    ASSERT_NE(user_.uid(), 0u) << "useradd failed for " << user_.name();
  }
  TempUser user_;
  Listener listener_;
};

TEST_F(LivePeer, BothLookupsNameTheCallingUser) {
  UserClient client(user_.name(), listener_.port, false);
  int conn = -1;
  std::string caller = listener_.Accept(&conn);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(caller, absl::StrFormat("127.0.0.1:%d", client.port()));

  FourTuple t{{127, 0, 0, 1}, static_cast<uint16_t>(client.port()), {127, 0, 0, 1},
              static_cast<uint16_t>(listener_.port)};
  DiagAnswer direct = netlinkQuery(t);
  ASSERT_EQ(direct.kind, DiagAnswer::kFound) << "errno " << direct.err;
  EXPECT_EQ(direct.uid, user_.uid());

  absl::StatusOr<uint32_t> fast = Uid(Find(listener_.Address(), caller));
  ASSERT_TRUE(fast.ok()) << fast.status();
  EXPECT_EQ(*fast, user_.uid());

  absl::StatusOr<uint32_t> table = Uid(findWith(listener_.Address(), caller, Unavailable()));
  ASSERT_TRUE(table.ok()) << table.status();
  EXPECT_EQ(*table, user_.uid());

  // The proxy's own end belongs to this process's user (root), on both paths.
  std::string own = absl::StrFormat("127.0.0.1:%d", listener_.port);
  std::string as_caller = caller;
  EXPECT_EQ(Uid(Find(as_caller, own)).value_or(99), 0u);
  EXPECT_EQ(Uid(findWith(as_caller, own, Unavailable())).value_or(99), 0u);

  client.Close();
  close(conn);
  absl::Status gone_fast = Find(listener_.Address(), caller).status();
  absl::Status gone_table = findWith(listener_.Address(), caller, Unavailable()).status();
  EXPECT_FALSE(gone_fast.ok());
  EXPECT_EQ(gone_fast, gone_table);
  EXPECT_EQ(netlinkQuery(t).kind, DiagAnswer::kNotFound);
}

// A caller on a dual-stack IPv6 socket is not in the IPv4 table; the kernel
// query must not find it either, so both lookups agree.
TEST_F(LivePeer, DualStackCallerIsFoundByNeither) {
  UserClient client(user_.name(), listener_.port, true);
  int conn = -1;
  std::string caller = listener_.Accept(&conn);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(caller, absl::StrFormat("127.0.0.1:%d", client.port()));

  absl::Status fast = Find(listener_.Address(), caller).status();
  absl::Status table = findWith(listener_.Address(), caller, Unavailable()).status();
  EXPECT_FALSE(fast.ok());
  EXPECT_EQ(fast, table);
  close(conn);
}

}  // namespace
}  // namespace peer
