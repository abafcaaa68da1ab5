/*
 * Finds the local user who owns the client end of a TCP connection to the proxy. findWith parses
 * the proxy and caller "host:port" texts. When both are IPv4 and the proxy IP is concrete, it asks
 * the kernel, through a sock_diag netlink request, for the one established socket whose local end
 * is the caller and whose remote end is the proxy. A found or not-found answer is final. An
 * unavailable query falls back to scanning /proc/net/tcp through the TableReader for an
 * established row with the caller's address and port and the proxy's port. Either path yields a
 * linuxPeer for the socket's uid.
 */
#include "proxy_v1/peer/netstat_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include "absl/strings/str_format.h"
#include "textfmt/textfmt.h"

namespace peer {
namespace {

// Number parsing with the checks and error texts of the strconv package the
// table's original readers use: the text is the wire contract of the errors.
enum class NumErr { kNone, kSyntax, kRange };

// Accepts digits 0-9 and letters in either case as values up to 35, and rejects a digit not below
// base. cutoff stops n*base from overflowing, n1 < n catches an overflowing add, and max_val
// bounds the result to bits. Examples: ("ff",16,8) gives 255; ("100",16,8) fails with kRange at
// 256; "" and "0x1" fail with kSyntax. A range error returns at once, before later characters are
// checked.
NumErr parseUint(std::string_view s, unsigned base, int bits, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumErr::kSyntax;
  const uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                      : (uint64_t{1} << bits) - 1;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  for (unsigned char c : s) {
    unsigned d;
    unsigned char lower = c | 0x20;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower >= 'a' && lower <= 'z') {
      d = lower - 'a' + 10;
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (n >= cutoff) return NumErr::kRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) return NumErr::kRange;
    n = n1;
  }
  *out = n;
  return NumErr::kNone;
}

absl::Status numError(std::string_view fn, std::string_view s, NumErr e) {
  return absl::UnknownError(absl::StrFormat(
      "strconv.%s: parsing %s: %s", fn, textfmt::Quote(s),
      e == NumErr::kSyntax ? "invalid syntax" : "value out of range"));
}

absl::StatusOr<uint64_t> ParseUint(std::string_view s, unsigned base, int bits) {
  uint64_t v;
  NumErr e = parseUint(s, base, bits, &v);
  if (e != NumErr::kNone) return numError("ParseUint", s, e);
  return v;
}

// Decimal int with optional sign, 64 bits, as Atoi reads it.
absl::StatusOr<int64_t> Atoi(std::string_view s0) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un;
  NumErr e = parseUint(s, 10, 64, &un);
  if (e == NumErr::kNone) {
    // The magnitude may reach 2^63 only for a negative number. "-9223372036854775808" gives the
    // minimum int64 through the wrapping 0 - un, while the same digits without a sign are out of
    // range. A lone sign leaves an empty string and a syntax error, and the error quotes the text
    // with its sign.
    const uint64_t cutoff = uint64_t{1} << 63;
    if ((!neg && un >= cutoff) || (neg && un > cutoff)) e = NumErr::kRange;
  }
  if (e != NumErr::kNone) return numError("Atoi", s0, e);
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

absl::Status addrError(std::string_view addr, std::string_view why) {
  return absl::UnknownError(absl::StrFormat("address %s: %s", addr, why));
}

// Host and port of "host:port" or "[host]:port".
absl::Status splitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  constexpr char kMissingPort[] = "missing port in address";
  constexpr char kTooManyColons[] = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrError(hp, kMissingPort);
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, kMissingPort);
    if (end + 1 != i) {
      return addrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    *host = hp.substr(1, end - 1);
    // j and k skip the bracket pair just consumed, so any other '[' or ']' is rejected. In the
    // unbracketed form both stay 0, so any bracket at all is rejected.
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, i);
    if (host->find(':') != std::string_view::npos) return addrError(hp, kTooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) {
    return addrError(hp, "unexpected '[' in address");
  }
  if (hp.find(']', k) != std::string_view::npos) {
    return addrError(hp, "unexpected ']' in address");
  }
  *port = hp.substr(i + 1);
  return absl::OkStatus();
}

// The address as four bytes if it is IPv4 or IPv4-mapped IPv6.
std::optional<std::array<uint8_t, 4>> to4(const std::vector<uint8_t>& ip) {
  // A 16-byte address whose first 12 bytes match kV4InV6 yields its last four bytes. Any other
  // length, including an empty IP, gives nullopt.
  static constexpr uint8_t kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::array<uint8_t, 4> v4;
  if (ip.size() == 4) {
    std::memcpy(v4.data(), ip.data(), 4);
    return v4;
  }
  if (ip.size() == 16 && std::memcmp(ip.data(), kV4InV6, 12) == 0) {
    std::memcpy(v4.data(), ip.data() + 12, 4);
    return v4;
  }
  return std::nullopt;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

absl::Status notFound(const netAddr& proxy, std::string_view caller_addr) {
  return absl::UnknownError(absl::StrFormat(
      "no established TCP connection from %s to port %d", caller_addr, proxy.Port));
}

}  // namespace

