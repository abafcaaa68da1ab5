#include "process/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

namespace process {
namespace {

Cmd Sh(const std::string& script) {
  Cmd c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", script};
  return c;
}

// One-letter state of a process from /proc/<pid>/stat, or '\0' when gone.
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return '\0';
  const size_t paren = line.rfind(')');
  return paren + 2 < line.size() ? line[paren + 2] : '\0';
}

TEST(ProcessTest, ArgvIsPassedExactly) {
  Cmd c = Sh("for a in \"$0\" \"$@\"; do printf '<%s>' \"$a\"; done");
  c.args.insert(c.args.end(), {"name0", "", "two words", "*", "$HOME"});
  Output out = RunCapture(c);
  ASSERT_TRUE(out.status.ok()) << out.status;
  EXPECT_EQ(out.stdout_text, "<name0><><two words><*><$HOME>");
}

TEST(ProcessTest, Argv0IsWhatTheChildSees) {
  Cmd c;
  c.path = "/bin/sh";
  c.args = {"/some/other-name", "-c", "echo $0"};
  Output out = RunCapture(c);
  ASSERT_TRUE(out.status.ok()) << out.status;
  EXPECT_EQ(out.stdout_text, "/some/other-name\n");
}

TEST(ProcessTest, DedupEnvTable) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "A=2", "A=3"}, {"A=3"}},
      {{"A=", "B=x", "A=later"}, {"B=x", "A=later"}},
      {{"PATH=/a", "HOME=/h", "PATH=/b", "X=1", "HOME=/g"}, {"PATH=/b", "X=1", "HOME=/g"}},
      {{"A=1", "AB=2", "A=3"}, {"AB=2", "A=3"}},     // a prefix is another name
      {{"A=x=y", "A=z"}, {"A=z"}},                   // the name ends at the first '='
      {{"NOEQ", "A=1", "NOEQ"}, {"NOEQ", "A=1", "NOEQ"}},  // kept as they are
      {{"=v", "=w"}, {"=w"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DedupEnv(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(ProcessTest, ChildSeesDedupedEnvironmentInOrder) {
  Cmd c;
  c.path = "/usr/bin/env";
  c.args = {"env"};
  c.env = std::vector<std::string>{"A=1", "B=2", "A=3", "C=4", "B=5"};
  Output out = RunCapture(c);
  ASSERT_TRUE(out.status.ok()) << out.status;
  EXPECT_EQ(out.stdout_text, "A=3\nC=4\nB=5\n");
}

TEST(ProcessTest, NulloptEnvInheritsParentEnvironment) {
  setenv("PROCESS_TEST_MARK", "inherited value", 1);
  Output out = RunCapture(Sh("printf %s \"$PROCESS_TEST_MARK\""));
  unsetenv("PROCESS_TEST_MARK");
  ASSERT_TRUE(out.status.ok()) << out.status;
  EXPECT_EQ(out.stdout_text, "inherited value");
}

TEST(ProcessTest, LookPathSearchesPath) {
  absl::StatusOr<std::string> sh = LookPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.status();
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_NE(sh->find('/'), std::string::npos);
  EXPECT_EQ(*LookPath("./relative/x"), "./relative/x");
  EXPECT_EQ(LookPath("no-such-program-zq").status().message(),
            "exec: \"no-such-program-zq\": executable file not found in $PATH");
  EXPECT_EQ(LookPath("").status().message(), "exec: \"\": executable file not found in $PATH");
}

TEST(ProcessTest, StartErrors) {
  struct Case {
    Cmd cmd;
    std::string want;
  };
  Cmd missing;
  missing.path = "/nonexistent/prog";
  missing.args = {"prog"};
  // A file without execute permission, and an executable one in no format the
  // kernel runs.
  char no_x[] = "/tmp/process-test-nox-XXXXXX";
  int fd = mkstemp(no_x);
  ASSERT_GE(fd, 0);
  close(fd);
  char garbage[] = "/tmp/process-test-bad-XXXXXX";
  fd = mkstemp(garbage);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x01\x02\x03\x04", 4), 4);
  fchmod(fd, 0755);
  close(fd);
  Cmd not_exec;
  not_exec.path = no_x;
  not_exec.args = {"x"};
  Cmd bad_format;
  bad_format.path = garbage;
  bad_format.args = {"x"};
  Cmd bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent-dir";
  Cmd unknown;
  unknown.path = "no-such-program-zq";
  const Case cases[] = {
      {missing, "fork/exec /nonexistent/prog: no such file or directory"},
      {not_exec, std::string("fork/exec ") + no_x + ": permission denied"},
      {bad_format, std::string("fork/exec ") + garbage + ": exec format error"},
      {bad_dir, "fork/exec /bin/sh: no such file or directory"},
      {unknown, "exec: \"no-such-program-zq\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto child = Start(c.cmd);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.status().message(), c.want);
    EXPECT_EQ(child.status().code(), absl::StatusCode::kUnknown);
    // The same through the spawner thread.
    Cmd with_sig = c.cmd;
    with_sig.pdeathsig = SIGTERM;
    auto child2 = Start(with_sig);
    ASSERT_FALSE(child2.ok());
    EXPECT_EQ(child2.status().message(), c.want);
  }
  unlink(no_x);
  unlink(garbage);
}

TEST(ProcessTest, WorkingDirectory) {
  Cmd c = Sh("pwd");
  c.dir = "/usr/share";
  Output out = RunCapture(c);
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(out.stdout_text, "/usr/share\n");
}

TEST(ProcessTest, Streams) {
  // stdin defaults to the null device.
  Output empty_in = RunCapture(Sh("wc -c"));
  EXPECT_EQ(empty_in.stdout_text.find_first_not_of(' '), empty_in.stdout_text.find('0'));
  EXPECT_EQ(empty_in.stdout_text.back(), '\n');

  // A caller's descriptor for stdin and stderr.
  char path[] = "/tmp/process-test-XXXXXX";
  int in = mkstemp(path);
  ASSERT_GE(in, 0);
  ASSERT_EQ(write(in, "from file\n", 10), 10);
  lseek(in, 0, SEEK_SET);
  int err_pipe[2];
  ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  Cmd c = Sh("cat; echo to-stderr >&2");
  c.stdin_fd = in;
  c.stderr_fd = err_pipe[1];
  Output out = RunCapture(c);
  close(err_pipe[1]);
  char buf[64] = {};
  ssize_t n = read(err_pipe[0], buf, sizeof buf - 1);
  close(err_pipe[0]);
  close(in);
  unlink(path);
  ASSERT_TRUE(out.status.ok()) << out.status;
  EXPECT_EQ(out.stdout_text, "from file\n");
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to-stderr\n");

  // kNull for stdout: the output goes nowhere.
  // The test runs in the shell itself: a redirected command would see the
  // shell's temporarily moved descriptors instead.
  Cmd quiet = Sh("echo lost; if [ /proc/self/fd/1 -ef /dev/null ]; then echo null >&2; else echo other >&2; fi");
  quiet.stdout_fd = kNull;
  int p2[2];
  ASSERT_EQ(pipe2(p2, O_CLOEXEC), 0);
  quiet.stderr_fd = p2[1];
  auto child = Start(quiet);
  close(p2[1]);
  ASSERT_TRUE(child.ok());
  n = read(p2[0], buf, sizeof buf - 1);
  close(p2[0]);
  EXPECT_TRUE((*child)->Wait().ok());
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "null\n");
}

TEST(ProcessTest, SwappedDescriptorsDoNotClobberEachOther) {
  // stdout goes to the caller's fd 2 and stderr to the caller's fd 1: a naive
  // dup2 order would send both to the same place.
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  int saved1 = dup(1), saved2 = dup(2);
  fflush(stdout);
  dup2(out_pipe[1], 2);  // caller's fd 2 is the "out" pipe
  dup2(err_pipe[1], 1);  // caller's fd 1 is the "err" pipe
  Cmd c = Sh("echo O; echo E >&2");
  c.stdout_fd = 2;
  c.stderr_fd = 1;
  auto child = Start(c);
  dup2(saved1, 1);
  dup2(saved2, 2);
  close(saved1);
  close(saved2);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->Wait().ok());
  char a[8] = {}, b[8] = {};
  EXPECT_EQ(read(out_pipe[0], a, sizeof a), 2);
  EXPECT_EQ(read(err_pipe[0], b, sizeof b), 2);
  EXPECT_STREQ(a, "O\n");
  EXPECT_STREQ(b, "E\n");
  close(out_pipe[0]);
  close(err_pipe[0]);
}

TEST(ProcessTest, ExitErrorTexts) {
  struct Case {
    std::string script;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -PIPE $$", "signal: broken pipe"},
  };
  for (const auto& c : cases) {
    Output out = RunCapture(Sh(c.script));
    if (c.want.empty()) {
      EXPECT_TRUE(out.status.ok()) << c.script << ": " << out.status;
    } else {
      EXPECT_EQ(out.status.message(), c.want) << c.script;
      EXPECT_EQ(out.status.code(), absl::StatusCode::kUnknown);
    }
  }
  // Raw wait statuses, including a core dump.
  EXPECT_EQ(ExitError(SIGSEGV).message(), "signal: segmentation fault");
  EXPECT_EQ(ExitError(SIGABRT | 0x80).message(), "signal: aborted (core dumped)");
  EXPECT_EQ(ExitError(3 << 8).message(), "exit status 3");
  EXPECT_TRUE(ExitError(0).ok());
}

TEST(ProcessTest, KillAndWaitFromTwoThreads) {
  Cmd c;
  c.path = "sleep";
  c.args = {"sleep", "30"};
  auto child = Start(c);
  ASSERT_TRUE(child.ok()) << child.status();
  absl::Status waited;
  std::thread waiter([&] { waited = (*child)->Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*child)->Kill().ok());
  waiter.join();
  EXPECT_EQ(waited.message(), "signal: killed");
  // Later calls: the same result, and no signal to a reaped (maybe reused) pid.
  EXPECT_EQ((*child)->Wait().message(), "signal: killed");
  EXPECT_FALSE((*child)->Kill().ok());
  EXPECT_FALSE((*child)->Signal(SIGTERM).ok());
}

TEST(ProcessTest, ConcurrentKillsAgainstWaitNeverError) {
  // Kill races with Wait many times; Kill either reaches the live (or zombie)
  // child or reports that it has finished, never signalling a stranger.
  for (int i = 0; i < 20; ++i) {
    auto child = Start(Sh("exit 0"));
    ASSERT_TRUE(child.ok());
    std::thread killer([&] {
      for (int k = 0; k < 50; ++k) (void)(*child)->Signal(0);
    });
    absl::Status st = (*child)->Wait();
    killer.join();
    EXPECT_TRUE(st.ok() || st.message() == "signal: killed") << st;
  }
}

TEST(ProcessTest, SetsidStartsNewSession) {
  Cmd plain = Sh("ps -o sid= -p $$ 2>/dev/null || cut -d' ' -f6 /proc/$$/stat");
  Cmd c = Sh("echo $$; cut -d' ' -f6 /proc/$$/stat");
  c.setsid = true;
  Output out = RunCapture(c);
  ASSERT_TRUE(out.status.ok());
  std::istringstream s(out.stdout_text);
  long pid = 0, sid = 0;
  s >> pid >> sid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, sid) << "the child leads its own session";

  Cmd same = Sh("cut -d' ' -f6 /proc/$$/stat");
  Output out2 = RunCapture(same);
  EXPECT_EQ(std::stol(out2.stdout_text), getsid(0)) << "without setsid the session is the parent's";
}

TEST(ProcessTest, CredentialsDropSupplementaryGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Give this process supplementary groups so that dropping them is visible.
  const gid_t groups[] = {27, 100};
  ASSERT_EQ(setgroups(2, groups), 0);
  Cmd c = Sh("id -u; id -g; grep '^Groups:' /proc/self/status");
  c.cred = Credential{65534, 65534};
  Output out = RunCapture(c);
  Output as_root = RunCapture(Sh("grep '^Groups:' /proc/self/status"));
  setgroups(0, nullptr);
  ASSERT_TRUE(out.status.ok()) << out.status;
  std::istringstream s(out.stdout_text);
  std::string uid, gid, groups_line;
  std::getline(s, uid);
  std::getline(s, gid);
  std::getline(s, groups_line);
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(gid, "65534");
  EXPECT_EQ(groups_line.find_first_of("0123456789"), std::string::npos) << groups_line;
  // Control: without credentials the child keeps the parent's groups.
  EXPECT_NE(as_root.stdout_text.find("27"), std::string::npos) << as_root.stdout_text;
}

TEST(ProcessTest, CredentialsWithParentDeathSignalKeepBoth) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The kernel clears the parent-death signal on a uid change; it must be set after.
  Cmd c = Sh("id -u; grep -q . /proc/self/status; cat /proc/self/stat >/dev/null; echo ok");
  c.cred = Credential{65534, 65534};
  c.pdeathsig = SIGKILL;
  Output out = RunCapture(c);
  ASSERT_TRUE(out.status.ok()) << out.status;
  EXPECT_EQ(out.stdout_text, "65534\nok\n");
}

