// Each case needs a process of its own (CTest runs them so): the session
// environment cache lives as long as the process.
//
// Session environments of real users: each test user has a real dbus-daemon
// session bus at /run/user/<uid>/bus and, on it, the systemd manager
// stand-in (this machine has no systemd user manager; see tests/support).
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "process/process.h"
#include "proxy_v1/peer/env_linux.h"
#include "proxy_v1/peer/peer.h"
#include "tests/support/rig.h"

extern char** environ;

namespace {

using testrig::User;
using Env = std::vector<std::string>;

Env ownEnviron() {
  Env env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string busAddress(const User& u) { return absl::StrCat("unix:path=/run/user/", u.uid, "/bus"); }

class PeerEnvTest : public testrig::RigTest {
 protected:
  // A user with a session bus and the manager stand-in serving `env`.
  User userWith(const Env& env) {
    auto u = rig->AddUser();
    EXPECT_TRUE(u.ok()) << u.status();
    if (!u.ok()) return {};
    auto bus = rig->StartSessionBus(*u);
    EXPECT_TRUE(bus.ok()) << bus.status();
    if (bus.ok()) EXPECT_EQ(*bus, busAddress(*u));
    auto s = rig->StartSystemdManager(*u, env);
    EXPECT_TRUE(s.ok()) << s;
    return *u;
  }

  // Runs the real zintaro executable as `u` in the probe role.
  process::Output probeWithZintaro(const User& u, const Env& env) {
    auto exe = rig->ExposeBinary(ZINTARO_BIN);
    EXPECT_TRUE(exe.ok()) << exe.status();
    process::Cmd cmd;
    cmd.path = *exe;
    cmd.args = {"__detect_user_environs__"};
    cmd.env = env;
    cmd.cred = process::Credential{u.uid, u.gid};
    return process::RunCapture(cmd);
  }
};

TEST_F(PeerEnvTest, RealBinaryPrintsEachUsersManagerEnvironment) {
  const Env alice_env = {"PATH=/opt/alice/bin:/usr/bin", "LANG=de_DE.UTF-8", "_=/usr/bin/env",
                         "QORV_ZAPP_PORT=1", "HTML=<a href=\"x\">&amp;</a>"};
  const Env bob_env = {"DISPLAY=:7", "XDG_SESSION_TYPE=wayland"};
  const User alice = userWith(alice_env);
  const User bob = userWith(bob_env);
  ASSERT_FALSE(HasFailure());

  struct Case {
    const User* user;
    std::string want;
  } cases[] = {
      // The probe does not filter; "<", ">", "&" are escaped.
      {&alice,
       "[\"PATH=/opt/alice/bin:/usr/bin\",\"LANG=de_DE.UTF-8\",\"_=/usr/bin/env\","
       "\"QORV_ZAPP_PORT=1\",\"HTML=\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\"]\n"},
      {&bob, "[\"DISPLAY=:7\",\"XDG_SESSION_TYPE=wayland\"]\n"},
  };
  for (const Case& c : cases) {
    process::Output out = probeWithZintaro(*c.user, {"PATH=/usr/bin:/bin", "FROM=parent"});
    ASSERT_TRUE(out.status.ok()) << c.user->name << ": " << out.status;
    EXPECT_EQ(out.stdout_text, c.want) << c.user->name;
  }
}

// No bus, a bus without the manager, a manager whose property has another
// type: the probe prints its own environment with the bus address replaced.
TEST_F(PeerEnvTest, ProbeFallsBackToInheritedEnvironment) {
  auto nobus = rig->AddUser();
  auto noman = rig->AddUser();
  auto wrong = rig->AddUser();
  ASSERT_TRUE(nobus.ok() && noman.ok() && wrong.ok());
  ASSERT_TRUE(rig->StartSessionBus(*noman).ok());
  ASSERT_TRUE(rig->StartSessionBus(*wrong).ok());
  ASSERT_TRUE(rig->StartSystemdManager(*wrong, {"A=1", "B=2"}, /*as_string=*/true).ok());

  for (const User* u : {&*nobus, &*noman, &*wrong}) {
    process::Output out = probeWithZintaro(
        *u, {"FOO=bar", "DBUS_SESSION_BUS_ADDRESS=unix:path=/somewhere/else", "Z=<&>"});
    ASSERT_TRUE(out.status.ok()) << u->name << ": " << out.status;
    EXPECT_EQ(out.stdout_text, absl::StrCat("[\"FOO=bar\",\"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/",
                                            u->uid, "/bus\",\"Z=\\u003c\\u0026\\u003e\"]\n"))
        << u->name;
  }
}

TEST_F(PeerEnvTest, EnvironsFiltersOnlyUnderscoreAndAppPort) {
  const User u = userWith({"PATH=/usr/local/bin:/usr/bin", "_=/usr/bin/bash", "QORV_ZAPP_PORT=9",
                           "QORV_ZAPP_PORTX=1", "__=2", "LANG=C.UTF-8", "QORV_ZAPP_NAME=n"});
  ASSERT_FALSE(HasFailure());
  peer::linuxPeer p(u.uid);
  EXPECT_EQ(p.Environs(), (Env{"PATH=/usr/local/bin:/usr/bin", "QORV_ZAPP_PORTX=1", "__=2",
                               "LANG=C.UTF-8", "QORV_ZAPP_NAME=n"}));
}

TEST_F(PeerEnvTest, EnvironsOfUserWithoutBusIsTheInheritedEnvironmentFiltered) {
  auto u = rig->AddUser();
  ASSERT_TRUE(u.ok()) << u.status();
  setenv("_", "/usr/bin/make", 1);
  setenv("QORV_ZAPP_PORT", "5555", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere", 1);
  Env want;
  for (const auto& e : ownEnviron()) {
    if (absl::StartsWith(e, "_=") || absl::StartsWith(e, "QORV_ZAPP_PORT=")) continue;
    want.push_back(absl::StartsWith(e, "DBUS_SESSION_BUS_ADDRESS=")
                       ? "DBUS_SESSION_BUS_ADDRESS=" + busAddress(*u)
                       : e);
  }
  peer::linuxPeer p(u->uid);
  EXPECT_EQ(p.Environs(), want);
}

// A probe as root would have replaced the bus address and dropped "_=": the
// untouched list shows that none ran.
TEST_F(PeerEnvTest, OwnUserGetsWholeOwnEnvironmentWithoutProbe) {
  setenv("_", "/usr/bin/ctest", 1);
  setenv("QORV_ZAPP_PORT", "7", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const Env own = ownEnviron();
  peer::linuxPeer p(getuid());
  EXPECT_EQ(p.Environs(), own);
  setenv("LATER", "1", 1);
  EXPECT_EQ(p.Environs(), own) << "the first answer is cached";
}

TEST_F(PeerEnvTest, FailedProbeIsCachedEmpty) {
  const User a = userWith({"LANG=C", "PATH=/usr/bin"});
  const User b = userWith({"LANG=fr_FR.UTF-8"});
  ASSERT_FALSE(HasFailure());

  // With no process allowed for non-root users, the probe's exec as `a`
  // (who already runs its bus) fails with EAGAIN; root itself may still fork.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit none{0, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
  testing::internal::CaptureStdout();
  peer::linuxPeer pa(a.uid);
  Env first = pa.Environs();
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &saved), 0);
  Env second = pa.Environs();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty()) << "no second probe for a user whose probe failed";
  std::vector<std::string> lines = absl::StrSplit(out, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_TRUE(absl::StartsWith(lines[0], absl::StrCat("Error when GetUserEnvirons ", a.uid, " ")))
      << lines[0];
  EXPECT_GT(lines[0].size(), absl::StrCat("Error when GetUserEnvirons ", a.uid, " ").size());

  // The probe itself works again: only the cache keeps `a` empty.
  EXPECT_EQ(peer::linuxPeer(b.uid).Environs(), (Env{"LANG=fr_FR.UTF-8"}));
  auto direct = peer::GetUserEnvirons(a.uid);
  ASSERT_TRUE(direct.ok()) << direct.status();
  EXPECT_EQ(*direct, (Env{"LANG=C", "PATH=/usr/bin"}));
}

TEST_F(PeerEnvTest, GetUserEnvironsReportsStartFailure) {
  auto u = rig->AddUser();
  ASSERT_TRUE(u.ok());
  // The limit counts the user's running processes; its bus is one.
  ASSERT_TRUE(rig->StartSessionBus(*u).ok());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit none{0, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
  auto got = peer::GetUserEnvirons(u->uid);
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &saved), 0);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(absl::StartsWith(got.status().message(), "fork/exec /proc/self/exe: "))
      << got.status();
}

// Runs `cmd` after CloneEnvTo and reports the child's identity and variables.
struct Seen {
  std::string uid, gid, groups, port, mark, name;
};

Seen runReporting(process::Cmd cmd) {
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c",
              "echo \"$(id -u)\"; echo \"$(id -g)\"; echo \"$(id -G)\"; "
              "echo \"$QORV_ZAPP_PORT\"; echo \"$MARK\"; echo \"$QORV_ZAPP_NAME\""};
  cmd.dir = "/";
  process::Output out = process::RunCapture(cmd);
  EXPECT_TRUE(out.status.ok()) << out.status;
  std::vector<std::string> l = absl::StrSplit(out.stdout_text, '\n');
  l.resize(6);
  return {l[0], l[1], l[2], l[3], l[4], l[5]};
}

