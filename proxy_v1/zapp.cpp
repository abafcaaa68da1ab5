#include "proxy_v1/zapp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "grpcproxy/channel.h"
#include "proxy_v1/proxy_v1.h"
#include "proxy_v1/util.h"
#include "qorvutils/other.h"

extern char** environ;

namespace proxy_v1 {

ZAppConn::~ZAppConn() {
  // output stays -1 until LaunchZApp hands over the read end, so only an assigned descriptor is
  // closed.
  if (output >= 0) ::close(output);
}

void ZAppConn::HoldBy(const std::string& method) {
  it->Hold();
  Println({"BEGIN Forward request", method, "to", am->AppName, absl::StrCat(am->PeerInfo->UID())});
}

void ZAppConn::ReleaseBy(const std::string& method) {
  it->Release();
  Println({"END Forward request", method, "to", am->AppName, absl::StrCat(am->PeerInfo->UID())});
}

absl::StatusOr<process::Cmd> CreateZAppCommand(const AppMeta& am, int port, int writer) {
  process::Cmd cmd;
  cmd.path = ZAppPath(am.AppHash);
  // The first argument is "zintaro/" plus the hash, not the cache path.
  cmd.args = {"zintaro/" + am.AppHash};
  // cmd.env is set here; launchZAppWithIdleTracker appends to it and relies on it being present.
  cmd.env = std::vector<std::string>{absl::StrFormat("QORV_ZAPP_PORT=%d", port),
                                     absl::StrFormat("QORV_ZAPP_NAME=%s", am.AppName)};
  cmd.stdout_fd = writer;
  cmd.stderr_fd = writer;
  platformSetupCommand(cmd);
  return cmd;
}

namespace {

void RunIdleTracker(std::shared_ptr<IdleTracker> it) {
  auto [ctx, cancel] = Context::WithCancel();
  // The tracker receives its own cancel function; the context is kept nowhere else.
  std::thread([it, ctx = ctx, cancel = cancel] { it->Run(ctx, cancel); }).detach();
}

// The running process, shared by its waiting task and its tracker's callback.
struct Running {
  std::unique_ptr<process::Child> child;
  // Set after Wait returns, so a kill is skipped once the process has been reaped.
  std::atomic<bool> ended{false};
};

}  // namespace

absl::StatusOr<std::shared_ptr<IdleTracker>> launchZAppWithIdleTracker(
    process::Cmd cmd, const AppMeta& am, std::function<void()> onExit) {
  std::function<void()> cleanup;
  if (am.root) {
    // A root launch appends the proxy's whole environment after the two QORV variables.
    for (char** e = environ; e && *e; ++e) cmd.env->push_back(*e);
  } else {
    // Otherwise the peer's session environment is copied into the command, and the returned
    // clean-up runs after the process exits.
    auto c = am.PeerInfo->CloneEnvTo(cmd);
    if (!c.ok()) return c.status();
    cleanup = std::move(*c);
  }
  auto child = process::Start(cmd);
  if (!child.ok()) return child.status();

  auto running = std::make_shared<Running>();
  running->child = std::move(*child);
  // The thread holds running, so the child record lives until Wait returns; the clean-up runs
  // before onExit.
  std::thread([running, cleanup = std::move(cleanup), onExit = std::move(onExit)] {
    (void)running->child->Wait();
    running->ended.store(true);
    if (cleanup) cleanup();
    if (onExit) onExit();
  }).detach();

  return NewIdleTracker(am.AppName + "@" + am.AppHash, kZAppIdleTimeout, [running] {
    // Only the process itself; a process that has ended is left alone.
    if (!running->ended.load()) (void)running->child->Kill();
  });
}

absl::StatusOr<std::shared_ptr<grpcproxy::BackendChannel>> dialBackendOrFail(const std::string& addr) {
  // A process started a moment ago gets a chance to listen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The 5 s deadline is absolute, counted from after the 20 ms pause.
  return grpcproxy::DialBackend(addr, std::chrono::system_clock::now() +
                                           absl::ToChronoSeconds(kBackendDialTimeout));
}

NewZAppConnResult NewZAppConn(std::shared_ptr<AppMeta> am, std::function<void()> onExit,
                              int writer) {
  // The port is only chosen here; the back end binds it later, after it starts.
  auto port = qorvutils::GetFreePort("");
  if (!port.ok()) return {nullptr, port.status()};
  auto cmd = CreateZAppCommand(*am, *port, writer);
  if (!cmd.ok()) return {nullptr, cmd.status()};
  auto it = launchZAppWithIdleTracker(std::move(*cmd), *am, std::move(onExit));
  if (!it.ok()) return {nullptr, it.status()};
  RunIdleTracker(*it);

  auto z = std::make_shared<ZAppConn>();
  z->it = *it;
  z->am = std::move(am);
  auto conn = dialBackendOrFail(absl::StrCat("127.0.0.1:", *port));
  // The process is already running, so the record goes back with the error, carrying its tracker.
  if (!conn.ok()) return {z, conn.status()};
  z->conn = *conn;
  return {z, absl::OkStatus()};
}

absl::StatusOr<std::shared_ptr<ZAppConn>> ProxyService::LaunchZApp(std::shared_ptr<AppMeta> am,
                                                                   std::function<void()> onExit) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of other children; the back end gets the write end as its
  // stdout_fd and stderr_fd.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    absl::Status err = absl::UnknownError(std::strerror(errno));
    Println({"Launch ZApp get stdout error", std::string(err.message())});
    return err;
  }
  // Room for 1 MiB of output nobody reads before the back end's writes wait.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  auto r = NewZAppConn(std::move(am), std::move(onExit), fds[1]);
  // The child has its own copy; closing ours lets a reader see the end of the
  // output when the back end exits.
  ::close(fds[1]);
  // No record means nothing was started, so the read end is closed here.
  if (!r.conn) {
    ::close(fds[0]);
    return r.status;
  }
  // Assigned before the status check so that a record dropped on a dial failure closes the read
  // end in its destructor.
  r.conn->output = fds[0];
  if (!r.status.ok()) return r.status;  // the record goes, closing the read end
  return r.conn;
}

}  // namespace proxy_v1
