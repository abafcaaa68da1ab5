// Self-installation of the bootstrap daemon, run as the real zintaro binary in
// a private mount namespace (sandbox.h) so nothing reaches the machine.
// Stand-ins, because this machine has no systemd as PID 1 and no display:
// systemctl and zenity are recording shell scripts first on PATH, and sudo is
// fake_sudo.c installed setuid root. Non-root runs use a temporary user made
// with useradd in the namespace's copy-on-write /etc.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"
#include "sandbox.h"
#include "zbootstrap/install_systemd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The exact unit the default install must write, shared with the render test below, so the file
// the binary writes and the output of buildServiceConf are held to the same bytes, including both
// doubled blank lines.
constexpr char kUnit[] =
    "[Unit]\n"
    "Description=zintaro bootstrap service\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/zintaro.bootstrap -install=false\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "StartLimitInterval=3\n"
    "RestartPreventExitStatus=SIGKILL\n"
    "\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n"
    "\n";

// The password contains an inner space: the zenity test pads it with two spaces on each side and
// expects sudo to receive only the inner text, so trimming must remove the outer spaces but keep
// this one.
constexpr char kPassword[] = "s3cret pw";

// status stays -1 when the child cannot start or ends with a Wait error that is not "exit status
// N"; a clean exit gives 0.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Keeps the setuid, setgid and sticky bits as well as the permissions, and returns 0 when stat
// fails, so a missing file never matches 0755.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class InstallTest : public ::testing::Test {
 protected:
  // Clears the contents of the install directories, not the directories themselves, and removes
  // the cache, so every test starts with nothing installed; main enters the sandbox first, so
  // these deletions stay inside the private namespace.
  void SetUp() override {
    for (const char* d : {"/usr/local/bin", "/usr/lib/systemd/system"}) {
      for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    }
    fs::remove_all("/var/cache/zintaro.bootstrap");
    dir_ = zbtest::MakeTempDir("zbi");
    stubs_ = dir_ + "/stubs";
    fs::create_directory(stubs_);
    // Made searchable by everyone so that a child running as a temporary user can find the stubs
    // through PATH.
    chmod(stubs_.c_str(), 0755);
    sudo_dir_ = dir_ + "/sudo";
    fs::create_directory(sudo_dir_);
    // Mode 0600 still works because the sudo binary runs setuid root when it reads this file.
    zbtest::WriteFile(sudo_dir_ + "/expected", std::string(kPassword) + "\n", 0600);
    // The stub appends its arguments, joined by spaces, to systemctl.log; ExpectInstalled compares
    // the whole log, so both the order and the number of calls are checked.
    zbtest::WriteFile(stubs_ + "/systemctl",
                      "#!/bin/sh\necho \"$*\" >> " + dir_ + "/systemctl.log\n", 0755);
    // The bytes of the program under test, used to make copies and as the expected content of each
    // installed copy.
    binary_ = zbtest::ReadFile(ZINTARO_BIN);
    // A copy any user can run, under the daemon's program name.
    bin_ = dir_ + "/bin";
    fs::create_directory(bin_);
    chmod(bin_.c_str(), 0755);
    exe_ = bin_ + "/zintaro.bootstrap";
    zbtest::WriteFile(exe_, binary_, 0755);
  }
  // Removes only dir_; anything installed under /usr or /var is cleared by the next SetUp.
  void TearDown() override { fs::remove_all(dir_); }

  // Truncates the log, so a test can check that zenity was never run; the stub logs its arguments,
  // then runs `script`, whose output and exit status become zenity's answer.
  void Zenity(const std::string& script) {
    zbtest::WriteFile(dir_ + "/zenity.log", "", 0666);  // zenity runs as the user
    zbtest::WriteFile(stubs_ + "/zenity",
                      "#!/bin/sh\necho \"$@\" >> " + dir_ + "/zenity.log\n" + script, 0755);
  }
  // Setuid root needs both root ownership and mode 04755; a failed ASSERT here returns from this
  // helper only.
  void InstallFakeSudo() {
    const std::string sudo = stubs_ + "/sudo";
    zbtest::WriteFile(sudo, zbtest::ReadFile(FAKE_SUDO_BIN), 0755);
    ASSERT_EQ(chown(sudo.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(sudo.c_str(), 04755), 0);
  }
  // The counter is static, so it persists across tests and loop iterations: with pid 1234567 the
  // names are "zbi34567u1", then "zbi34567u2". Returns 0 when the lookup fails, after recording
  // the failure.
  uid_t TempUser() {
    static int n = 0;
    const std::string name = "zbi" + std::to_string(getpid() % 100000) + "u" + std::to_string(++n);
    process::Cmd add;
    add.path = "useradd";
    add.args = {"useradd", "-M", "-d", dir_, name};
    EXPECT_TRUE(process::RunCapture(add).status.ok());
    struct passwd* pw = getpwnam(name.c_str());
    EXPECT_NE(pw, nullptr);
    return pw ? pw->pw_uid : 0;
  }

  // Runs the binary at `path` as `argv0 args...`; `stdin_text` is its input.
  Outcome Exec(const std::string& path, std::vector<std::string> argv, const std::string& path_env,
           std::optional<uid_t> uid = std::nullopt, const std::string& stdin_text = "") {
    process::Cmd cmd;
    cmd.path = path;
    cmd.args = std::move(argv);
    // Replaces the whole environment: PATH alone decides which systemctl, zenity and sudo are
    // found, and FAKE_SUDO_DIR tells sudo where to write its records.
    cmd.env = std::vector<std::string>{"PATH=" + path_env, "HOME=" + dir_, "FAKE_SUDO_DIR=" + sudo_dir_,
                                       "LANG=C.UTF-8"};
    // Input comes from a file, so the child sees EOF right after `stdin_text`; an empty string
    // means immediate EOF.
    const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    zbtest::WriteFile(in, stdin_text);
    int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cmd.stdin_fd = in_fd;
    cmd.stdout_fd = out_fd;
    cmd.stderr_fd = err_fd;
    if (uid) {
      struct passwd* pw = getpwuid(*uid);
      // Falls back to a group equal to the uid when the user has no passwd entry.
      cmd.cred = process::Credential{*uid, pw ? pw->pw_gid : *uid};
    }
    Outcome r;
    auto child = process::Start(cmd);
    // The parent closes its descriptors right after Start and reads the output files only after
    // Wait returns.
    close(in_fd);
    close(out_fd);
    close(err_fd);
    EXPECT_TRUE(child.ok()) << child.status();
    if (!child.ok()) return r;
    absl::Status st = (*child)->Wait();
    r.status = 0;
    if (!st.ok()) {
      std::string m(st.message());
      // Treats a message that starts with "exit status " as an exit code: "exit status 255" gives
      // substr(12) = "255", then 255. Any other error gives -1.
      r.status = m.rfind("exit status ", 0) == 0 ? std::stoi(m.substr(12)) : -1;
    }
    r.out = zbtest::ReadFile(out);
    r.err = zbtest::ReadFile(err);
    return r;
  }

  // Everything a finished installation leaves.
  void ExpectInstalled() {
    EXPECT_EQ(zbtest::ReadFile("/usr/local/bin/zintaro.bootstrap"), binary_);
    EXPECT_EQ(Mode("/usr/local/bin/zintaro.bootstrap"), 0755u);
    EXPECT_EQ(zbtest::ReadFile("/usr/lib/systemd/system/zintaro.bootstrap.service"), kUnit);
    // The cached copy lives under proxies/ and is named by the MD5 hex digest of the binary.
    const std::string cached = "/var/cache/zintaro.bootstrap/proxies/" + zbtest::Md5Hex(binary_);
    EXPECT_EQ(zbtest::ReadFile(cached), binary_);
    EXPECT_EQ(Mode(cached), 0755u);
    EXPECT_EQ(zbtest::ReadFile(dir_ + "/systemctl.log"),
              "daemon-reload\nenable zintaro.bootstrap\nrestart zintaro.bootstrap\n");
  }
  void ExpectNothingInstalled() {
    EXPECT_FALSE(fs::exists("/usr/local/bin/zintaro.bootstrap"));
    EXPECT_FALSE(fs::exists("/usr/lib/systemd/system/zintaro.bootstrap.service"));
    EXPECT_FALSE(fs::exists("/var/cache/zintaro.bootstrap"));
    // An absent log means systemctl was never called.
    EXPECT_FALSE(fs::exists(dir_ + "/systemctl.log"));
  }

  // The stubs come first, so they shadow any program of the same name in /usr/bin or /bin.
  std::string Stubs() const { return stubs_ + ":/usr/bin:/bin"; }

  std::string dir_, stubs_, sudo_dir_, bin_, exe_, binary_;
};

