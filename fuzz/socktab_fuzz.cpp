// libFuzzer: the socket-table reader and the address splitter on any input.
// First line: an address for splitNet; the rest: a table for parseSocktab.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "proxy_v1/peer/netstat_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string addr = text.substr(0, nl);
  absl::StatusOr<peer::netAddr> a = peer::splitNet(addr);
  if (a.ok() && !(a->IP.empty() || a->IP.size() == 4 || a->IP.size() == 16)) std::abort();

  std::istringstream in(nl == std::string::npos ? "" : text.substr(nl + 1));
  std::vector<peer::sockTabEntry> kept;
  int accepted = 0;
  absl::Status s = peer::parseSocktab(
      in,
      [&](const peer::sockTabEntry& e) {
        // Every entry prints as a dotted address and port.
        if (e.LocalAddr.String().empty() || e.PID != 0) std::abort();
        return (++accepted % 2) == 1;
      },
      &kept);
  if (kept.size() != static_cast<size_t>((accepted + 1) / 2)) std::abort();
  if (!s.ok() && s.message().empty()) std::abort();
  return 0;
}
