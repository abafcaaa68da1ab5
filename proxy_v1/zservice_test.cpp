// The service route's parts in process. Each case runs in a private mount
// namespace with /run/user, /usr/share/zintaro and /var/cache/zintaro on
// fresh tmpfs (the rig), and with a real user whose file identity the
// per-user files are handled with.
#include "proxy_v1/zservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "proxy_v1/peer/peer.h"
#include "proxy_v1/proxy_v1.h"
#include "qorvutils/other.h"
#include "tests/support/rig.h"

namespace proxy_v1 {
namespace {

using namespace std::chrono_literals;

// Returns the file's bytes unchanged. A file that cannot be opened reads as an empty string,
// because its stream buffer delivers nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates the file, writes the text and then sets the mode with chmod, so the umask does not
// decide the mode. A failed ASSERT here leaves only this helper, and the calling test goes on.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// lstat does not follow links, so a symlink counts as existing in its own right, even one whose
// target is gone. The link tests rely on this to see whether the link itself was removed.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A TCP socket on 127.0.0.1: listening ("answers") or only bound (refuses).
class Socket {
 public:
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back into address_.
  // A socket that is bound but not listening refuses connections while keeping its port reserved,
  // which gives a dead address that no other socket can take during the test.
  explicit Socket(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = absl::StrCat("127.0.0.1:", ntohs(a.sin_port));
  }
  // Closing the socket frees its port when the Socket goes out of scope at the end of the test.
  ~Socket() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

bool Answers(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::stoi(address.substr(address.rfind(':') + 1)));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class ZServiceTest : public testrig::RigTest {
 protected:
  void SetUp() override {
    RigTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so this check keeps
    // this SetUp from going on without the rig.
    if (HasFatalFailure()) return;
    auto u = rig->AddUser();
    ASSERT_TRUE(u.ok()) << u.status();
    user_ = *u;
    // What a session leaves: the user's runtime directory, the user's own.
    run_ = absl::StrCat("/run/user/", user_.uid);
    // Mode 0700 with the user as owner: only the user and root can enter, so the proxy can reach
    // the per-user files only while it acts as the user.
    ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    ASSERT_EQ(chown(run_.c_str(), user_.uid, user_.gid), 0);
    ASSERT_EQ(mkdir("/usr/share/zintaro/service", 0755), 0);
  }

  // /run/user/<uid>/zintaro/service, made as the user would.
  std::string UserServiceDir() {
    std::string dir = run_ + "/zintaro";
    // mkdir and chown results are ignored so that a second call in the same case finds the
    // directories already there and still works. The group is set to the user id, as in the
    // ownership check of the launch test.
    mkdir(dir.c_str(), 0755);
    chown(dir.c_str(), user_.uid, user_.uid);
    dir += "/service";
    mkdir(dir.c_str(), 0755);
    chown(dir.c_str(), user_.uid, user_.uid);
    return dir;
  }

  testrig::User user_;
  std::string run_;
};

TEST(ZServiceName, OnlyOneFileNameIsValid) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names with dots or blanks but no slash are valid. The NUL case is built with an explicit
  // length of 3, because a plain literal would end at the NUL and leave just "a".
  const std::vector<Case> cases = {
      {"chat", true},     {"chat.v2", true}, {"..a", true},   {".hidden", true},
      {"a b", true},      {"", false},       {".", false},    {"..", false},
      {"../a", false},    {"a/b", false},    {"/", false},    {"a/", false},
      {"/etc/passwd", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    absl::Status s = validateZServiceName(c.name);
    EXPECT_EQ(s.ok(), c.valid) << '"' << c.name << '"' << " " << s;
    if (!c.valid) {
      EXPECT_TRUE(absl::StartsWith(s.message(), "invalid service name \"")) << s;
    }
  }
  EXPECT_EQ(validateZServiceName("../a").message(), "invalid service name \"../a\"");
}

TEST_F(ZServiceTest, RuntimeAddressFromTheFirstFileThatExists) {
  Socket live(true), dead(false), live2(true);
  struct Case {
    std::string title;
    std::optional<std::string> user, system;  // LIVE, LIVE2, DEAD stand for addresses
    std::string want;                          // an address, or the error text
    bool ok;
    bool user_left, system_left;
  };
  const std::string none = absl::StrCat("Can't find ZService address file about for uid: ",
                                        user_.uid, ", id: chat.\n");
  const std::vector<Case> cases = {
      {"no file", {}, {}, none, false, false, false},
      {"per-user", "LIVE", "LIVE2", "LIVE", true, true, true},
      {"per-user with blanks and newline", " LIVE\n", {}, "LIVE", true, true, false},
      {"system-wide", {}, "LIVE2\n", "LIVE2", true, false, true},
      {"dead per-user is deleted, system-wide not tried", "DEAD", "LIVE2",
       "address: DEAD dial failed\n", false, false, true},
      {"dead system-wide is deleted", {}, "DEAD", "address: DEAD dial failed\n", false, false,
       false},
      {"empty per-user", "", {}, "address:  dial failed\n", false, false, false},
      {"not an address", "chat\n", {}, "address: chat dial failed\n", false, false, false},
  };
  const std::string dir = UserServiceDir();
  const std::string user_file = dir + "/chat", system_file = "/usr/share/zintaro/service/chat";
  // LIVE2 is replaced before LIVE because "LIVE" is a prefix of "LIVE2"; in the other order
  // "LIVE2" would become the live address followed by "2".
  auto fill = [&](std::string t) {
    t = absl::StrReplaceAll(t, {{"LIVE2", live2.address()}, {"LIVE", live.address()},
                                {"DEAD", dead.address()}});
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Both locations are removed before each case, and errors are ignored, so every case starts
    // without files.
    unlink(user_file.c_str());
    unlink(system_file.c_str());
    if (c.user) {
      WriteFile(user_file, fill(*c.user));
      // The per-user file is owned by the user, as a session of that user would leave it.
      ASSERT_EQ(chown(user_file.c_str(), user_.uid, user_.uid), 0);
    }
    if (c.system) WriteFile(system_file, fill(*c.system));
    auto got = findZServiceRuntimeAddress(user_.uid, "chat");
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, fill(c.want));
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.status().message(), fill(c.want));
    }
    // The expected-file columns show two rules: a file with a dead address is deleted where it was
    // found, and a dead per-user file stops the search before the system-wide file is read.
    EXPECT_EQ(Exists(user_file), c.user_left);
    EXPECT_EQ(Exists(system_file), c.system_left);
  }
}

