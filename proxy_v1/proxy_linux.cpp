/*
 * Gives every command SIGTERM on parent death and a default credential.
 */
#include "proxy_v1/proxy_linux.h"

#include <signal.h>

namespace proxy_v1 {

void platformSetupCommand(process::Cmd& cmd) {
  cmd.pdeathsig = SIGTERM;
  if (!cmd.cred) cmd.cred = process::Credential{};
}

}  // namespace proxy_v1