// Zenity is set to fail and sudo is installed, so any attempt to prompt or escalate would show up
// in zenity.log or in sudo's argv record.
TEST_F(InstallTest, RootInstallsUnderAnyNameWithoutPrompt) {
  Zenity("exit 1\n");
  InstallFakeSudo();
  const std::string other = bin_ + "/some-installer";
  zbtest::WriteFile(other, binary_, 0755);
  Outcome r = Exec(other, {other}, Stubs());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  ExpectInstalled();
  EXPECT_EQ(zbtest::ReadFile(dir_ + "/zenity.log"), "");
  EXPECT_FALSE(fs::exists(sudo_dir_ + "/argv"));
}

// The old file has mode 0600; ExpectInstalled checks that both its content and its mode are
// replaced.
TEST_F(InstallTest, ReplacesAnotherFileAtTheInstallPath) {
  zbtest::WriteFile("/usr/local/bin/zintaro.bootstrap", "#!/bin/sh\necho old\n", 0600);
  Outcome r = Exec(exe_, {"zintaro.bootstrap", "-install"}, Stubs());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectInstalled();
}

// The binary runs from the install path itself with mode 0700 and a stale unit; the unit must
// still be rewritten and the mode reset to 0755.
TEST_F(InstallTest, InstalledDaemonStartedByHandReinstallsItself) {
  zbtest::WriteFile("/usr/local/bin/zintaro.bootstrap", binary_, 0700);
  zbtest::WriteFile("/usr/lib/systemd/system/zintaro.bootstrap.service", "stale");
  Outcome r = Exec("/usr/local/bin/zintaro.bootstrap", {"/usr/local/bin/zintaro.bootstrap"}, Stubs());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectInstalled();
}