TEST_F(PeerEnvTest, CloneEnvToRunsAsUserWithGroupEqualToUid) {
  const User u = userWith({"PATH=/usr/bin:/bin", "MARK=user", "QORV_ZAPP_PORT=1111"});
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(u.gid, u.uid) << "the rig gives users a primary group of another number";

  process::Cmd cmd;
  cmd.env = Env{"QORV_ZAPP_PORT=4242", "QORV_ZAPP_NAME=demo", "MARK=child"};
  peer::linuxPeer p(u.uid);
  auto cleanup = p.CloneEnvTo(cmd);
  ASSERT_TRUE(cleanup.ok()) << cleanup.status();
  ASSERT_TRUE(cmd.cred.has_value());
  EXPECT_EQ(cmd.cred->uid, u.uid);
  EXPECT_EQ(cmd.cred->gid, u.uid);
  EXPECT_EQ(*cmd.env, (Env{"QORV_ZAPP_PORT=4242", "QORV_ZAPP_NAME=demo", "MARK=child",
                           "PATH=/usr/bin:/bin", "MARK=user"}));

  Seen s = runReporting(cmd);
  const std::string uid = std::to_string(u.uid);
  EXPECT_EQ(s.uid, uid);
  EXPECT_EQ(s.gid, uid) << "group id is the user id, not the primary group " << u.gid;
  EXPECT_EQ(s.groups, uid) << "no supplementary groups";
  EXPECT_EQ(s.port, "4242") << "the child's own port entry is kept";
  EXPECT_EQ(s.mark, "user") << "the user's entry wins over an earlier one";
  EXPECT_EQ(s.name, "demo");
  ASSERT_TRUE(*cleanup);
  (*cleanup)();  // does nothing, must not throw or crash
}

