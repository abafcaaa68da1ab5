// The bootstrap role's entry and the privilege lift of the installer.
//
// Main installs the executable as the systemd service "zintaro.bootstrap"
// (the default, "-install") or, with "-install=false" and as root, runs the
// daemon. A non-root installer asks for the password (zenity, else sudo on the
// terminal) and lets sudo run a copy of itself as root; the password reaches
// sudo only on its standard input.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "zbootstrap/install_systemd.h"

namespace zbootstrap {

// Does not return: ends the process, or serves until the daemon stops.
[[noreturn]] void Main();

// The running executable's path (the target of /proc/self/exe), resolved once
// when first asked, which Main does first thing; the error is kept too.
const absl::StatusOr<std::string>& SelfExe();

// The daemon's own service description.
SystemdConf BootstrapConf();

absl::Status doInstall();

// OK when already root; otherwise runs a privileged copy of this process
// through sudo and ends the process with 0 or 1. Returns an error only when the
// executable's path cannot be resolved.
absl::Status LiftPrivilege();

}  // namespace zbootstrap