// A root proxy handles the user's files with the user's rights only: a link
// planted in the user's directory neither leaks nor loses a file the user
// cannot read.
TEST_F(ZServiceTest, PlantedLinkReadsAndDeletesOnlyAsTheUser) {
  Socket live(true);
  const std::string secret = "/var/cache/zintaro/secret";
  // The secret is root's and mode 0600, so the user cannot read it. The test checks that the
  // proxy, acting as the user, can neither read it through the link nor delete it.
  WriteFile(secret, live.address(), 0600);
  const std::string link = UserServiceDir() + "/chat";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);

  auto got = findZServiceRuntimeAddress(user_.uid, "chat");
  ASSERT_FALSE(got.ok()) << *got;
  // The unreadable target is treated as an empty address, so the dial of "" fails; the two spaces
  // in the message come from that empty address.
  EXPECT_EQ(got.status().message(), "address:  dial failed\n") << "unreadable counts as empty";
  EXPECT_FALSE(Exists(link)) << "the link itself goes";
  // Unlink removes the link itself and not its target, so the secret keeps its content.
  EXPECT_EQ(ReadFile(secret), live.address());
}

TEST_F(ZServiceTest, InvalidNameReadsAndDeletesNothing) {
  Socket dead(false);
  const std::string dir = UserServiceDir();
  // Files sit at the paths that some of the invalid names would reach if they were joined to the
  // directories. All of them must still exist afterwards, which shows the name is checked before
  // any file access.
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
  WriteFile(dir + "/a/b", dead.address());
  WriteFile(run_ + "/zintaro/x", dead.address());
  WriteFile("/usr/share/zintaro/x", dead.address());
  for (const std::string name : {"a/b", "../x", "../../service/x", ".", ".."}) {
    auto got = findZServiceRuntimeAddress(user_.uid, name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.status().message(), "invalid service name \"" + name + "\"");
  }
  EXPECT_TRUE(Exists(dir + "/a/b"));
  EXPECT_TRUE(Exists(run_ + "/zintaro/x"));
  EXPECT_TRUE(Exists("/usr/share/zintaro/x"));
  EXPECT_TRUE(Exists(dir));
}