// No systemctl can be found on this PATH, so the test checks only the files and not the log.
TEST_F(InstallTest, MissingSystemctlStillSucceeds) {
  Outcome r = Exec(exe_, {"zintaro.bootstrap", "-install"}, dir_ + "/nowhere");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(zbtest::ReadFile("/usr/local/bin/zintaro.bootstrap"), binary_);
  EXPECT_EQ(zbtest::ReadFile("/usr/lib/systemd/system/zintaro.bootstrap.service"), kUnit);
}

// -h exits 0 and prints usage on stderr; an unknown flag exits 2 before installing anything.
TEST_F(InstallTest, HelpAndBadFlags) {
  Outcome help = Exec(exe_, {"zintaro.bootstrap", "-h"}, Stubs());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-install"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("force install self to system and enable autostart (default true)"),
            std::string::npos)
      << help.err;
  Outcome bad = Exec(exe_, {"zintaro.bootstrap", "-nosuch"}, Stubs());
  EXPECT_EQ(bad.status, 2);
  ExpectNothingInstalled();
}

// The message names the program as argv[0] was given: the full path in the first run, the bare
// name in the second.
TEST_F(InstallTest, ServingNeedsRoot) {
  const uid_t uid = TempUser();
  Outcome r = Exec(exe_, {exe_, "-install=false"}, Stubs(), uid);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "The " + exe_ + " must run as root user\n");
  Outcome named = Exec(exe_, {"zintaro.bootstrap", "-install=false"}, Stubs(), uid);
  EXPECT_EQ(named.out, "The zintaro.bootstrap must run as root user\n");
}

