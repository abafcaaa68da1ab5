/*
 * Routes each forwarded call either to a per-user service or to an app back end, and serves the
 * proxy's own token, bootstrap and debugger calls. A call whose metadata carries both a service
 * type and a name takes the service route; otherwise the metadata becomes an AppMeta whose UUID
 * keys the apps table. findZAppConn looks up or starts a back end while holding registerLock, so
 * starts are serialised and a second caller with the same UUID finds the first one's record.
 * routeTo holds the back end until the route's done callback releases it. quickDirector tries the
 * same lookup without waiting for the lock and defers anything that could block.
 */
#include "proxy_v1/proxy_v1.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "qorvutils/reexec/reexec.h"
#include "textfmt/textfmt.h"

namespace proxy_v1 {

grpc::Status ToGrpcStatus(const absl::Status& s) {
  // The cast relies on absl and gRPC numbering their canonical codes alike, so the code value
  // passes through unchanged.
  if (s.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(s.code()), std::string(s.message()));
}

absl::StatusOr<grpcproxy::Route> ProxyService::director(const grpcproxy::CallInfo& call) {
  auto [type, name] = parseZServiceInfo(call.metadata);
  // Both parts must be present; a call with only one of them falls through to the app route and
  // its metadata parsing.
  if (!type.empty() && !name.empty()) return zserviceConnHandler(call, name);
  return zappConnHandler(call);
}

grpcproxy::QuickAnswer ProxyService::quickDirector(const grpcproxy::CallInfo& call) {
  auto [type, name] = parseZServiceInfo(call.metadata);
  if (!type.empty() && !name.empty()) {
    // A service call is always deferred to a worker thread, even when its service is already
    // known.
    return [this, &call, name = std::move(name)] { return zserviceConnHandler(call, name); };
  }
  auto am = parseMetadata(web, call.metadata);
  // Incomplete or invalid metadata is refused here at once, without any lock or worker thread.
  if (!am.ok()) return am.status();
  auto shared = std::make_shared<AppMeta>(std::move(*am));
  // The lookup findZAppConn would make, when the lock is free at once: a
  // start or a download holding it is waited for on a worker thread.
  std::shared_ptr<ZAppConn> found;
  // TryLock keeps the gRPC thread from ever waiting on a start or a download.
  if (registerLock.TryLock()) {
    bool running = apps.Load(shared->UUID(), &found);
    // The lock is released before routeTo, so the hold and the copying of metadata happen outside
    // it.
    registerLock.Unlock();
    if (running) return routeTo(std::move(found), call);
  }
  // The deferred step repeats the lookup through findZAppConn, which waits for the lock and may
  // start the back end.
  return [this, &call, shared = std::move(shared)] { return zappRoute(call, shared); };
}

absl::StatusOr<grpcproxy::Route> ProxyService::zappConnHandler(const grpcproxy::CallInfo& call) {
  auto am = parseMetadata(web, call.metadata);
  if (!am.ok()) return am.status();
  return zappRoute(call, std::make_shared<AppMeta>(std::move(*am)));
}

absl::StatusOr<grpcproxy::Route> ProxyService::zappRoute(const grpcproxy::CallInfo& call,
                                                         std::shared_ptr<AppMeta> am) {
  auto zc = findZAppConn(am);
  if (!zc.ok()) {
    Print(absl::StrFormat("ZProxy: Error on dispatch %s %s\n", textfmt::Quote(am->AppHash),
                          zc.status().message()));
    return zc.status();
  }
  return routeTo(*std::move(zc), call);
}

absl::StatusOr<grpcproxy::Route> ProxyService::routeTo(std::shared_ptr<ZAppConn> conn,
                                                       const grpcproxy::CallInfo& call) {
  // Busy from now until the forwarded call has ended, however it ends.
  grpcproxy::Route route;
  route.channel = conn->conn ? conn->conn->channel() : nullptr;
  // Returning before HoldBy means a refused route leaves no hold behind, since no done callback
  // exists to release it.
  if (!route.channel) return absl::UnavailableError("the back end has ended");
  conn->HoldBy(call.method);

  // The emplace_hint at the end suits keys that arrive already in sorted order.
  for (const auto& [k, v] : call.metadata) {
    // Only these two headers are dropped; every other key, including the x-zintaro ones, is passed
    // to the back end.
    if (k == "user-agent" || k == "connection") continue;
    route.metadata.emplace_hint(route.metadata.end(), k, v);
  }
  // The callback's copy of the shared pointer keeps the record alive until the release, even if
  // the table drops it first.
  route.done = [conn, method = call.method](const grpc::Status&) { conn->ReleaseBy(method); };
  return route;
}

absl::StatusOr<std::shared_ptr<ZAppConn>> ProxyService::findZAppConn(std::shared_ptr<AppMeta> am) {
  // The lock is held across LaunchZApp, so concurrent callers with the same UUID wait here and
  // then find the stored record instead of starting another.
  absl::MutexLock l(&registerLock);
  const std::string key = am->UUID();
  std::shared_ptr<ZAppConn> found;
  if (apps.Load(key, &found)) return found;

  // The hook learns its own record once it is made, so that it removes only
  // that record: a back end whose dial failed must not, when it ends later,
  // remove a newer back end stored under the same key.
  struct Exit {
    std::atomic<bool> ended{false};
    std::mutex mu;
    std::shared_ptr<ZAppConn> self;
  };
  auto exit = std::make_shared<Exit>();
  // The hook may run on another thread at any time after the launch, possibly before the record is
  // stored below.
  auto z = LaunchZApp(am, [this, key, exit] {
    std::shared_ptr<ZAppConn> self;
    {
      std::lock_guard g(exit->mu);
      exit->ended.store(true);
      self = std::move(exit->self);
    }
    // A null self means the process ended before it was stored, so there is no table entry to
    // remove.
    if (self) {
      // DeleteIf removes the key only while it still maps to this same record.
      apps.DeleteIf(key, self);
      if (self->conn) self->conn->Close();
    }
  });
  if (!z.ok()) return z.status();
  {
    std::lock_guard g(exit->mu);
    // If the hook already ran, the record is never stored, so the table never holds a back end
    // whose process has ended.
    if (!exit->ended.load()) {
      exit->self = *z;
      apps.Store(key, *z);
    }
  }
  Print(absl::StrFormat("The ZApp %s is running for user %d(%d)\n", textfmt::Quote(am->AppHash),
                        am->PeerInfo->UID(), am->GetEUID()));
  return *z;
}

std::vector<ZAppDetail> ProxyService::GetZApps() {
  std::vector<ZAppDetail> out;
  // Returning true keeps the walk going over every entry.
  apps.Range([&](const std::string&, const std::shared_ptr<ZAppConn>& z) {
    ZAppDetail d;
    d.AppName = z->am->AppName;
    d.AppHash = z->am->AppHash;
    d.EUID = z->am->GetEUID();
    // Only each permission's type is reported, not its value.
    for (const auto& p : z->am->Permissions) d.Permissions.push_back(p.type());
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

namespace {

std::string PermissionsText(const std::vector<qorv::zintaro::Permission>& perms) {
  std::vector<std::string> parts;
  for (const auto& p : perms) parts.push_back(p.ShortDebugString());
  return "[" + absl::StrJoin(parts, " ") + "]";
}

}  // namespace

absl::StatusOr<ZAppDetail> ProxyService::GetOutput(const std::string& name) {
  // One look per second for up to 180 s: the first look happens after 1 s, and once 1 s or less is
  // left the remainder is slept and the call fails.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::seconds(1)) {
      std::this_thread::sleep_for(left > std::chrono::seconds(0) ? left : std::chrono::seconds(0));
      return absl::UnknownError(absl::StrFormat("Can't find ZAppConn about for %s\n", name));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ZAppDetail d;
    // Every running record with a matching name adds a descriptor, so two back ends named alike
    // yield two readers.
    apps.Range([&](const std::string&, const std::shared_ptr<ZAppConn>& z) {
      if (z->am->AppName != name) return true;
      Print(absl::StrFormat("name: %s, %s\n", name, PermissionsText(z->am->Permissions)));
      // The reader gets its own descriptor of the same pipe, so it may
      // outlive the back end's record.
      int fd = z->output >= 0 ? ::dup(z->output) : -1;
      // A failed dup or a record without output simply adds nothing, and the loop keeps waiting.
      if (fd >= 0) d.Output.push_back(fd);
      return true;
    });
    if (!d.Output.empty()) {
      d.AppName = name;
      return d;
    }
  }
}

grpc::Status ProxyService::RegisterToken(grpc::ServerContext*,
                                         const qorv::zintaro::RegisterTokenReq* req,
                                         qorv::zintaro::RegisterTokenRes*) {
  absl::MutexLock l(&tokensMu);
  // Even a request with no tokens creates the table, so Tokens stops returning nullopt after the
  // first call.
  if (!tokens) tokens.emplace();
  // Addresses are appended, duplicates included; registering t1/a twice leaves two "a" entries.
  for (const auto& a : req->tokens()) (*tokens)[a.token()].push_back(a.address());
  return grpc::Status::OK;
}

std::optional<absl::flat_hash_map<std::string, std::vector<std::string>>> ProxyService::Tokens() {
  absl::MutexLock l(&tokensMu);
  // The table is returned by value, so callers read a snapshot taken under the lock.
  return tokens;
}

absl::Status updateBootstrap() {
  process::Cmd cmd = reexec::Command({"zintaro.bootstrap", "-install"});
  // Only a session of its own: the installer must outlive the proxy.
  cmd.pdeathsig = 0;
  // No credential and no replacement environment are set, unlike the back end commands that
  // platformSetupCommand prepares.
  cmd.cred.reset();
  cmd.setsid = true;
  cmd.stdin_fd = process::kNull;
  cmd.stdout_fd = process::kInherit;
  cmd.stderr_fd = process::kInherit;
  cmd.env.reset();
  auto child = process::Start(cmd);
  // Wait blocks this call until the installer exits, and its result becomes the reported error.
  absl::Status err = child.ok() ? (*child)->Wait() : child.status();
  Println({"update bootstrap cmd err: ", err.ok() ? "<nil>" : std::string(err.message())});
  return err;
}

grpc::Status ProxyService::UpdateBootstrap(grpc::ServerContext*,
                                           const qorv::zintaro::UpdateBootstrapRequest*,
                                           qorv::zintaro::UpdateBootstrapResponse* res) {
  Println({"update bootstrap ......"});
  absl::Status err = updateBootstrap();
  if (!err.ok()) return ToGrpcStatus(err);
  Println({"update bootstrap success!"});
  // The platform is set only on success; on failure the error status is all the caller gets.
  res->set_platform(kPlatform);
  return grpc::Status::OK;
}

}  // namespace proxy_v1
