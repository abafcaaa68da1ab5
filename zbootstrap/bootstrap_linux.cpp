/*
 * Entry of the bootstrap role on Linux: Main parses the flags from reexec::Args and either
 * installs (the default) or, as root with -install=false, runs the daemon through run().
 * Installing goes doInstall, then LiftPrivilege, then CacheSelfAsZProxy, then
 * BootstrapConf().InstallFrom(SelfExe()). When the process is not root, LiftPrivilege reruns this
 * executable under sudo with the same arguments and ends the process, so the later install steps
 * run only in the root copy. SelfExe resolves /proc/self/exe once and keeps the result for every
 * later caller.
 */
#include "zbootstrap/bootstrap_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include "absl/strings/str_cat.h"
#include "process/process.h"
#include "qorvutils/file.h"
#include "qorvutils/other.h"
#include "qorvutils/reexec/reexec.h"
#include "textfmt/flags.h"
#include "textfmt/textfmt.h"
#include "zbootstrap/bootstrap.h"

namespace zbootstrap {
namespace {

// _exit skips atexit handlers and stdio buffers, so both streams are flushed by hand first;
// without that, text from Println or Print still in a buffer would be lost.
[[noreturn]] void exitWith(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

absl::StatusOr<std::string> readSelfExe() {
  std::string buf(4096, '\0');
  // readlink writes no terminator and returns the byte count, so the buffer is cut to exactly n
  // bytes.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return textfmt::PathError("readlink", "/proc/self/exe", errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The arguments after the program name.
std::vector<std::string> ownArgs() {
  const std::vector<std::string>& args = reexec::Args();
  // args[0] is the program name; an empty list gives an empty result instead of starting past the
  // end.
  if (args.empty()) return {};
  return std::vector<std::string>(args.begin() + 1, args.end());
}

}  // namespace

const absl::StatusOr<std::string>& SelfExe() {
  // A function-local static is initialised once, even under concurrent first calls; the heap
  // object is never destroyed, so the returned reference stays valid during exit.
  static const absl::StatusOr<std::string>* self = new absl::StatusOr<std::string>(readSelfExe());
  return *self;
}

SystemdConf BootstrapConf() {
  return SystemdConf{
      .Name = "zintaro.bootstrap",
      .Description = "zintaro bootstrap service",
      .Exec = "/usr/local/bin/zintaro.bootstrap -install=false",
      .WantedBy = "default.target",
      .IsSession = false,
  };
}

void Main() {
  // Called only for its side effect: the executable's path is resolved and kept before any other
  // work.
  SelfExe();
  const std::vector<std::string>& argv = reexec::Args();
  const std::string program = argv.empty() ? std::string() : argv[0];

  textfmt::FlagSet flags(program);
  // The flag defaults to true, so a bare start installs; the daemon needs "-install=false", which
  // is what BootstrapConf's Exec passes.
  bool* install = flags.Bool("install", true, "force install self to system and enable autostart");
  flags.Parse(ownArgs());

  if (*install) {
    absl::Status status = doInstall();
    if (!status.ok()) {
      Println({"ERR:", std::string(status.message())});
      exitWith(255);
    }
    exitWith(0);
  }
  if (geteuid() != 0) {
    Print(absl::StrCat("The ", program, " must run as root user\n"));
    exitWith(255);
  }
  absl::Status status = run();
  textfmt::Fatal(std::string(status.message()));
}

absl::Status doInstall() {
  // A copy started through sudo may carry any program name; the variable
  // brings it back to this entry.
  setenv("QORV_ZINTARO_CMD", "zintaro.bootstrap", 1);
  // In a non-root process this call does not come back: the sudo copy does the install and this
  // process exits.
  if (absl::Status s = LiftPrivilege(); !s.ok()) return s;
  // A failed cache step is only printed; the install of the service goes on.
  if (absl::Status s = CacheSelfAsZProxy(); !s.ok()) {
    Println({"无法提前安装ZProxy:", std::string(s.message())});
  }
  const absl::StatusOr<std::string>& self = SelfExe();
  if (!self.ok()) return self.status();
  return BootstrapConf().InstallFrom(*self);
}

absl::Status LiftPrivilege() {
  if (qorvutils::IsRootPower()) return absl::OkStatus();

  std::string password;
  absl::StatusOr<std::string> typed =
      qorvutils::RunCommand("zenity", {"--password", "--title", "zintaro需要特权执行安装过程"});
  if (typed.ok()) {
    password = *typed;
  } else {
    Println({"无法通过图形界面获取密码，尝试使用sudo执行", std::string(typed.status().message())});
  }

  absl::StatusOr<std::string> exe = readSelfExe();
  if (!exe.ok()) return exe.status();

  process::Cmd cmd;
  cmd.path = "sudo";
  // -E keeps the environment, so QORV_ZINTARO_CMD set in doInstall reaches the copy; -S makes sudo
  // read the password from standard input.
  cmd.args = {"sudo", "-E"};
  if (!password.empty()) cmd.args.push_back("-S");
  cmd.args.push_back(*exe);
  // The copy gets the same arguments, so it takes the install path again and, now as root, passes
  // LiftPrivilege at once.
  for (const std::string& a : ownArgs()) cmd.args.push_back(a);
  cmd.stdout_fd = process::kInherit;
  cmd.stderr_fd = process::kInherit;

  // The password goes through a pipe only: never argv, never the environment.
  int pipe_fds[2] = {-1, -1};
  if (password.empty()) {
    cmd.stdin_fd = STDIN_FILENO;
  } else {
    // Both ends close on exec, so sudo gets the read end only as its standard input and never
    // holds the write end, which would keep its input from reaching end of file.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return absl::UnknownError(absl::StrCat("pipe: ", textfmt::ErrnoText(errno)));
    }
    cmd.stdin_fd = pipe_fds[0];
  }

  std::fflush(stdout);
  absl::StatusOr<std::unique_ptr<process::Child>> child = process::Start(cmd);
  absl::Status result = child.status();
  if (pipe_fds[0] >= 0) {
    // The parent needs only the write end; once the child has started, the read end is dropped
    // here.
    close(pipe_fds[0]);
    if (child.ok()) {
      // A sudo that exits without reading must not kill the installer; the
      // child has its own signal dispositions by now.
      std::signal(SIGPIPE, SIG_IGN);
      const std::string line = password + "\n";
      size_t off = 0;
      while (off < line.size()) {
        ssize_t n = write(pipe_fds[1], line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // sudo stopped reading; its exit status tells
        off += static_cast<size_t>(n);
      }
    }
    // Closing the write end gives sudo end of file after the one password line.
    close(pipe_fds[1]);
  }
  // A start failure keeps its own error; otherwise the result is how sudo, and so the root copy,
  // ended.
  if (child.ok()) result = (*child)->Wait();

  if (!result.ok()) {
    Print("zintaro bootstrap 授权失败, 请尝试重新安装.\n");
    exitWith(1);
  }
  Print("zintaro bootstrap 安装成功!\n");
  exitWith(0);
}

}  // namespace zbootstrap
