#include "proxy_v1/peer/peer.h"

#include "absl/strings/str_format.h"

namespace peer {

// CloneEnvTo and Environs are in env_linux.cpp.

}  // namespace peer