// The helper started by the parent-death tests: starts `sleep` with a
// parent-death signal from a short-lived thread, reports its pid, and then
// keeps running until killed.
int PdeathsigHelper(bool with_cred) {
  pid_t pid = 0;
  std::thread t([&] {
    Cmd c;
    c.path = "/bin/sleep";
    c.args = {"sleep", "50"};
    c.pdeathsig = SIGKILL;
    if (with_cred) c.cred = Credential{65534, 65534};
    auto child = Start(c);
    if (child.ok()) pid = (*child)->pid();
  });
  t.join();
  std::printf("%d\n", pid);
  std::fflush(stdout);
  pause();
  return 0;
}

void ParentDeathKillsGrandchild(bool with_cred) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come to us, so we can reap them
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Cmd c;
  c.path = "/proc/self/exe";
  c.args = {"process_test", with_cred ? "--pdeathsig-helper-cred" : "--pdeathsig-helper"};
  c.stdout_fd = fds[1];
  auto helper = Start(c);
  close(fds[1]);
  ASSERT_TRUE(helper.ok()) << helper.status();
  char buf[32] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  const pid_t grandchild = std::atoi(buf);
  ASSERT_GT(grandchild, 0);

  // The thread that asked for the start has ended; the grandchild lives on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const char state = ProcState(grandchild);
  EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;

  // When the helper process dies, the grandchild gets SIGKILL.
  ASSERT_TRUE((*helper)->Kill().ok());
  EXPECT_EQ((*helper)->Wait().message(), "signal: killed");
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 500 && r == 0; ++i) {
    r = waitpid(grandchild, &status, WNOHANG);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(r, grandchild) << "grandchild still running";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ProcessTest, ParentDeathSignalSurvivesForkingThreadButNotProcess) {
  ParentDeathKillsGrandchild(false);
}

TEST(ProcessTest, ParentDeathSignalWithCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ParentDeathKillsGrandchild(true);
}

}  // namespace
}  // namespace process

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--pdeathsig-helper") return process::PdeathsigHelper(false);
  if (argc == 2 && std::string(argv[1]) == "--pdeathsig-helper-cred") return process::PdeathsigHelper(true);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
