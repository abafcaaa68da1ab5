// The role registry of the multi-call executable.
//
// The process entry registers every role under its names, then Init runs the
// first registered name among the program's base name and the extra names.
// Command prepares a child that runs this same executable in another role.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "process/process.h"

namespace reexec {

using Entry = std::function<void()>;

// Adds `entry` under `name`; a name registered twice is a fatal error
// ("reexec func already registered under name %q", exit status 2).
void Register(const std::string& name, Entry entry);

// Remembers the process's argument vector; its first element is the program
// path that Init matches first. Roles read their flags from Args().
void SetArgs(std::vector<std::string> args);
const std::vector<std::string>& Args();

// Base name of a program path: its last element after trailing slashes are
// removed ("/usr/bin/x/" gives "x").
std::string BaseName(const std::string& path);

// Tries the program's base name, then each of `extra` in order; runs the first
// registered entry on the calling thread and returns true after it returns.
// Returns false, running nothing, when no candidate is registered.
bool Init(const std::vector<std::string>& extra);

// A prepared, unstarted child: path "/proc/self/exe", argv exactly `args`
// (args[0] selects the child's role), parent-death signal SIGTERM.
process::Cmd Command(std::vector<std::string> args);

}  // namespace reexec
