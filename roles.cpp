/*
 * Builds the role table of the multi-call executable and registers each name with reexec, so a
 * process started under any of these names runs the matching entry. Several names share one entry,
 * such as a bare name and its .exe form. Names whose roles are not built here get an entry from
 * NotBuilt, which prints a notice and exits with status 255.
 */
#include "roles.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "proxy_v1/main.h"
#include "proxy_v1/peer/env_linux.h"
#include "qorvutils/reexec/reexec.h"
#include "zbootstrap/bootstrap_linux.h"

namespace zintaro {
namespace {

// A role whose code is not part of this build yet.
reexec::Entry NotBuilt(const char* role) {
  // `role` is captured as a pointer, so the text must outlive the entry; every caller passes a
  // string literal.
  return [role] {
    std::printf("zintaro: the %s role is not built yet\n", role);
    // The flush is required because _exit does not flush stdio buffers, and the notice would
    // otherwise be lost.
    std::fflush(stdout);
    _exit(255);
  };
}

}  // namespace

void MainBootstrap() { zbootstrap::Main(); }

void RegisterRoles() {
  // Each Entry is built once, then copied into every name that shares it.
  const reexec::Entry zcg = NotBuilt("client code generator");
  const reexec::Entry bootstrap = [] { MainBootstrap(); };
  const reexec::Entry proxy = [] { proxy_v1::Main(); };
  const reexec::Entry proxy_service = [] { proxy_v1::RunProxyService(); };
  const reexec::Entry launcher = NotBuilt("launcher");
  const reexec::Entry bundler = NotBuilt("bundler");
  const reexec::Entry debugger = NotBuilt("debugger");
  const reexec::Entry install_bootstrap = NotBuilt("bootstrap installer");
  const reexec::Entry session_envs = [] { peer::MainGetSessionEnvs(); };

  // A name registered twice is fatal at startup, so every string in this list must be distinct.
  reexec::Register("zintaro-zcg", zcg);
  reexec::Register("zintaro-zcg.exe", zcg);
  reexec::Register("zintaro.bootstrap", bootstrap);
  reexec::Register("zintaro.bootstrap.exe", bootstrap);
  reexec::Register("bootstrap", bootstrap);
  reexec::Register("zintaro-proxy", proxy);
  reexec::Register("zintaro-proxy-service", proxy_service);
  reexec::Register("zintaro-proxy.exe", proxy);
  reexec::Register("zintaro-launcher", launcher);
  reexec::Register("zintaro-launcher.exe", launcher);
  reexec::Register("zintaro-bundler", bundler);
  reexec::Register("zintaro-bundler.exe", bundler);
  reexec::Register("zintaro-debugger", debugger);
  reexec::Register("__install_bootstrap__", install_bootstrap);
  reexec::Register("__detect_user_environs__", session_envs);
}

}  // namespace zintaro
