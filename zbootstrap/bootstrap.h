// The bootstrap daemon: launches signed proxy programs and tracks them.
//
// It serves the "qorv.zintaro.bootstrap" service twice: as plain gRPC on a raw
// loopback listener (proxies, the launcher) and as gRPC-Web on 127.0.0.1:7890
// (web pages), where "/__raw_grpc_addr__" also publishes the raw address.
//
// LaunchProxy verifies the program's signature, caches the program under its
// MD5 hash in /var/cache/zintaro.bootstrap/proxies/, starts it and waits for
// its AttachProxy; at most one attached proxy runs per hash. Every LaunchProxy
// runs under one lock, its wait included; AttachProxy never takes it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "pb/bootstrap.grpc.pb.h"

namespace zbootstrap {

inline constexpr char kPlatform[] = "linux/amd64";
inline constexpr char kProxiesDir[] = "/var/cache/zintaro.bootstrap/proxies/";
inline constexpr char kRawAddrPath[] = "/__raw_grpc_addr__";

// The cache path of a program: the proxies directory followed by the hash.
std::string whereToSaveZProxy(const std::string& hash);

// A hash map safe for concurrent use on its own.
template <typename V>
class ConcurrentMap {
 public:
  void Store(const std::string& key, V value) {
    absl::MutexLock lock(&mu_);
    map_[key] = std::move(value);
  }
  bool Load(const std::string& key, V* value) const {
    absl::MutexLock lock(&mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    *value = it->second;
    return true;
  }
  // Looks the key up and removes it in one step.
  bool LoadAndDelete(const std::string& key, V* value) {
    absl::MutexLock lock(&mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    *value = std::move(it->second);
    map_.erase(it);
    return true;
  }
  // The stored value, or `value` stored now.
  V LoadOrStore(const std::string& key, V value) {
    absl::MutexLock lock(&mu_);
    return map_.try_emplace(key, std::move(value)).first->second;
  }
  void Delete(const std::string& key) {
    absl::MutexLock lock(&mu_);
    map_.erase(key);
  }
  std::vector<V> Values() const {
    absl::MutexLock lock(&mu_);
    std::vector<V> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
  }

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, V> map_ ABSL_GUARDED_BY(mu_);
};

// A queue with room for one RuntimeInfo that a launch waits on.
class PendingSlot;

class BootstrapService final : public qorv::zintaro::bootstrap::Service {
 public:
  // NewBootstrapService: both listeners are bound and listening; the service
  // owns them from now on.
  BootstrapService(int raw, int web);
  ~BootstrapService() override;

  // Serves plain gRPC on the raw listener in a task of its own and the web
  // front in the calling thread; returns the web front's error when it stops.
  absl::Status Start();

  grpc::Status Ping(grpc::ServerContext* context, const qorv::zintaro::PingRequest* request,
                    qorv::zintaro::PongResponse* response) override;
  grpc::Status LaunchProxy(grpc::ServerContext* context, const qorv::zintaro::LaunchInfo* request,
                           qorv::zintaro::RuntimeInfo* response) override;
  grpc::Status AttachProxy(grpc::ServerContext* context, const qorv::zintaro::RuntimeInfo* request,
                           qorv::zintaro::RuntimeInfo* response) override;
  grpc::Status ListProxys(grpc::ServerContext* context,
                          const qorv::zintaro::ListProxysRequest* request,
                          qorv::zintaro::ListProxysResponse* response) override;

  // Runs the cached program of `hash` with `args` until it ends; the error
  // says how it ended.
  absl::Status runZProxy(const std::string& hash, const std::vector<std::string>& args);

  // The raw listener's address, "127.0.0.1:port".
  const std::string& RawAddress() const { return raw_addr_; }

 private:
  absl::StatusOr<qorv::zintaro::RuntimeInfo> launch(grpc::ServerContext* context,
                                                    const qorv::zintaro::LaunchInfo& request);

  ConcurrentMap<qorv::zintaro::RuntimeInfo> proxyInfos;
  ConcurrentMap<std::shared_ptr<PendingSlot>> pendings;
  absl::Mutex registerLock;
  int raw;
  int web;
  std::string raw_addr_;
};

// Opens both listeners, writes the start line and serves; returns only when
// start-up fails or the web front stops.
absl::Status run();

// Verifies the "linux/amd64" program's signature and makes sure the program is
// in the cache; returns its hash. The call context is not used: a download
// runs to its end even when the caller has gone.
absl::StatusOr<std::string> InstallZProxy(const qorv::zintaro::LaunchInfo& info);

// Puts the running executable into the cache under its own MD5 hash.
absl::Status CacheSelfAsZProxy();

// Console lines: the parts separated by single blanks, a newline, flushed at
// once (the daemon's output is a pipe to the journal, shared with proxies).
void Println(const std::vector<std::string>& parts);
void Print(const std::string& text);

}  // namespace zbootstrap
