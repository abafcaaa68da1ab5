// The identity of one forwarded call, read from its metadata.
//
// The director builds an AppMeta per call with parseMetadata; the back end
// started for a call keeps its record. UUID is the key of the running-app
// table; GetEUID the user the back end runs as.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proxy.pb.h"
#include "proxy_v1/peer/peer.h"
#include "textfmt/metadata.h"

namespace proxy_v1 {

struct AppMeta {
  std::string AppName;
  std::string AppHash;
  std::string Domain;
  std::shared_ptr<peer::PeerInfo> PeerInfo;
  std::vector<qorv::zintaro::Permission> Permissions;
  bool root = false;

  // Equal texts exactly for equal records.
  std::string UUID() const;
  // 0 with `root`, else the caller's user id.
  uint32_t GetEUID() const;
};

// peer::Find, or a stand-in in tests.
using PeerFinder = std::function<absl::StatusOr<std::shared_ptr<peer::PeerInfo>>(
    std::string_view proxy_addr, std::string_view caller_addr)>;

// `listener` is the proxy's own listening address "ip:port". A "root"
// permission is honoured only for a caller with user id 0 or when its value
// is the publisher's signature (hexadecimal) over the app hash; otherwise the
// call is refused.
absl::StatusOr<AppMeta> parseMetadata(std::string_view listener, const textfmt::Metadata& md,
                                      const PeerFinder& find = peer::Find);

// Type and name of a per-user service call; both empty for other calls.
std::pair<std::string, std::string> parseZServiceInfo(const textfmt::Metadata& md);

// The caller's PeerInfo from "x-zintaro-remoteaddr".
absl::StatusOr<std::shared_ptr<peer::PeerInfo>> parsePeer(const textfmt::Metadata& md,
                                                          std::string_view listener,
                                                          const PeerFinder& find = peer::Find);

}  // namespace proxy_v1
