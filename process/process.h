// Child processes: what to run, as whom, with which streams and environment.
//
// Cmd is a plain description; Start turns it into a running Child. Everything
// the child needs (argv, envp, paths) is built before fork, and the child only
// makes async-signal-safe calls before exec.
//
// A parent-death signal follows the *thread* that forked (PR_SET_PDEATHSIG), so
// every child with `pdeathsig` set is forked by one long-lived spawner thread
// that lives as long as the process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace process {

// Values for Cmd's stream fields besides a file descriptor of the caller's.
inline constexpr int kInherit = -1;  // the parent's own stream
inline constexpr int kNull = -2;     // the null device

struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;  // supplementary groups are always cleared
};

struct Cmd {
  // Executable. A name without '/' is looked up in the directories of PATH.
  std::string path;
  // Argument vector; args[0] is the program name the child sees.
  std::vector<std::string> args;
  // nullopt: the parent's environment. Otherwise exactly this list of
  // "NAME=value" texts, each name passed once: the last entry of a name wins
  // and stands at that last entry's place.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps the parent's.
  std::string dir;
  int stdin_fd = kNull;
  int stdout_fd = kInherit;
  int stderr_fd = kInherit;
  std::optional<Credential> cred;
  int pdeathsig = 0;    // signal sent to the child when its parent ends
  bool setsid = false;  // start a new session
};

// Removes duplicate names from an environment list: the last entry of a name
// wins and keeps its position; entries without '=' are kept as they are.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// Resolves a program name like a shell does: a name with '/' is returned as
// is; otherwise the first executable regular file of that name on PATH, or the
// error "exec: %q: executable file not found in $PATH".
absl::StatusOr<std::string> LookPath(const std::string& name);

// How a waited-for process ended, in the words the messages use:
// OK for exit status 0, else "exit status N" or "signal: killed" (the
// signal's name as strsignal gives it, lower-case).
absl::Status ExitError(int wait_status);

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child to end (once; later calls return the same result).
  absl::Status Wait();
  // Sends SIGKILL; harmless after the child has been waited for.
  absl::Status Kill();
  absl::Status Signal(int sig);

 private:
  friend absl::StatusOr<std::unique_ptr<Child>> Start(const Cmd& cmd);
  explicit Child(pid_t pid);  // out of line: State is incomplete here
  pid_t pid_;
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the child. Errors: the lookup error, or the exec/fork/credential
// failure reported back from the child as "fork/exec <path>: <reason>".
absl::StatusOr<std::unique_ptr<Child>> Start(const Cmd& cmd);

// Runs to the end, capturing standard output; standard error is inherited.
struct Output {
  std::string stdout_text;
  absl::Status status;  // ExitError or the start error
};
Output RunCapture(const Cmd& cmd);

}  // namespace process
