// Process entry: build stamp, role table, dispatch.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "qorvutils/reexec/reexec.h"
#include "roles.h"
#include "zbootstrap/sign.h"

extern const char kBuildStamp[];

int main(int argc, char** argv) {
  // The publisher key is checked before anything else, whatever the role.
  zbootstrap::InitVerifyKey();

  if (kBuildStamp[0] != '\0') std::fprintf(stderr, "%s\n", kBuildStamp);

  zintaro::RegisterRoles();

  // Read and drop the role variable before any role, or its children, run.
  const char* value = std::getenv("QORV_ZINTARO_CMD");
  std::string cmd = value ? value : "";
  unsetenv("QORV_ZINTARO_CMD");

  reexec::SetArgs(std::vector<std::string>(argv, argv + argc));
  if (!reexec::Init({cmd})) zintaro::MainBootstrap();

  // A returning role ends the process with status 0, whatever other threads do.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
