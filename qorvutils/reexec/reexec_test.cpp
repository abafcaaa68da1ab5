/*
 * Tests the role registry: BaseName on a table of paths, the fields Command sets, Init's candidate
 * order and exact-match lookup, the fatal duplicate registration, and a child actually started
 * again through /proc/self/exe. main doubles as a dispatcher. When the binary is started under one
 * of the two test role names, it registers those roles and runs one instead of gtest, which is how
 * children made by Command reach ChildRole and MiddleRole.
 */
#include "qorvutils/reexec/reexec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"

namespace reexec {
namespace {

TEST(BaseNameTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"zintaro-proxy", "zintaro-proxy"},
      {"/usr/local/bin/zintaro-proxy", "zintaro-proxy"},
      {"/usr/local/bin/zintaro-proxy/", "zintaro-proxy"},
      {"/usr/local/bin/zintaro-proxy.exe//", "zintaro-proxy.exe"},
      {"./zintaro-launcher", "zintaro-launcher"},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
  };
  // Streaming `in` names the failing path in the message.
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(CommandTest, Fields) {
  process::Cmd c = Command({"__detect_user_environs__", "-x"});
  EXPECT_EQ(c.path, "/proc/self/exe");
  EXPECT_EQ(c.args, (std::vector<std::string>{"__detect_user_environs__", "-x"}));
  EXPECT_EQ(c.pdeathsig, SIGTERM);
  EXPECT_FALSE(c.env.has_value());
  EXPECT_FALSE(c.cred.has_value());
  EXPECT_FALSE(c.setsid);
}

// The registry is process-wide, so dispatch is tested in fresh processes.
TEST(InitDeathTest, OrderAndFallback) {
  // The "threadsafe" style starts the test binary over for each death test, so every case begins
  // with an empty registry and Register does not fail on names from an earlier case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [](std::string argv0, std::vector<std::string> extra) {
    Register("first", [] { std::fprintf(stderr, "ran first\n"); });
    Register("second", [] { std::fprintf(stderr, "ran second\n"); });
    SetArgs({argv0, "-flag"});
    const bool ran = Init(extra);
    std::fprintf(stderr, "init %s\n", ran ? "true" : "false");
    std::exit(0);
  };
  struct Case {
    std::string argv0;
    std::vector<std::string> extra;
    std::string want;
  };
  // Matching is exact: case, leading or trailing spaces and the empty name all miss. The program's
  // base name wins even when an extra name is also registered.
  const Case cases[] = {
      {"/bin/first", {"second"}, "^ran first\ninit true\n$"},        // program name wins
      {"/bin/first/", {}, "^ran first\ninit true\n$"},
      {"/bin/other", {"second"}, "^ran second\ninit true\n$"},
      {"/bin/other", {"nope", "second", "first"}, "^ran second\ninit true\n$"},  // first registered candidate
      {"/bin/other", {""}, "^init false\n$"},
      {"/bin/other", {" second"}, "^init false\n$"},
      {"/bin/First", {"Second "}, "^init false\n$"},
      {"/bin/other", {}, "^init false\n$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(run(c.argv0, c.extra), testing::ExitedWithCode(0), c.want) << c.argv0;
  }
}

TEST(RegisterDeathTest, DuplicateIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Register("zintaro-proxy", [] {});
        Register("zintaro-proxy", [] {});
        std::exit(0);
      },
      testing::ExitedWithCode(2), "^reexec func already registered under name \"zintaro-proxy\"\n$");
  // This block needs no exit call, because the second Register ends the process. The expected text
  // shows that the quoted name has its tab escaped as a backslash followed by t.
  EXPECT_EXIT(
      {
        Register("tab\tname", [] {});
        Register("tab\tname", [] {});
      },
      testing::ExitedWithCode(2), "^reexec func already registered under name \"tab\\\\tname\"\n$");
}

// A child started by Command runs this test binary through /proc/self/exe;
// main dispatches it by its argv[0] to the role below, which reports its
// parent's pid and waits to be ended by the parent-death signal.
void ChildRole() {
  // This line travels through the pipe to the test. pause then waits for SIGTERM; exit status 3 is
  // reached only if pause returns, which the test counts as a failure.
  std::printf("child %d of %d\n", getpid(), getppid());
  std::fflush(stdout);
  pause();
  _exit(3);
}

TEST(CommandTest, ChildRunsRoleByNameAndDiesWithParent) {
  // As subreaper, this process adopts the grandchild when the middle process dies, so waitpid
  // below can reap it and read how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  // Close-on-exec keeps the read end out of the children started below.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // An intermediate process starts the role child, so that its death can be
  // observed from here.
  process::Cmd mid;
  mid.path = "/proc/self/exe";
  mid.args = {"reexec-test-middle"};
  mid.stdout_fd = fds[1];
  auto middle = process::Start(mid);
  // Dropping this process's write end lets read return 0 if every child exits without writing.
  close(fds[1]);
  ASSERT_TRUE(middle.ok()) << middle.status();
  char buf[64] = {};
  size_t got = 0;
  // Reading stops at a newline, at end of file, or after 63 bytes. At most sizeof buf - 1 bytes
  // are filled, so buf stays NUL-terminated for sscanf.
  while (got < sizeof buf - 1) {
    ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (std::string(buf).find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  int child = 0, parent = 0;
  ASSERT_EQ(std::sscanf(buf, "child %d of %d", &child, &parent), 2) << buf;
  // The reported parent must be the middle process, which shows the child was started by Command
  // inside MiddleRole.
  EXPECT_EQ(parent, (*middle)->pid());

  // Killing the middle process is what should deliver the child's parent-death signal, SIGTERM.
  ASSERT_TRUE((*middle)->Kill().ok());
  (void)(*middle)->Wait();
  int status = 0;
  pid_t r = 0;
  // The loop polls up to 500 times at 10 ms each, about 5 seconds in all.
  for (int i = 0; i < 500 && r == 0; ++i) {
    r = waitpid(child, &status, WNOHANG);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The flag is cleared before the asserts, because a failing ASSERT returns early and would
  // otherwise leave it set.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(r, child);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

void MiddleRole() {
  process::Cmd c = Command({"reexec-test-child"});
  auto child = process::Start(c);
  // Exit status 4 marks a failed start, as distinct from a normal finish (0).
  if (!child.ok()) _exit(4);
  (void)(*child)->Wait();
  _exit(0);
}

}  // namespace
}  // namespace reexec

int main(int argc, char** argv) {
  // With argc 0 the name is ".", which falls through to gtest.
  const std::string name = reexec::BaseName(argc > 0 ? argv[0] : "");
  if (name == "reexec-test-child" || name == "reexec-test-middle") {
    reexec::Register("reexec-test-child", reexec::ChildRole);
    reexec::Register("reexec-test-middle", reexec::MiddleRole);
    reexec::SetArgs(std::vector<std::string>(argv, argv + argc));
    // Exit status 1 means no role matched.
    return reexec::Init({}) ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
