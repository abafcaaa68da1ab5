/*
 * Keeps one process-wide table from role names to entry functions, plus the process's argument
 * vector, both guarded by one mutex. Register and SetArgs fill the table first. Init then looks up
 * the base name of args[0], followed by the extra names, and runs the first match after releasing
 * the lock. Command describes a child that runs the current executable again, so the child's
 * argv[0] selects its role through the same lookup.
 */
#include "reexec.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "textfmt/textfmt.h"

namespace reexec {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::vector<std::string> args;
};

Registry& registry() {
  // The registry is allocated once and never deleted, so no destructor runs at exit and entries
  // that run late still find it intact.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void Register(const std::string& name, Entry entry) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // emplace keeps the existing entry when the name is taken, and `.second` is false then, so the
  // first registration is never replaced.
  if (!r.entries.emplace(name, std::move(entry)).second) {
    textfmt::Fatal("reexec func already registered under name " + textfmt::Quote(name));
  }
}

void SetArgs(std::vector<std::string> args) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.args = std::move(args);
}

// Returns the stored vector by reference and takes no lock.
const std::vector<std::string>& Args() { return registry().args; }

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes are skipped. For "/usr/bin/x/", end is 9 (the 'x'), the previous '/' is at 8,
  // so start is 9 and substr(9, 1) gives "x". A path made only of slashes gives "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t start = path.find_last_of('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end - start + 1);
}

bool Init(const std::vector<std::string>& extra) {
  Registry& r = registry();
  Entry chosen;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    std::vector<std::string> candidates;
    // With no stored args, the first candidate is BaseName("") = ".".
    candidates.push_back(BaseName(r.args.empty() ? std::string() : r.args[0]));
    candidates.insert(candidates.end(), extra.begin(), extra.end());
    for (const auto& name : candidates) {
      auto it = r.entries.find(name);
      if (it != r.entries.end()) {
        // The entry is copied so it can run after the lock is released. A role that called
        // Register or SetArgs while the non-recursive mutex was held would deadlock.
        chosen = it->second;
        break;
      }
    }
  }
  // An empty std::function, meaning no candidate matched, converts to false.
  if (!chosen) return false;
  chosen();
  return true;
}

process::Cmd Command(std::vector<std::string> args) {
  process::Cmd cmd;
  // On Linux this link names the running executable, so the child runs the same binary.
  cmd.path = "/proc/self/exe";
  cmd.args = std::move(args);
  cmd.pdeathsig = SIGTERM;
  return cmd;
}

}  // namespace reexec
