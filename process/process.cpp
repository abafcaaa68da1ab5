#include "process/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "absl/strings/str_cat.h"
#include "textfmt/textfmt.h"

extern char** environ;

namespace process {
namespace {

// Everything the child needs, prepared before fork so that the child only
// makes system calls.
struct Plan {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<std::string> envp_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  int fds[3];
  bool has_cred = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int pdeathsig = 0;
  bool setsid = false;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
// On failure writes errno to `report` and exits.
[[noreturn]] void ChildExec(const Plan& p, int report, pid_t parent) {
  int err = 0;
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);

  // Keep the report pipe clear of the descriptors about to be replaced.
  if (report < 3) {
    int moved = fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (moved >= 0) report = moved;
  }
  if (p.setsid && ::setsid() < 0) goto fail;
  if (p.has_cred) {
    // Raw system calls: the credentials of this one thread are all that exist.
    if (syscall(SYS_setgroups, 0, nullptr) < 0) goto fail;
    if (syscall(SYS_setgid, p.gid) < 0) goto fail;
    if (syscall(SYS_setuid, p.uid) < 0) goto fail;
  }
  if (!p.dir.empty() && chdir(p.dir.c_str()) < 0) goto fail;
  // After the credential change, which clears the parent-death signal.
  if (p.pdeathsig != 0) {
    if (prctl(PR_SET_PDEATHSIG, p.pdeathsig) < 0) goto fail;
    if (getppid() != parent) kill(getpid(), p.pdeathsig);  // the parent is already gone
  }
  {
    // Move the sources above 2 first, so that one dup2 cannot clobber another's source.
    int src[3];
    for (int i = 0; i < 3; ++i) {
      src[i] = p.fds[i];
      if (src[i] == kNull) {
        src[i] = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (src[i] < 0) goto fail;
      }
      if (src[i] >= 0 && src[i] < 3) {
        src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
        if (src[i] < 0) goto fail;
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (src[i] >= 0 && dup2(src[i], i) < 0) goto fail;
    }
  }
  execve(p.path.c_str(), p.argv.data(), p.envp.data());
fail:
  err = errno;
  while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Forks and execs; returns the pid or the "fork/exec" error.
absl::StatusOr<pid_t> ForkExec(const Plan& p) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) < 0) return textfmt::PathError("fork/exec", p.path, errno);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) ChildExec(p, pipefd[1], parent);
  const int fork_errno = errno;
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return textfmt::PathError("fork/exec", p.path, fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  if (n == 0) return pid;  // exec succeeded and closed the pipe
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return textfmt::PathError("fork/exec", p.path, n == sizeof child_errno ? child_errno : EIO);
}

// The one thread that forks children carrying a parent-death signal: the
// signal follows the forking thread, so that thread must live as long as the
// process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner;  // never destroyed: the thread outlives static destruction
    return *s;
  }

  absl::StatusOr<pid_t> Run(const Plan& p) {
    std::packaged_task<absl::StatusOr<pid_t>()> task([&p] { return ForkExec(p); });
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    // The thread takes no asynchronous signals; children reset their mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void Loop() {
    for (;;) {
      std::packaged_task<absl::StatusOr<pid_t>()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<absl::StatusOr<pid_t>()>> queue_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    if (eq != std::string::npos) last[std::string_view(env[i]).substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    if (eq == std::string::npos || last[std::string_view(env[i]).substr(0, eq)] == i) out.push_back(env[i]);
  }
  return out;
}

absl::StatusOr<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const char* path_env = std::getenv("PATH");
    std::string_view path = path_env ? path_env : "";
    size_t start = 0;
    for (;;) {
      const size_t end = path.find(':', start);
      std::string dir(path.substr(start, end == std::string_view::npos ? end : end - start));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return absl::UnknownError(
      absl::StrCat("exec: ", textfmt::Quote(name), ": executable file not found in $PATH"));
}

absl::Status ExitError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (code == 0) return absl::OkStatus();
    return absl::UnknownError(absl::StrCat("exit status ", code));
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + textfmt::SignalText(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return absl::UnknownError(text);
  }
  return absl::UnknownError(absl::StrCat("exit status unknown (", wait_status, ")"));
}

struct Child::State {
  std::mutex mu;  // held while reaping, so that no signal reaches a reused pid
  bool reaped = false;
  absl::Status result;
};

Child::Child(pid_t pid) : pid_(pid), state_(std::make_unique<State>()) {}
Child::~Child() = default;

absl::Status Child::Wait() {
  // Block until the child can be waited for without reaping it, then reap
  // under the lock that Signal takes.
  siginfo_t info;
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->reaped) return state_->result;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  state_->reaped = true;
  state_->result = r < 0 ? absl::UnknownError(absl::StrCat("wait: ", textfmt::ErrnoText(errno)))
                         : ExitError(status);
  return state_->result;
}

absl::Status Child::Kill() { return Signal(SIGKILL); }

absl::Status Child::Signal(int sig) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->reaped) return absl::UnknownError("os: process already finished");
  if (kill(pid_, sig) < 0) return absl::UnknownError(textfmt::ErrnoText(errno));
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<Child>> Start(const Cmd& cmd) {
  Plan p;
  absl::StatusOr<std::string> path = LookPath(cmd.path);
  if (!path.ok()) return path.status();
  p.path = *std::move(path);
  p.argv_store = cmd.args;
  if (cmd.env) {
    p.envp_store = DedupEnv(*cmd.env);
  } else {
    for (char** e = environ; e && *e; ++e) p.envp_store.emplace_back(*e);
  }
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.envp_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.dir = cmd.dir;
  p.fds[0] = cmd.stdin_fd;
  p.fds[1] = cmd.stdout_fd;
  p.fds[2] = cmd.stderr_fd;
  if (cmd.cred) {
    p.has_cred = true;
    p.uid = cmd.cred->uid;
    p.gid = cmd.cred->gid;
  }
  p.pdeathsig = cmd.pdeathsig;
  p.setsid = cmd.setsid;

  absl::StatusOr<pid_t> pid = p.pdeathsig != 0 ? Spawner::Get().Run(p) : ForkExec(p);
  if (!pid.ok()) return pid.status();
  std::unique_ptr<Child> child(new Child(*pid));
  return child;
}

Output RunCapture(const Cmd& cmd) {
  Output out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    out.status = absl::UnknownError(absl::StrCat("pipe: ", textfmt::ErrnoText(errno)));
    return out;
  }
  Cmd c = cmd;
  c.stdout_fd = fds[1];
  absl::StatusOr<std::unique_ptr<Child>> child = Start(c);
  close(fds[1]);
  if (!child.ok()) {
    close(fds[0]);
    out.status = child.status();
    return out;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.stdout_text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  out.status = (*child)->Wait();
  return out;
}

}  // namespace process
