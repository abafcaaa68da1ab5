// The session environment of a local user, as that user's systemd user
// manager keeps it (its Environment property on the user's session bus).
//
// The proxy learns it by starting itself again as the user in the hidden role
// "__detect_user_environs__" (MainGetSessionEnvs), which prints the list as
// one JSON array. linuxPeer::Environs caches the answer per user id for the
// life of the process; linuxPeer::CloneEnvTo hands it to a child.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace peer {

// Runs the probe as user `uid` (group id `uid`, no supplementary groups) and
// decodes its output. Errors: the start or exit error of the probe, or
// "Failed Unmarshal %q : %q" with the output and the decoder's message.
absl::StatusOr<std::vector<std::string>> GetUserEnvirons(uint32_t uid);

// Entry of "__detect_user_environs__": points DBUS_SESSION_BUS_ADDRESS at
// /run/user/<real uid>/bus, reads systemd's Environment there and prints it as
// JSON; on any failure prints the process's own environment instead.
void MainGetSessionEnvs();

// The JSON text the probe prints for `list`, without the newline: "<", ">"
// and "&" are written as \u003c, \u003e and \u0026, invalid UTF-8 as U+FFFD.
std::string EncodeEnvirons(const std::vector<std::string>& list);

}  // namespace peer
