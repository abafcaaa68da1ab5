// The proxy's side of the debugger link.
//
// At start-up the proxy tries once to reach the debugger tool on its Unix
// socket. NewZDebuggerClient fails when nothing listens there; the proxy then
// runs with its plain director. WrapDirector is where a live link reports and
// rewrites forwarded calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "absl/status/statusor.h"
#include "grpcproxy/director.h"

namespace proxy_v1 {

inline constexpr char kDebuggerSocket[] = "unix:/var/run/zintaro/debugger.sock";

// One running back end as the debugger sees it.
struct ZAppDetail {
  std::string AppName;
  std::string AppHash;
  uint32_t EUID = 0;
  std::vector<std::string> Permissions;
  std::vector<int> Output;  // read ends of the back ends' output pipes (GetOutput only)
};

// What the proxy offers the debugger link (implemented by ProxyService).
class DebuggerHandler {
 public:
  virtual ~DebuggerHandler() = default;
  virtual std::vector<ZAppDetail> GetZApps() = 0;
  // May wait up to 180 s for a back end of that name.
  virtual absl::StatusOr<ZAppDetail> GetOutput(const std::string& name) = 0;
};

class ZDebuggerClient {
 public:
  // Returns `director` wrapped so that each call is reported to the tool.
  grpcproxy::Director WrapDirector(grpcproxy::Director director);

 private:
  friend absl::StatusOr<std::unique_ptr<ZDebuggerClient>> NewZDebuggerClient(DebuggerHandler*);
  std::shared_ptr<grpc::Channel> conn_;
  DebuggerHandler* Handler = nullptr;
};

// Connects to the debugger tool; an error when it is not listening.
absl::StatusOr<std::unique_ptr<ZDebuggerClient>> NewZDebuggerClient(DebuggerHandler* handler);

}  // namespace proxy_v1