std::string sockAddr::String() const {
  return absl::StrFormat("%d.%d.%d.%d:%d", IP[0], IP[1], IP[2], IP[3], Port);
}

absl::StatusOr<netAddr> splitNet(std::string_view addr) {
  std::string_view host, port;
  if (absl::Status s = splitHostPort(addr, &host, &port); !s.ok()) return s;
  absl::StatusOr<int64_t> n = Atoi(port);
  if (!n.ok()) return n.status();
  netAddr out;
  out.Port = static_cast<uint16_t>(*n);
  std::string h(host);
  unsigned char buf[16];
  // A colon marks an IPv6 literal. A host that is not an IP literal, such as a name, leaves IP
  // empty without an error, and to4 later treats it as not IPv4.
  if (h.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, h.c_str(), buf) == 1) out.IP.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    out.IP.assign(buf, buf + 16);
  }
  return out;
}

absl::StatusOr<std::array<uint8_t, 4>> parseIPv4(std::string_view hex) {
  // Example: "0100007F" parses to 0x0100007F, whose low byte comes first, giving 127.0.0.1.
  absl::StatusOr<uint64_t> v = ParseUint(hex, 16, 32);
  if (!v.ok()) return v.status();
  // The kernel prints the address as it sits in memory: network order read
  // as a little-endian number.
  return std::array<uint8_t, 4>{static_cast<uint8_t>(*v), static_cast<uint8_t>(*v >> 8),
                                static_cast<uint8_t>(*v >> 16), static_cast<uint8_t>(*v >> 24)};
}

absl::StatusOr<sockAddr> parseAddr(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) {
    return absl::UnknownError(absl::StrFormat("netstat: not enough fields: %s", field));
  }
  std::string_view port_text = field.substr(colon + 1);
  port_text = port_text.substr(0, port_text.find(':'));
  sockAddr a;
  absl::StatusOr<std::array<uint8_t, 4>> ip = parseIPv4(field.substr(0, colon));
  if (!ip.ok()) return ip.status();
  a.IP = *ip;
  absl::StatusOr<uint64_t> port = ParseUint(port_text, 16, 16);
  if (!port.ok()) return port.status();
  a.Port = static_cast<uint16_t>(*port);
  return a;
}

// The first line is a header and is skipped. Each later line loses a trailing CR and anything from
// '#', then splits on ASCII white space. Fewer than 12 fields, or any unparsable state, address or
// uid, aborts the whole scan. Field 3 is the hex state, fields 1 and 2 are the local and remote
// addresses, and field 7 is the decimal uid.
absl::Status parseSocktab(std::istream& in, const AcceptFn& accept,
                          std::vector<sockTabEntry>* out) {
  std::string line;
  std::vector<std::string_view> fields;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::string_view rest(line);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    rest = rest.substr(0, rest.find('#'));
    fields.clear();
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && isSpace(rest[i])) ++i;
      size_t start = i;
      while (i < rest.size() && !isSpace(rest[i])) ++i;
      if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    if (fields.size() < 12) {
      return absl::UnknownError(absl::StrFormat(
          "netstat: not enough fields: %d, %s", fields.size(),
          textfmt::FormatList(std::vector<std::string>(fields.begin(), fields.end()))));
    }
    absl::StatusOr<uint64_t> state = ParseUint(fields[3], 16, 8);
    if (!state.ok()) return state.status();
    // State 1 is TCP_ESTABLISHED, so no other row reaches accept.
    if (*state != 1) continue;  // established only
    sockTabEntry e;
    absl::StatusOr<sockAddr> local = parseAddr(fields[1]);
    if (!local.ok()) return local.status();
    e.LocalAddr = *local;
    absl::StatusOr<sockAddr> remote = parseAddr(fields[2]);
    if (!remote.ok()) return remote.status();
    e.RemoteAddr = *remote;
    absl::StatusOr<uint64_t> uid = ParseUint(fields[7], 10, 32);
    if (!uid.ok()) return uid.status();
    e.UID = static_cast<uint32_t>(*uid);
    if (accept(e)) out->push_back(e);
  }
  // bad() tells a read failure apart from the normal end of file that ends the loop.
  if (in.bad()) return textfmt::PathError("read", "/proc/net/tcp", errno);
  return absl::OkStatus();
}

absl::StatusOr<std::vector<sockTabEntry>> osTCPSocks(const AcceptFn& accept) {
  constexpr char kPath[] = "/proc/net/tcp";
  std::ifstream in(kPath);
  if (!in) {
    return textfmt::PathError("open", kPath, errno);
  }
  std::vector<sockTabEntry> entries;
  absl::Status s = parseSocktab(in, accept, &entries);
  if (!s.ok()) return s;
  return entries;
}

