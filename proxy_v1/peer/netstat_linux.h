// Socket-owner lookup behind Find, exposed for tests, fuzzing and benchmarks.
//
// Two ways to the same answer:
//   - netlink sock_diag: the kernel looks up exactly the caller's socket by
//     its four-tuple; cost does not grow with the number of open sockets.
//   - the text table "/proc/net/tcp": read and parsed in full on every call.
//     It stays as the fallback because sock_diag may be missing (inet_diag /
//     tcp_diag not built or loadable) or refused (seccomp, LSM policy), while
//     the proc table is always there.
// Both consider IPv4 sockets only, established ones only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proxy_v1/peer/peer.h"

namespace peer {

// One address of the socket table.
struct sockAddr {
  std::array<uint8_t, 4> IP{};  // network order: IP[0] is the first number
  uint16_t Port = 0;
  std::string String() const;  // 127.0.0.1:7890
};

struct sockTabEntry {
  sockAddr LocalAddr;
  sockAddr RemoteAddr;
  uint32_t UID = 0;
  int PID = 0;  // the table has no process ids
};

using AcceptFn = std::function<bool(const sockTabEntry&)>;

// An address text split by splitNet. `IP` is empty when the host is not an IP
// literal, else 4 or 16 bytes.
struct netAddr {
  std::vector<uint8_t> IP;
  uint16_t Port = 0;
};

absl::StatusOr<netAddr> splitNet(std::string_view addr);

// Reads a table in the format of "/proc/net/tcp" (first line a header) and
// appends the established entries `accept` keeps to `out`. On a read error
// `out` holds the entries kept so far.
absl::Status parseSocktab(std::istream& in, const AcceptFn& accept,
                          std::vector<sockTabEntry>* out);
absl::StatusOr<sockAddr> parseAddr(std::string_view field);
absl::StatusOr<std::array<uint8_t, 4>> parseIPv4(std::string_view hex);

absl::StatusOr<std::vector<sockTabEntry>> osTCPSocks(const AcceptFn& accept);

// Reads the table with a filter; osTCPSocks outside tests.
using TableReader = std::function<absl::StatusOr<std::vector<sockTabEntry>>(const AcceptFn&)>;

// Table scan: the first entry whose local address is the caller's and whose
// remote port is the proxy's.
absl::StatusOr<std::shared_ptr<PeerInfo>> findPeerSock(const netAddr& proxy,
                                                       const netAddr& caller,
                                                       const TableReader& read = osTCPSocks);

// Outcome of asking the kernel for one socket.
struct DiagAnswer {
  enum Kind { kFound, kNotFound, kUnavailable } kind = kUnavailable;
  uint32_t uid = 0;
  int err = 0;  // errno behind kUnavailable
};

struct FourTuple {
  std::array<uint8_t, 4> local_ip{};  // the caller's end
  uint16_t local_port = 0;
  std::array<uint8_t, 4> remote_ip{};  // the proxy's end
  uint16_t remote_port = 0;
};

using DiagQuery = std::function<DiagAnswer(const FourTuple&)>;

// Asks sock_diag for the established AF_INET TCP socket with exactly this
// four-tuple.
DiagAnswer netlinkQuery(const FourTuple& t);

// Find with the kernel query and table given; falls back to the table scan
// when the query is empty or reports kUnavailable, or when the addresses
// cannot be put as a four-tuple.
absl::StatusOr<std::shared_ptr<PeerInfo>> findWith(std::string_view proxy_addr,
                                                   std::string_view caller_addr,
                                                   const DiagQuery& query,
                                                   const TableReader& read = osTCPSocks);

}  // namespace peer
