// ProxyService: the proxy's central object, one per proxy process.
//
// It owns the running-app table and the lock that serialises starting back
// ends and downloading them, and it is at once
//   - the call director of the transparent forwarder (director),
//   - the implementation of the proxy's own service qorv.zintaro.proxy_v1,
//   - the debugger link's handler (GetZApps, GetOutput).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "grpcproxy/director.h"
#include "proxy.grpc.pb.h"
#include "proxy_v1/appmeta.h"
#include "proxy_v1/debugger.h"
#include "proxy_v1/util.h"
#include "proxy_v1/zapp.h"
#include "textfmt/metadata.h"

namespace proxy_v1 {

// An entry of the per-user service table; the service route fills it.
struct ZServiceConn;
// A service process the proxy started (zservice.h).
struct ZServiceApp;

// Reports a registration's progress (fraction fetched; 1 done, -1 failed).
using ProgressReporter = std::function<void(float)>;

class ProxyService final : public qorv::zintaro::proxy_v1::Service, public DebuggerHandler {
 public:
  // `web_addr` is the front end's listening address "ip:port"; the peer
  // lookup needs it as the local end of every caller's connection.
  explicit ProxyService(std::string web_addr) : web(std::move(web_addr)) {}

  // The forwarder's director: the service route or the app route.
  absl::StatusOr<grpcproxy::Route> director(const grpcproxy::CallInfo& call);

  // The director's part that never blocks (grpcproxy::QuickDirector): a call
  // to an app whose back end runs is routed at once, when registerLock is
  // free; any other call is left to the same steps as `director`.
  grpcproxy::QuickAnswer quickDirector(const grpcproxy::CallInfo& call);

  // The app route: find or start the back end, hold it for the call.
  absl::StatusOr<grpcproxy::Route> zappConnHandler(const grpcproxy::CallInfo& call);
  // The app route after the caller's record is made.
  absl::StatusOr<grpcproxy::Route> zappRoute(const grpcproxy::CallInfo& call,
                                             std::shared_ptr<AppMeta> am);
  // Holds `conn` for the call and routes the call to it.
  absl::StatusOr<grpcproxy::Route> routeTo(std::shared_ptr<ZAppConn> conn,
                                           const grpcproxy::CallInfo& call);
  // The per-user service route.
  absl::StatusOr<grpcproxy::Route> zserviceConnHandler(const grpcproxy::CallInfo& call,
                                                       const std::string& name);
  // Starts service `name` as the caller of `am` and writes its address file.
  absl::StatusOr<std::shared_ptr<ZServiceApp>> launchZService(const std::string& name,
                                                              std::shared_ptr<AppMeta> am);
  // The service table's entry for `uid` and `name`, made if there is none.
  absl::StatusOr<std::shared_ptr<ZServiceConn>> findZService(uint32_t uid, const std::string& name,
                                                             const std::string& address,
                                                             std::shared_ptr<ZServiceApp> app);

  // Finds the back end for the record's identity or starts one.
  absl::StatusOr<std::shared_ptr<ZAppConn>> findZAppConn(std::shared_ptr<AppMeta> am);
  // Starts a back end; `onExit` runs once its process has ended.
  absl::StatusOr<std::shared_ptr<ZAppConn>> LaunchZApp(std::shared_ptr<AppMeta> am,
                                                       std::function<void()> onExit);

  // DebuggerHandler.
  std::vector<ZAppDetail> GetZApps() override;
  absl::StatusOr<ZAppDetail> GetOutput(const std::string& name) override;

  // Registration: fetch the "linux/amd64" program into the app cache.
  absl::Status cacheZApp(const textfmt::Metadata& md, const qorv::zintaro::AppLaunchInfo& info,
                         const ProgressReporter& report);

  // qorv.zintaro.proxy_v1.
  grpc::Status RegisterZApp(grpc::ServerContext* ctx, const qorv::zintaro::AppLaunchInfo* req,
                            grpc::ServerWriter<qorv::zintaro::ProgressInfo>* stream) override;
  grpc::Status UpdateBootstrap(grpc::ServerContext* ctx,
                               const qorv::zintaro::UpdateBootstrapRequest* req,
                               qorv::zintaro::UpdateBootstrapResponse* res) override;
  grpc::Status RegisterToken(grpc::ServerContext* ctx, const qorv::zintaro::RegisterTokenReq* req,
                             qorv::zintaro::RegisterTokenRes* res) override;

  // The token table, for inspection; nullopt until the first RegisterToken.
  std::optional<absl::flat_hash_map<std::string, std::vector<std::string>>> Tokens();

  // Running-app table: UUID of the starting call's record -> back end.
  ConcurrentMap<std::string, std::shared_ptr<ZAppConn>> apps;
  absl::Mutex registerLock;
  // Per-user service table: user ID and service name -> connection.
  ConcurrentMap<std::string, std::shared_ptr<ZServiceConn>> services;
  const std::string web;

 private:
  absl::Mutex tokensMu;
  std::optional<absl::flat_hash_map<std::string, std::vector<std::string>>> tokens
      ABSL_GUARDED_BY(tokensMu);
};

// Converts an error value into a call status (code Unknown unless it has one).
grpc::Status ToGrpcStatus(const absl::Status& s);

// Runs the installer child and reports; the error is the child's outcome.
absl::Status updateBootstrap();

// Registration helpers.
absl::Status downloadExecutable(const std::string& target, const std::string& url,
                                const std::string& hash, uint64_t size,
                                const ProgressReporter& report);

}  // namespace proxy_v1