// The password must reach sudo only on its standard input, trimmed and followed by one newline,
// never through its environment; -S appears in sudo's arguments.
TEST_F(InstallTest, PasswordFromZenityReachesSudoOnlyOnItsInput) {
  Zenity("printf '  " + std::string(kPassword) + "  \\n'\n");
  InstallFakeSudo();
  Outcome r = Exec(exe_, {"zintaro.bootstrap", "-install"}, Stubs(), TempUser());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "zintaro bootstrap 安装成功!\n");
  EXPECT_EQ(zbtest::ReadFile(dir_ + "/zenity.log"), "--password --title zintaro需要特权执行安装过程\n");
  EXPECT_EQ(zbtest::ReadFile(sudo_dir_ + "/argv"), "-E\n-S\n" + exe_ + "\n-install\n");
  EXPECT_EQ(zbtest::ReadFile(sudo_dir_ + "/stdin"), std::string(kPassword) + "\n");
  const std::string env = zbtest::ReadFile(sudo_dir_ + "/environ");
  EXPECT_EQ(env.find(kPassword), std::string::npos);
  EXPECT_NE(env.find("QORV_ZINTARO_CMD=zintaro.bootstrap\n"), std::string::npos) << env;
  ExpectInstalled();
}

// In both cases the password comes from the child's own standard input, which sudo inherits, and
// sudo is called without -S.
TEST_F(InstallTest, WithoutZenitySudoAsksOnTheTerminal) {
  struct Case {
    const char* name;
    bool zenity_installed;
    std::string zenity_message;
  } cases[] = {
      {"zenity fails", true, "\"\" with exit status 1"},
      {"zenity missing", false, "\"\" with exec: \"zenity\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    // Resets the fixture for each case; the fixture's own TearDown still runs once after the test.
    TearDown();
    SetUp();
    if (c.zenity_installed) Zenity("exit 1\n");
    InstallFakeSudo();
    // PATH holds only the stubs, so in the "zenity missing" case no system zenity can be found.
    Outcome r = Exec(exe_, {"zintaro.bootstrap", "-install"}, stubs_, TempUser(), std::string(kPassword) + "\n");
    EXPECT_EQ(r.status, 0) << c.name << r.out << r.err;
    EXPECT_EQ(r.out, "无法通过图形界面获取密码，尝试使用sudo执行 " + c.zenity_message +
                         "\nzintaro bootstrap 安装成功!\n")
        << c.name;
    EXPECT_EQ(zbtest::ReadFile(sudo_dir_ + "/argv"), "-E\n" + exe_ + "\n-install\n") << c.name;
    ExpectInstalled();
  }
}

// The wrong answer reaches sudo, which exits 1; the binary then exits 1 and leaves nothing
// installed.
TEST_F(InstallTest, WrongPasswordFailsWithStatusOne) {
  Zenity("echo wrong\n");
  InstallFakeSudo();
  Outcome r = Exec(exe_, {"zintaro.bootstrap", "-install"}, Stubs(), TempUser());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "zintaro bootstrap 授权失败, 请尝试重新安装.\n");
  EXPECT_EQ(zbtest::ReadFile(sudo_dir_ + "/stdin"), "wrong\n");
  ExpectNothingInstalled();
}

