// libFuzzer: call metadata parsing on any metadata. Input lines are
// "key=value" pairs (a line without "=" is a key with an empty value); the
// peer lookup is a stand-in so no sockets are read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proxy_v1/appmeta.h"
#include "proxy_v1/peer/netstat_linux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Warnings for unknown permissions would flood the terminal.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  textfmt::Metadata md;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t eq = line.find('=');
    md.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    pos = end + 1;
  }

  // The caller's user is its port number; addresses must split.
  proxy_v1::PeerFinder find = [](std::string_view proxy, std::string_view caller)
      -> absl::StatusOr<std::shared_ptr<peer::PeerInfo>> {
    absl::StatusOr<peer::netAddr> p = peer::splitNet(proxy);
    if (!p.ok()) return p.status();
    absl::StatusOr<peer::netAddr> c = peer::splitNet(caller);
    if (!c.ok()) return c.status();
    return std::make_shared<peer::linuxPeer>(c->Port);
  };

  absl::StatusOr<proxy_v1::AppMeta> am = proxy_v1::parseMetadata("127.0.0.1:8077", md, find);
  if (am.ok()) {
    if (am->AppHash.size() != 32 || !am->PeerInfo) std::abort();
    // Root for a caller other than 0 only comes with a publisher signature,
    // which random input does not produce.
    if (am->root && am->PeerInfo->UID() != 0) std::abort();
    if (am->GetEUID() != (am->root ? 0 : am->PeerInfo->UID())) std::abort();
    if (am->UUID().empty()) std::abort();
  } else if (am.status().message().empty()) {
    std::abort();
  }
  auto [type, name] = proxy_v1::parseZServiceInfo(md);
  if (!type.empty() && type != "service") std::abort();
  (void)proxy_v1::parsePeer(md, "127.0.0.1:8077", find);
  return 0;
}
