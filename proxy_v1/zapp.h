// App back ends: one running executable from the app cache per identity.
//
// A back end runs /var/cache/zintaro/ZApps/<hash> as the calling user (or
// root with the root permission), with QORV_ZAPP_PORT and QORV_ZAPP_NAME
// before the user's session environment, and must serve gRPC on
// 127.0.0.1:$QORV_ZAPP_PORT within 5 s. Its idle tracker kills it 180 s after
// the start of its last call once nothing is in flight; its exit hook then
// removes it from the running-app table.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "grpcproxy/channel.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "process/process.h"
#include "proxy_v1/appmeta.h"
#include "proxy_v1/idle.h"
#include "proxy_v1/proxy_linux.h"

namespace proxy_v1 {

inline constexpr absl::Duration kZAppIdleTimeout = absl::Seconds(180);
inline constexpr absl::Duration kBackendDialTimeout = absl::Seconds(5);

// A running back end. Owned by the running-app table until its process ends.
struct ZAppConn {
  std::shared_ptr<grpcproxy::BackendChannel> conn;  // to 127.0.0.1:port; frames pass raw
  std::shared_ptr<IdleTracker> it;
  std::shared_ptr<AppMeta> am;          // the call that started it
  int output = -1;                      // read end of the stdout+stderr pipe

  ~ZAppConn();

  // A forwarded call begins / ends; each writes its BEGIN/END line.
  void HoldBy(const std::string& method);
  void ReleaseBy(const std::string& method);
};

// A prepared, unstarted back-end process writing its output to `writer`.
absl::StatusOr<process::Cmd> CreateZAppCommand(const AppMeta& am, int port, int writer);

// Starts the process as the record's user and returns its tracker (not yet
// running). Once the process has ended, the session clean-up and then
// `onExit` run.
absl::StatusOr<std::shared_ptr<IdleTracker>> launchZAppWithIdleTracker(
    process::Cmd cmd, const AppMeta& am, std::function<void()> onExit);

// Waits 20 ms, then dials `addr` until it is ready or 5 s have passed.
absl::StatusOr<std::shared_ptr<grpcproxy::BackendChannel>> dialBackendOrFail(const std::string& addr);

// Starts a back end writing to `writer` and dials it. On a dial failure the
// returned record is set (process running, no conn) together with the error.
struct NewZAppConnResult {
  std::shared_ptr<ZAppConn> conn;
  absl::Status status;
};
NewZAppConnResult NewZAppConn(std::shared_ptr<AppMeta> am, std::function<void()> onExit,
                              int writer);

}  // namespace proxy_v1