// SystemdConf on its own: rendering and the session variant.
TEST(SystemdConfTest, RendersBothTemplatesByteForByte) {
  using zbootstrap::SystemdConf;
  // The session variant drops the Type and Restart lines and a blank line, an empty WantedBy drops
  // the [Install] section, and special characters and "{{y}}" pass through unchanged.
  struct Case {
    SystemdConf conf;
    std::string text;
  } cases[] = {
      {{"zintaro.bootstrap", "zintaro bootstrap service", "/usr/local/bin/zintaro.bootstrap -install=false",
        "default.target", false},
       kUnit},
      {{"x", "d", "/bin/x -a", "", false},
       "[Unit]\nDescription=d\nAfter=network.target\n\n[Service]\nType=simple\nExecStart=/bin/x -a\n"
       "Restart=always\nRestartSec=5\nStartLimitInterval=3\nRestartPreventExitStatus=SIGKILL\n\n\n"},
      {{"x", "a&b <c> \"q\"", "/bin/x {{y}}", "multi-user.target", true},
       "[Unit]\nDescription=a&b <c> \"q\"\nAfter=network.target\n[Service]\nExecStart=/bin/x {{y}}\n\n"
       "\n[Install]\nWantedBy=multi-user.target\n\n"},
      {{"x", "d", "/bin/x", "", true}, "[Unit]\nDescription=d\nAfter=network.target\n[Service]\nExecStart=/bin/x\n\n\n"},
  };
  for (const Case& c : cases) {
    auto text = c.conf.buildServiceConf();
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(*text, c.text) << c.conf.String();
  }
}

// An Exec with a leading space is rejected by both InstallFrom and installExec, and the message
// embeds String(); with an empty source path, installExec succeeds even though Exec is empty.
TEST(SystemdConfTest, ExecMustNameAPath) {
  zbootstrap::SystemdConf conf{"x", "d", " /bin/x", "default.target", false};
  EXPECT_EQ(conf.InstallFrom("/bin/true").message(),
            "There must have valid Exec field in {Name:x Description:d Exec: /bin/x WantedBy:default.target "
            "IsSession:false}");
  conf.Exec = "";
  EXPECT_EQ(conf.installExec("/bin/true").message(),
            "There must have valid Exec field in {Name:x Description:d Exec: WantedBy:default.target "
            "IsSession:false}");
  EXPECT_TRUE(conf.installExec("").ok());
}

// For a session unit, the program is copied to the first word of Exec with mode 0755, the unit
// goes under $HOME/.config/systemd/user, and systemctl is run with --user.
TEST(SystemdConfTest, SessionUnitGoesToHomeAndSystemctlUser) {
  const std::string home = zbtest::MakeTempDir("zbhome");
  const std::string stubs = home + "/stubs";
  fs::create_directory(stubs);
  zbtest::WriteFile(stubs + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + home + "/systemctl.log\n", 0755);
  const std::string old_path = getenv("PATH"), old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("PATH", (stubs + ":/usr/bin:/bin").c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  zbtest::WriteFile(home + "/src", "program");
  zbootstrap::SystemdConf conf{"my.agent", "an agent", home + "/bin/agent --serve", "default.target", true};
  EXPECT_EQ(conf.serviceFile(), home + "/.config/systemd/user/my.agent.service");
  absl::Status st = conf.InstallFrom(home + "/src");
  // PATH and HOME are restored before the ASSERT, so a failure cannot leave the process
  // environment changed for later tests.
  setenv("PATH", old_path.c_str(), 1);
  setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(zbtest::ReadFile(home + "/bin/agent"), "program");
  EXPECT_EQ(Mode(home + "/bin/agent"), 0755u);
  EXPECT_EQ(zbtest::ReadFile(home + "/.config/systemd/user/my.agent.service"),
            "[Unit]\nDescription=an agent\nAfter=network.target\n[Service]\nExecStart=" + home +
                "/bin/agent --serve\n\n\n[Install]\nWantedBy=default.target\n\n");
  EXPECT_EQ(zbtest::ReadFile(home + "/systemctl.log"),
            "--user daemon-reload\n--user enable my.agent\n--user restart my.agent\n");
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  // Entered before gtest starts, so every test, including each SetUp that deletes system
  // directories, runs inside the private namespace.
  zbtest::EnterSandbox();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
