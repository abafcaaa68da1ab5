// Per-user services: calls marked "x-zintaro-app-type: service" go to a
// service of the calling user instead of an app back end.
//
// A service is found through its address file, first the per-user one,
// /run/user/<uid>/zintaro/service/<name>, then the system-wide one,
// /usr/share/zintaro/service/<name>. When neither answers and the call names
// a program hash, the proxy starts the service from the app cache as the
// caller (like an app back end) and writes the per-user file for it. The
// service table of ProxyService keeps one connection per user and name.
//
// The per-user files live in a directory the user controls, so every
// operation on them (look, read, delete, create, write) runs with the user's
// file-system identity: a planted link can make the proxy touch only what the
// user could touch anyway.
//
// Service calls are not counted: an entry lives 180 s from its making, a
// service this proxy started about 180 s from its start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcproxy/channel.h"
#include "proxy_v1/appmeta.h"
#include "proxy_v1/idle.h"
#include "proxy_v1/util.h"

namespace proxy_v1 {

inline constexpr absl::Duration kZServiceIdleTimeout = absl::Seconds(180);
inline constexpr char kZServiceUserDirFormat[] = "/run/user/%d/zintaro/service/%s";
inline constexpr char kZServiceSystemDir[] = "/usr/share/zintaro/service/";

// A service process this proxy started.
struct ZServiceApp {
  // Ends the process: ends its tracker's context, whose callback kills it.
  std::function<void()> close;
  std::shared_ptr<AppMeta> am;  // the call that started it
  std::string address;          // what its address file was given
};

// An entry of the service table.
struct ZServiceConn {
  std::shared_ptr<grpcproxy::BackendChannel> conn;  // null when the dial failed
  std::shared_ptr<IdleTracker> it;                  // "service:<name>@<address>", 180 s
  std::shared_ptr<ZServiceApp> app;                 // null unless this proxy started it
};

// A service name is one file name: not empty, not "." or "..", without "/"
// (or NUL). Fails with "invalid service name %q".
absl::Status validateZServiceName(std::string_view name);

// The service table's key for user `uid` and service `name`.
std::string zserviceKey(uint32_t uid, std::string_view name);

// The per-user address file of `name` for `uid`.
std::string zserviceUserPath(uint32_t uid, std::string_view name);

// The address in the first address file that exists, once it accepts a TCP
// connection within 1 s. A file whose address does not answer is deleted and
// the other location is not tried. Errors:
//   "Can't find ZService address file about for uid: %d, id: %s.\n"
//   "address: %s dial failed\n"
absl::StatusOr<std::string> findZServiceRuntimeAddress(uint32_t uid, const std::string& name);

// Prints "Register new zservice %s on %s\n", dials `address` (20 ms pause,
// then up to 5 s) and starts the entry's tracker, also when the dial failed.
// The entry is returned in both cases, with the dial's error.
struct NewZServiceConnResult {
  std::shared_ptr<ZServiceConn> conn;
  absl::Status status;
};
NewZServiceConnResult NewZServiceConn(const std::string& name, const std::string& address,
                                      std::shared_ptr<ZServiceApp> app,
                                      std::function<void()> onIdle);

using ZServiceTable = ConcurrentMap<std::string, std::shared_ptr<ZServiceConn>>;

// What an entry's tracker does when it fires: it removes its own entry from
// the table (never a newer one stored under the same key since) and closes
// the entry's connection, so dropped entries release their channels. The
// callback exists before the entry; Bind names the entry once it is made.
class ZServiceIdleAction {
 public:
  ZServiceIdleAction(ZServiceTable& table, std::string key);
  void Bind(const std::shared_ptr<ZServiceConn>& entry);
  std::function<void()> Callback() const;

 private:
  struct State {
    ZServiceTable* table;
    std::string key;
    absl::Mutex mu;
    std::weak_ptr<ZServiceConn> entry ABSL_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace proxy_v1