// The channel is kept in *keep, which owns it. gRPC channels connect lazily, so no server has to
// listen on port 1 for the channel to be made and later closed.
grpcproxy::BackendChannel* NewIdleChannel(std::shared_ptr<grpcproxy::BackendChannel>* keep) {
  *keep = std::make_shared<grpcproxy::BackendChannel>(
      "127.0.0.1:1", grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  return keep->get();
}

TEST(ZServiceIdle, DropsItsOwnEntryAndClosesItsConnection) {
  ZServiceTable table;
  auto mine = std::make_shared<ZServiceConn>();
  NewIdleChannel(&mine->conn);
  ZServiceIdleAction action(table, "1000/chat");
  action.Bind(mine);
  table.Store("1000/chat", mine);
  table.Store("1000/other", std::make_shared<ZServiceConn>());

  // Firing the callback removes only the bound key "1000/chat" and leaves "1000/other" in place.
  // It also closes the bound connection, so its state reads SHUTDOWN and it no longer holds a
  // channel.
  action.Callback()();
  std::shared_ptr<ZServiceConn> left;
  EXPECT_FALSE(table.Load("1000/chat", &left));
  EXPECT_TRUE(table.Load("1000/other", &left));
  EXPECT_EQ(mine->conn->State(), GRPC_CHANNEL_SHUTDOWN);
  EXPECT_EQ(mine->conn->channel(), nullptr);
}

TEST(ZServiceIdle, StaleTrackerLeavesANewerEntryAlone) {
  ZServiceTable table;
  auto old_entry = std::make_shared<ZServiceConn>();
  NewIdleChannel(&old_entry->conn);
  ZServiceIdleAction old_action(table, "1000/chat");
  old_action.Bind(old_entry);
  auto newer = std::make_shared<ZServiceConn>();
  NewIdleChannel(&newer->conn);
  // The table now holds a different entry under the same key than the one old_action was bound to,
  // as after a reconnect.
  table.Store("1000/chat", newer);

  // The stale callback sees that the stored entry is not its own, so it leaves the newer entry and
  // its channel untouched; it still closes the old entry's connection.
  old_action.Callback()();
  std::shared_ptr<ZServiceConn> left;
  ASSERT_TRUE(table.Load("1000/chat", &left));
  EXPECT_EQ(left, newer);
  EXPECT_NE(newer->conn->State(), GRPC_CHANNEL_SHUTDOWN);
  EXPECT_EQ(old_entry->conn->State(), GRPC_CHANNEL_SHUTDOWN);

  // An entry that was never made (its dial failed): nothing to drop.
  ZServiceIdleAction unbound(table, "1000/chat");
  // Without Bind there is no entry to compare with, so the stored entry stays.
  unbound.Callback()();
  EXPECT_TRUE(table.Load("1000/chat", &left));
}

// A service started from the app cache by hash, then closed.
class ZServiceLaunchTest : public ZServiceTest {
 protected:
  void SetUp() override {
    ZServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // The test back end is copied into the app cache under its own hash and made executable, so
    // launchZService can start it by AppHash. system() runs a shell, and any failing step gives a
    // nonzero exit status.
    auto h = qorvutils::HashFile(ZINTARO_TEST_BACKEND);
    ASSERT_TRUE(h.ok()) << h.status();
    hash_ = *h;
    ASSERT_EQ(system(absl::StrCat("mkdir -p /var/cache/zintaro/ZApps && cp ",
                                  ZINTARO_TEST_BACKEND, " /var/cache/zintaro/ZApps/", hash_,
                                  " && chmod 0755 /var/cache/zintaro/ZApps/", hash_)
                         .c_str()),
              0);
  }

  // The record of a call of our user. With the root permission, so that no
  // session probe runs (it would start this test binary as the probe).
  std::shared_ptr<AppMeta> Meta() {
    auto am = std::make_shared<AppMeta>();
    am->AppName = "chat";
    am->AppHash = hash_;
    am->Domain = "d";
    // The caller is identified by a peer that carries the test user's uid, so the launch and the
    // address file belong to that user.
    am->PeerInfo = std::make_shared<peer::linuxPeer>(user_.uid);
    am->root = true;
    return am;
  }

  std::string hash_;
};

TEST_F(ZServiceLaunchTest, LaunchWritesTheUsersFileAndCloseEndsIt) {
  ProxyService s("127.0.0.1:1");
  auto app = s.launchZService("chat", Meta());
  ASSERT_TRUE(app.ok()) << app.status();
  const std::string file = run_ + "/zintaro/service/chat";
  // The file holds exactly the address, with no newline. It is owned by the user with group id
  // equal to the uid, and its mode is 0644.
  EXPECT_EQ(ReadFile(file), (*app)->address) << "no newline";
  EXPECT_TRUE(absl::StartsWith((*app)->address, "127.0.0.1:"));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid);
  EXPECT_EQ(st.st_gid, user_.uid) << "group id is the user id";
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ((*app)->am->AppHash, hash_);

  // The entry is made once it answers (the dial waits for it); then the
  // lookup finds it through the file too.
  auto entry = s.findZService(user_.uid, "chat", (*app)->address, *app);
  ASSERT_TRUE(entry.ok()) << entry.status();
  EXPECT_EQ((*entry)->app, *app);
  EXPECT_EQ((*entry)->it->Name(), "service:chat@" + (*app)->address);
  auto found = findZServiceRuntimeAddress(user_.uid, "chat");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(*found, (*app)->address);

  // close kills the process; its exit action removes its address file.
  (*app)->close();
  // The exit action runs after the process ends, so the test polls every 20 ms for up to 5 s until
  // the file is gone.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (Exists(file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Exists(file));
}

