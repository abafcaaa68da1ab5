// Which role the executable runs, by program name and QORV_ZINTARO_CMD.
//
// Roles are told apart by what they do first: a role that is not part of the
// build prints "zintaro: the <role> role is not built yet" and exits 255; the
// bootstrap daemon, given -h, prints its usage (with -install) and exits 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "gtest/gtest.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct RunResult {
  std::string out, err;
  absl::Status status;
};

// Runs `binary` with argv[0] = `argv0`, the argument -h, and a clean
// environment holding QORV_ZINTARO_CMD when `cmd` is given.
RunResult RunAs(const std::string& binary, const std::string& argv0, std::optional<std::string> cmd) {
  char err_path[] = "/tmp/roles-test-err-XXXXXX";
  const int err_fd = mkstemp(err_path);
  process::Cmd c;
  c.path = binary;
  c.args = {argv0, "-h"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (cmd) env.push_back("QORV_ZINTARO_CMD=" + *cmd);
  c.env = env;
  c.stderr_fd = err_fd;
  process::Output out = process::RunCapture(c);
  RunResult r;
  r.out = out.stdout_text;
  r.status = out.status;
  lseek(err_fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(err_fd, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(err_fd);
  unlink(err_path);
  return r;
}

// The stamp line the binary writes first on standard error ("" when none).
std::string StampOf(const std::string& err) {
  static const std::regex stamp("^[0-9]{14}\\.[0-9a-f]{40}\n");
  std::smatch m;
  return std::regex_search(err, m, stamp) ? m.str() : "";
}

enum class Role { kBootstrap, kProxy, kLauncher, kBundler, kZcg, kDebugger, kInstaller };

const char* NotBuiltName(Role r) {
  switch (r) {
    case Role::kLauncher: return "launcher";
    case Role::kBundler: return "bundler";
    case Role::kZcg: return "client code generator";
    case Role::kDebugger: return "debugger";
    case Role::kInstaller: return "bootstrap installer";
    default: return nullptr;
  }
}

void ExpectRole(const RunResult& r, Role role, const std::string& argv0) {
  const std::string err = r.err.substr(StampOf(r.err).size());
  if (role == Role::kBootstrap) {
    EXPECT_TRUE(r.status.ok()) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(err.rfind("Usage of " + argv0 + ":\n  -install\n", 0), 0u) << err;
    return;
  }
  EXPECT_EQ(r.status.message(), "exit status 255");
  EXPECT_EQ(r.out, std::string("zintaro: the ") + NotBuiltName(role) + " role is not built yet\n");
  EXPECT_EQ(err, "");
}

TEST(RolesTest, SelectionTable) {
  const std::string bin = Env("ZINTARO_BIN");
  ASSERT_FALSE(bin.empty()) << "ZINTARO_BIN names the executable";
  struct Case {
    std::string argv0;
    std::optional<std::string> cmd;
    Role role;
  };
  const Case cases[] = {
      // The program name.
      {"/usr/local/bin/zintaro-launcher", std::nullopt, Role::kLauncher},
      {"/usr/local/bin/zintaro-launcher.exe", std::nullopt, Role::kLauncher},
      {"/usr/local/bin/zintaro-launcher/", std::nullopt, Role::kLauncher},
      {"zintaro-zcg", std::nullopt, Role::kZcg},
      {"zintaro-zcg.exe", std::nullopt, Role::kZcg},
      {"./zintaro-bundler.exe", std::nullopt, Role::kBundler},
      {"zintaro-debugger", std::nullopt, Role::kDebugger},
      {"__install_bootstrap__", std::nullopt, Role::kInstaller},
      {"/usr/local/bin/zintaro.bootstrap", std::nullopt, Role::kBootstrap},
      {"zintaro.bootstrap.exe", std::nullopt, Role::kBootstrap},
      {"bootstrap", std::nullopt, Role::kBootstrap},
      // The program name wins over the variable.
      {"/usr/bin/zintaro-bundler", std::string("zintaro-debugger"), Role::kBundler},
      {"bootstrap", std::string("zintaro-launcher"), Role::kBootstrap},
      // Any other name: the variable.
      {"/opt/x/zintaro", std::string("zintaro-launcher"), Role::kLauncher},
      {"/opt/x/zintaro", std::string("zintaro-debugger"), Role::kDebugger},
      {"/opt/x/zintaro", std::string("__install_bootstrap__"), Role::kInstaller},
      {"zintaro-debugger.exe", std::string("zintaro-zcg.exe"), Role::kZcg},  // no .exe twin for the debugger
      // Case and blanks matter; nothing matching falls back to the daemon.
      {"Zintaro-Launcher", std::nullopt, Role::kBootstrap},
      {"ZINTARO-LAUNCHER", std::string("Zintaro-launcher"), Role::kBootstrap},
      {"/opt/x/zintaro", std::string(" zintaro-launcher"), Role::kBootstrap},
      {"/opt/x/zintaro", std::string("zintaro-launcher "), Role::kBootstrap},
      {"/opt/x/zintaro", std::string("zintaro-launcher\n"), Role::kBootstrap},
      {"zintaro-launcher ", std::nullopt, Role::kBootstrap},
      {"/opt/x/zintaro", std::string(""), Role::kBootstrap},
      {"/opt/x/zintaro", std::nullopt, Role::kBootstrap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0 + " with " + (c.cmd ? "QORV_ZINTARO_CMD=[" + *c.cmd + "]" : "no variable"));
    ExpectRole(RunAs(bin, c.argv0, c.cmd), c.role, c.argv0);
  }
}

TEST(RolesTest, FileNamesThroughLinksAndCopies) {
  const std::string bin = Env("ZINTARO_BIN");
  ASSERT_FALSE(bin.empty());
  char tmpl[] = "/tmp/roles-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  fs::create_symlink(bin, dir + "/zintaro-launcher");
  fs::create_symlink(bin, dir + "/zintaro-launcher.exe");
  fs::copy_file(bin, dir + "/zintaro-debugger");
  fs::copy_file(bin, dir + "/zintaro-Debugger");
  fs::permissions(dir + "/zintaro-debugger", fs::perms::owner_all, fs::perm_options::add);
  fs::permissions(dir + "/zintaro-Debugger", fs::perms::owner_all, fs::perm_options::add);
  struct Case {
    std::string file;
    Role role;
  };
  const Case cases[] = {
      {"zintaro-launcher", Role::kLauncher},
      {"zintaro-launcher.exe", Role::kLauncher},
      {"zintaro-debugger", Role::kDebugger},
      {"zintaro-Debugger", Role::kBootstrap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file;
    ExpectRole(RunAs(path, path, std::nullopt), c.role, path);
  }
  fs::remove_all(dir);
}

TEST(RolesTest, BuildStampGoesToStandardErrorOnly) {
  const std::string bin = Env("ZINTARO_BIN");
  const std::string src = ZINTARO_SRC;
  ASSERT_FALSE(bin.empty());
  RunResult r = RunAs(bin, "zintaro-launcher", std::nullopt);
  const bool checkout = !src.empty() && fs::exists(src + "/.git");
  if (!checkout) {
    EXPECT_EQ(r.err, "");
    GTEST_SKIP() << "built outside a git checkout: no stamp";
  }
  // Exactly the stamp line, and nothing of it on standard output.
  const std::string stamp = StampOf(r.err);
  ASSERT_EQ(stamp.size(), 56u) << r.err;
  EXPECT_EQ(r.err, stamp);
  EXPECT_EQ(r.out.find(stamp.substr(0, 14)), std::string::npos);
  // The revision is a commit of this checkout.
  process::Cmd git;
  git.path = "git";
  git.args = {"git", "-C", src, "cat-file", "-t", stamp.substr(15, 40)};
  process::Output o = process::RunCapture(git);
  EXPECT_EQ(o.stdout_text, "commit\n") << o.status;

  // Every role writes it, the fallback too.
  RunResult daemon = RunAs(bin, "/opt/x/zintaro", std::nullopt);
  EXPECT_EQ(daemon.err.rfind(stamp, 0), 0u);
}

TEST(RolesTest, EmptyStampWritesNothing) {
  const std::string bin = ZINTARO_NOSTAMP_BIN;
  ASSERT_FALSE(bin.empty());
  RunResult r = RunAs(bin, "zintaro-launcher", std::nullopt);
  EXPECT_EQ(r.err, "");
  ExpectRole(r, Role::kLauncher, "zintaro-launcher");
  RunResult daemon = RunAs(bin, "zintaro.bootstrap", std::nullopt);
  EXPECT_EQ(daemon.err.rfind("Usage of zintaro.bootstrap:", 0), 0u) << daemon.err;
}

// The variable is read and dropped before the role runs: the session probe,
// which prints its own environment when it finds no session bus, shows what
// the role was given.
TEST(RolesTest, RoleVariableIsGoneFromTheRolesEnvironment) {
  const std::string bin = Env("ZINTARO_BIN");
  ASSERT_FALSE(bin.empty());
  const std::string bus = "/run/user/" + std::to_string(getuid()) + "/bus";
  if (fs::exists(bus)) GTEST_SKIP() << bus << " exists: the probe would print the bus's list";
  process::Cmd c;
  c.path = bin;
  c.args = {"/opt/x/zintaro"};
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ZT_MARKER=kept",
                                   "QORV_ZINTARO_CMD=__detect_user_environs__"};
  c.stderr_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  process::Output out = process::RunCapture(c);
  close(c.stderr_fd);
  ASSERT_TRUE(out.status.ok()) << out.status;
  EXPECT_EQ(out.stdout_text,
            "[\"PATH=/usr/bin:/bin\",\"ZT_MARKER=kept\",\"DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus +
                "\"]\n");
}

}  // namespace