absl::StatusOr<std::shared_ptr<PeerInfo>> findPeerSock(const netAddr& proxy,
                                                       const netAddr& caller,
                                                       const TableReader& read) {
  // A caller that is not IPv4 accepts no row, so the result is the not-found error naming only its
  // port.
  std::optional<std::array<uint8_t, 4>> caller4 = to4(caller.IP);
  absl::StatusOr<std::vector<sockTabEntry>> entries =
      read([&](const sockTabEntry& e) {
        return caller4.has_value() && e.LocalAddr.IP == *caller4 &&
               e.RemoteAddr.Port == proxy.Port && e.LocalAddr.Port == caller.Port;
      });
  if (!entries.ok()) return entries.status();
  if (entries->empty()) {
    std::string caller_text = caller4 ? sockAddr{*caller4, caller.Port}.String()
                                      : absl::StrFormat("port %d", caller.Port);
    return notFound(proxy, caller_text);
  }
  // With several matches, the first row's uid is used.
  return std::make_shared<linuxPeer>(entries->front().UID);
}

DiagAnswer netlinkQuery(const FourTuple& t) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  // Failure to open the socket is reported as unavailable, so findWith falls back to the table.
  if (fd < 0) return {DiagAnswer::kUnavailable, 0, errno};
  // The kernel answers while handling the send; the limit only guards
  // against a reply that never comes.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  constexpr uint32_t kSeq = 1;
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  msg.nlh.nlmsg_seq = kSeq;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_ESTABLISHED;
  // The socket is named from the caller's side: source is the caller's address and port,
  // destination is the proxy's.
  msg.req.id.idiag_sport = htons(t.local_port);
  msg.req.id.idiag_dport = htons(t.remote_port);
  std::memcpy(&msg.req.id.idiag_src[0], t.local_ip.data(), 4);
  std::memcpy(&msg.req.id.idiag_dst[0], t.remote_ip.data(), 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The default answer, unavailable with EPROTO, stands when the reply holds no usable message.
  DiagAnswer answer{DiagAnswer::kUnavailable, 0, EPROTO};
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    answer.err = errno;
    close(fd);
    return answer;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    // recv is retried on EINTR. A timeout or any other error leaves n negative, the loop body
    // never runs, and errno comes back as unavailable.
    n = recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) answer.err = errno;
  close(fd);
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, len);
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != kSeq) continue;
    // A kernel error of ENOENT means no such socket and is a definite not-found. Any other error
    // makes the query unavailable with that error; a truncated message leaves the default answer.
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return {DiagAnswer::kNotFound, 0, 0};
      answer.err = err;
      break;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The IPv4 lookup also finds dual-stack AF_INET6 sockets talking to a
    // v4-mapped peer; the proc table lists AF_INET sockets only, and so do we.
    if (m->idiag_family != AF_INET || m->idiag_state != TCP_ESTABLISHED ||
        m->id.idiag_sport != msg.req.id.idiag_sport ||
        m->id.idiag_dport != msg.req.id.idiag_dport ||
        m->id.idiag_src[0] != msg.req.id.idiag_src[0]) {
      // Only the first 32-bit word of the source address is compared, since the whole IPv4 address
      // sits there. Any mismatch counts as not found.
      return {DiagAnswer::kNotFound, 0, 0};
    }
    return {DiagAnswer::kFound, m->idiag_uid, 0};
  }
  return answer;
}

absl::StatusOr<std::shared_ptr<PeerInfo>> findWith(std::string_view proxy_addr,
                                                   std::string_view caller_addr,
                                                   const DiagQuery& query,
                                                   const TableReader& read) {
  absl::StatusOr<netAddr> proxy = splitNet(proxy_addr);
  if (!proxy.ok()) return proxy.status();
  absl::StatusOr<netAddr> caller = splitNet(caller_addr);
  if (!caller.ok()) return caller.status();

  std::optional<std::array<uint8_t, 4>> caller4 = to4(caller->IP);
  std::optional<std::array<uint8_t, 4>> proxy4 = to4(proxy->IP);
  // The table scan does not compare the proxy's IP; the kernel query needs
  // it, so a wildcard or missing proxy IP goes to the table.
  if (query && caller4 && proxy4 && *proxy4 != std::array<uint8_t, 4>{0, 0, 0, 0}) {
    DiagAnswer a = query(FourTuple{*caller4, caller->Port, *proxy4, proxy->Port});
    if (a.kind == DiagAnswer::kFound) return std::make_shared<linuxPeer>(a.uid);
    if (a.kind == DiagAnswer::kNotFound) {
      return notFound(*proxy, sockAddr{*caller4, caller->Port}.String());
    }
  }
  return findPeerSock(*proxy, *caller, read);
}

absl::StatusOr<std::shared_ptr<PeerInfo>> Find(std::string_view proxy_addr,
                                               std::string_view caller_addr) {
  return findWith(proxy_addr, caller_addr, netlinkQuery);
}

}  // namespace peer