TEST_F(ZServiceLaunchTest, ExitLeavesAFileThatNamesAnotherProcess) {
  ProxyService s("127.0.0.1:1");
  auto first = s.launchZService("chat", Meta());
  ASSERT_TRUE(first.ok()) << first.status();
  // The second launch of the same name overwrites the per-user file, so the file now names the
  // second process.
  auto second = s.launchZService("chat", Meta());
  ASSERT_TRUE(second.ok()) << second.status();
  const std::string file = run_ + "/zintaro/service/chat";
  ASSERT_EQ(ReadFile(file), (*second)->address);
  (*first)->close();
  // The first process's end must not take the second's file.
  auto until = std::chrono::steady_clock::now() + 5s;
  // The test waits until the first process's port refuses connections, which means the process is
  // gone. The extra 300 ms gives its exit action time to run before the file is checked.
  while (Answers((*first)->address) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(Answers((*first)->address)) << "the first process was not ended";
  std::this_thread::sleep_for(300ms);  // its exit action runs right after its end
  EXPECT_EQ(ReadFile(file), (*second)->address);
  (*second)->close();
}

TEST_F(ZServiceLaunchTest, WriteThroughAPlantedLinkFails) {
  const std::string victim = "/var/cache/zintaro/victim";
  WriteFile(victim, "keep", 0644);
  const std::string link = UserServiceDir() + "/chat";
  // The link points to a root-owned file of mode 0644. Writing as the user cannot open that file
  // for writing, so the launch must fail while the victim keeps its content and its owner uid 0.
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ProxyService s("127.0.0.1:1");
  auto app = s.launchZService("chat", Meta());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(ReadFile(victim), "keep");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(ZServiceLaunchTest, TableEntriesPerUserAndName) {
  ProxyService s("127.0.0.1:1");
  auto app = s.launchZService("chat", Meta());
  ASSERT_TRUE(app.ok()) << app.status();
  const std::string addr = (*app)->address;

  auto a = s.findZService(user_.uid, "chat", addr, nullptr);
  ASSERT_TRUE(a.ok()) << a.status();
  // An entry serves whatever address or app is given later.
  auto again = s.findZService(user_.uid, "chat", "127.0.0.1:9", *app);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(*again, *a);
  EXPECT_EQ((*again)->app, nullptr);
  // Another user, the same name: an entry of its own.
  auto b = s.findZService(user_.uid + 1, "chat", addr, nullptr);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_NE(*b, *a);
  // Entries are keyed by uid and name, so two users with the name "chat" make two entries.
  EXPECT_EQ(s.services.Size(), 2u);

  // A closed connection: the entry goes, with the error; the next call dials anew.
  (*a)->conn->Close();
  // A closed connection removes the entry. The error names the address passed in this call, not
  // the address the entry was made with.
  auto closed = s.findZService(user_.uid, "chat", "127.0.0.1:7", nullptr);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.status().message(), "ZService already closed! id: chat, address: 127.0.0.1:7");
  std::shared_ptr<ZServiceConn> left;
  EXPECT_FALSE(s.services.Load(zserviceKey(user_.uid, "chat"), &left));
  auto fresh = s.findZService(user_.uid, "chat", addr, nullptr);
  ASSERT_TRUE(fresh.ok()) << fresh.status();
  EXPECT_NE(*fresh, *a);
  // The launched service is still listening, so the new dial reaches READY and makes a new entry.
  EXPECT_EQ((*fresh)->conn->State(), GRPC_CHANNEL_READY);
  (*app)->close();
}

TEST_F(ZServiceTest, FailedDialStoresNothing) {
  Socket dead(false);
  ProxyService s("127.0.0.1:1");
  auto start = std::chrono::steady_clock::now();
  auto got = s.findZService(user_.uid, "chat", dead.address(), nullptr);
  ASSERT_FALSE(got.ok());
  // A refused address is retried until the 5 s dial limit runs out, so at least 4.9 s pass. A
  // failed dial leaves the table empty.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms) << "the dial waits up to 5 s";
  EXPECT_EQ(s.services.Size(), 0u);
}

}  // namespace
}  // namespace proxy_v1
