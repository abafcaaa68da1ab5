// The test binary is also the session probe: GetUserEnvirons starts
// /proc/self/exe as "__detect_user_environs__", which here is this binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "proxy_v1/peer/env_linux.h"
#include "qorvutils/reexec/reexec.h"

int main(int argc, char** argv) {
  reexec::Register("__detect_user_environs__", [] { peer::MainGetSessionEnvs(); });
  reexec::SetArgs(std::vector<std::string>(argv, argv + argc));
  if (reexec::Init({})) {
    std::fflush(stdout);
    _exit(0);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
