// Linux process attributes of back ends and services the proxy starts.
#pragma once

#include "process/process.h"

namespace proxy_v1 {

// Parent-death signal SIGTERM (the proxy's end takes its children along);
// an identity of user 0, group 0 unless one is set already, for CloneEnvTo
// to fill in.
void platformSetupCommand(process::Cmd& cmd);

}  // namespace proxy_v1