TEST_F(PeerEnvTest, CloneEnvToWithoutEnvironmentGivesOnlyTheUsersList) {
  const User u = userWith({"PATH=/usr/bin:/bin", "MARK=user"});
  ASSERT_FALSE(HasFailure());
  setenv("QORV_ZAPP_NAME", "inherited", 1);
  process::Cmd cmd;
  cmd.cred = process::Credential{0, 0};
  ASSERT_TRUE(peer::linuxPeer(u.uid).CloneEnvTo(cmd).ok());
  EXPECT_EQ(*cmd.env, (Env{"PATH=/usr/bin:/bin", "MARK=user"}));
  Seen s = runReporting(cmd);
  EXPECT_EQ(s.uid, std::to_string(u.uid));
  EXPECT_EQ(s.gid, std::to_string(u.uid));
  EXPECT_EQ(s.name, "") << "the proxy's own environment is not passed";
}

// For the proxy's own user the whole own environment is appended, so the
// child keeps its QORV_ZAPP_PORT unless the proxy's environment has one too.
// (Separate tests: the first answer for a user is cached per process.)
std::string ownUserChildPort(const char* own_port) {
  if (own_port) {
    setenv("QORV_ZAPP_PORT", own_port, 1);
  } else {
    unsetenv("QORV_ZAPP_PORT");
  }
  const Env own = ownEnviron();
  process::Cmd cmd;
  cmd.env = Env{"QORV_ZAPP_PORT=4242"};
  EXPECT_TRUE(peer::linuxPeer(getuid()).CloneEnvTo(cmd).ok());
  Env want = {"QORV_ZAPP_PORT=4242"};
  want.insert(want.end(), own.begin(), own.end());
  EXPECT_EQ(*cmd.env, want);
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "echo \"$QORV_ZAPP_PORT\""};
  process::Output out = process::RunCapture(cmd);
  EXPECT_TRUE(out.status.ok()) << out.status;
  return out.stdout_text;
}

TEST_F(PeerEnvTest, CloneEnvToOwnUserKeepsChildPort) {
  EXPECT_EQ(ownUserChildPort(nullptr), "4242\n");
}

TEST_F(PeerEnvTest, CloneEnvToOwnUserPortFromOwnEnvironmentWins) {
  EXPECT_EQ(ownUserChildPort("9999"), "9999\n");
}

TEST(EncodeEnvironsTest, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::vector<std::string> list;
    std::string want;
  } cases[] = {
      {{}, "[]"},
      {{"A=<b>&c"}, "[\"A=\\u003cb\\u003e\\u0026c\"]"},
      {{"Q=\"x\\y\"", "NL=a\nb\tc"}, "[\"Q=\\\"x\\\\y\\\"\",\"NL=a\\nb\\tc\"]"},
      {{"U=gr\xC3\xBC\xC3\x9F"}, "[\"U=gr\xC3\xBC\xC3\x9F\"]"},
      {{"BAD=\xFF"}, "[\"BAD=\xEF\xBF\xBD\"]"},
      {{"LS=\xE2\x80\xA8"}, "[\"LS=\\u2028\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer::EncodeEnvirons(c.list), c.want);
  }
}

}  // namespace
