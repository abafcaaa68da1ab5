/*
 * Runs the test back end as a child process with --port=0 and reads its address from the first
 * line it writes to standard output; the destructor kills and reaps it.
 */
#include "grpcproxy/testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace grpcproxy::testing {

BackendProcess::BackendProcess(const std::string& binary) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd back end; dup2 below still gives it a copy as
  // its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes must not leave its back end behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // exits at once.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    execl(binary.c_str(), binary.c_str(), "--port=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  auto at = line.rfind(' ');
  if (pid_ < 0 || at == std::string::npos) throw std::runtime_error("back end did not start: " + line);
  address_ = line.substr(at + 1);
}

BackendProcess::~BackendProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace grpcproxy::testing
