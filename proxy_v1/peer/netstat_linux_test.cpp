/*
 * Table-driven tests of the socket-owner lookup. Line builds rows in the /proc/net/tcp layout,
 * FromText turns a text table into a TableReader that runs parseSocktab, and findWith is called
 * with a null kernel query so that the table scan answers. Separate tests pin parseSocktab's
 * filtering and order, parseAddr's byte order, splitNet's address grammar and error texts, and how
 * findWith chooses between the kernel query and the table fallback. Error messages are compared
 * character for character, so any change of wording in the parsers breaks these tests.
 */
#include "proxy_v1/peer/netstat_linux.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace peer {
namespace {

// Only its presence matters: the first line is skipped unread, so its columns are never checked
// against the rows.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// Builds one row of seventeen whitespace-separated fields: slot, local address, remote address,
// state, queue and timer fields, then the uid as the eighth field, followed by inode and the rest.
// Only the four arguments vary between tests; 01 is the established state, 0A listening and 06
// time-wait.
std::string Line(const std::string& local, const std::string& remote, const std::string& st,
                 const std::string& uid) {
  return "   0: " + local + " " + remote + " " + st +
         " 00000000:00000000 00:00000000 00000000  " + uid +
         "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
}

// Captures the text by value, so every call of the returned reader parses it from the start with a
// fresh stream; a parse error becomes the reader's status and the partial entries are dropped.
TableReader FromText(const std::string& text) {
  return [text](const AcceptFn& accept) -> absl::StatusOr<std::vector<sockTabEntry>> {
    std::istringstream in(text);
    std::vector<sockTabEntry> out;
    absl::Status s = parseSocktab(in, accept, &out);
    if (!s.ok()) return s;
    return out;
  };
}

// Proxy at 127.0.0.1:41873 (A391), caller at 127.0.0.1:54321 (D431).
constexpr char kProxy[] = "127.0.0.1:41873";
// Ports in hex: 54321 is D431 and 41873 is A391, as they appear in the rows below.
constexpr char kCaller[] = "127.0.0.1:54321";
// The caller's end has local = caller, remote = proxy and uid 1000; kProxyEnd is the mirror row
// with uid 0, and it must never match because its local port is the proxy's.
const std::string kCallerEnd = Line("0100007F:D431", "0100007F:A391", "01", "1000");
const std::string kProxyEnd = Line("0100007F:A391", "0100007F:D431", "01", "0");

// A null DiagQuery counts as unavailable, so every lookup here goes through the table scan.
absl::StatusOr<uint32_t> UidFromTable(const std::string& table, const std::string& proxy = kProxy,
                                      const std::string& caller = kCaller) {
  absl::StatusOr<std::shared_ptr<PeerInfo>> p = findWith(proxy, caller, nullptr, FromText(table));
  if (!p.ok()) return p.status();
  return (*p)->UID();
}

// Names the caller's full IPv4 address but only the proxy's port; when the caller is not an IPv4
// literal, only its port appears, as in the host-name and IPv6 failure cases.
const char kNoMatch[] = "no established TCP connection from 127.0.0.1:54321 to port 41873";

// Every case must succeed. Only the remote port is compared, not the remote IP, and the first
// matching row in table order wins. Rows that are not established are dropped before their other
// fields are parsed, so malformed fields there do no harm. Text after # and a trailing CR are cut
// off, and an IPv4-mapped IPv6 caller is reduced to its four IPv4 bytes. The uid takes the full
// 32-bit range, up to 4294967295.
TEST(FindInTable, Matches) {
  struct Case {
    std::string name, table, caller;
    uint32_t uid;
  } cases[] = {
      {"caller end of a loopback connection", kHeader + kProxyEnd + kCallerEnd, kCaller, 1000},
      {"first of two matching lines wins",
       kHeader + kCallerEnd + Line("0100007F:D431", "0100007F:A391", "01", "1001"), kCaller, 1000},
      {"second of two matching lines loses",
       kHeader + Line("0100007F:D431", "0100007F:A391", "01", "1001") + kCallerEnd, kCaller, 1001},
      {"remote IP is not compared",
       kHeader + Line("0100007F:D431", "1401A8C0:A391", "01", "1002"), kCaller, 1002},
      {"text after # is ignored", kHeader + kCallerEnd.substr(0, kCallerEnd.size() - 1) +
                                      " # 01 zz short\n", kCaller, 1000},
      {"IPv4-mapped caller address", kHeader + kCallerEnd, "[::ffff:127.0.0.1]:54321", 1000},
      {"other address 192.168.1.20",
       kHeader + Line("1401A8C0:D431", "0100007F:A391", "01", "7"), "192.168.1.20:54321", 7},
      {"malformed fields in a line that is not established",
       kHeader + Line("zz", "0100007F", "0A", "nobody") + kCallerEnd, kCaller, 1000},
      {"CRLF line ends", kHeader + kCallerEnd.substr(0, kCallerEnd.size() - 1) + "\r\n", kCaller,
       1000},
      {"extra colon parts of an address are ignored",
       kHeader + Line("0100007F:D431:ffff", "0100007F:A391", "01", "1000"), kCaller, 1000},
      {"upper and lower case hex", kHeader + Line("0100007f:d431", "0100007F:a391", "01", "4294967295"),
       kCaller, 4294967295u},
      {"last line without newline", kHeader + kCallerEnd.substr(0, kCallerEnd.size() - 1), kCaller,
       1000},
  };
  for (const Case& c : cases) {
    absl::StatusOr<uint32_t> uid = UidFromTable(c.table, kProxy, c.caller);
    ASSERT_TRUE(uid.ok()) << c.name << ": " << uid.status();
    EXPECT_EQ(*uid, c.uid) << c.name;
  }
}

// Every failure is kUnknown with an exact message. The whole table is parsed before any row is
// matched, so a bad established row after the caller's row still fails the lookup. State, IP and
// port are hex limited to 8, 32 and 16 bits, and the uid is decimal limited to 32 bits. Signs are
// rejected, and an overflow wins over a later bad digit: 1FF is 511, above 255, before zz is
// reached.
TEST(FindInTable, Failures) {
  // Established state and well-formed addresses but only eleven fields, so this row tests the
  // field count alone.
  std::string eleven = "0: 0100007F:1111 0100007F:2222 01 a b c 5 d e f\n";
  struct Case {
    std::string name, table, caller, message;
  } cases[] = {
      {"only the proxy's own end", kHeader + kProxyEnd, kCaller, kNoMatch},
      {"caller end in time-wait",
       kHeader + Line("0100007F:D431", "0100007F:A391", "06", "1000"), kCaller, kNoMatch},
      {"caller end listening",
       kHeader + Line("0100007F:D431", "0100007F:A391", "0A", "1000"), kCaller, kNoMatch},
      {"caller IP differs", kHeader + Line("0200007F:D431", "0100007F:A391", "01", "1000"),
       kCaller, kNoMatch},
      {"caller port differs", kHeader + Line("0100007F:D432", "0100007F:A391", "01", "1000"),
       kCaller, kNoMatch},
      {"proxy port differs", kHeader + Line("0100007F:D431", "0100007F:A392", "01", "1000"),
       kCaller, kNoMatch},
      {"caller given by host name", kHeader + kCallerEnd, "localhost:54321",
       "no established TCP connection from port 54321 to port 41873"},
      {"caller given as IPv6", kHeader + kCallerEnd, "[::1]:54321",
       "no established TCP connection from port 54321 to port 41873"},
      {"empty table", kHeader, kCaller, kNoMatch},
      {"eleven fields in another connection's line", kHeader + kCallerEnd + eleven, kCaller,
       "netstat: not enough fields: 11, [0: 0100007F:1111 0100007F:2222 01 a b c 5 d e f]"},
      {"empty line", kHeader + "\n" + kCallerEnd, kCaller, "netstat: not enough fields: 0, []"},
      {"# cuts the line short", kHeader + "0: 0100007F:D431 0100007F:A391 01 # a b c d e f g h\n",
       kCaller, "netstat: not enough fields: 4, [0: 0100007F:D431 0100007F:A391 01]"},
      {"state not hex", kHeader + Line("0100007F:D431", "0100007F:A391", "0x", "1000"), kCaller,
       "strconv.ParseUint: parsing \"0x\": invalid syntax"},
      {"state above 8 bits", kHeader + Line("0100007F:D431", "0100007F:A391", "101", "1000"),
       kCaller, "strconv.ParseUint: parsing \"101\": value out of range"},
      {"state with sign", kHeader + Line("0100007F:D431", "0100007F:A391", "+1", "1000"), kCaller,
       "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"address without colon in an established line, other connection",
       kHeader + kCallerEnd + Line("0100007F", "0100007F:A391", "01", "1000"), kCaller,
       "netstat: not enough fields: 0100007F"},
      {"bad IP digits", kHeader + Line("zz:D431", "0100007F:A391", "01", "1000"), kCaller,
       "strconv.ParseUint: parsing \"zz\": invalid syntax"},
      {"IP above 32 bits", kHeader + Line("10100007F:D431", "0100007F:A391", "01", "1000"),
       kCaller, "strconv.ParseUint: parsing \"10100007F\": value out of range"},
      {"empty IP", kHeader + Line(":D431", "0100007F:A391", "01", "1000"), kCaller,
       "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"port above 16 bits", kHeader + Line("0100007F:1D431", "0100007F:A391", "01", "1000"),
       kCaller, "strconv.ParseUint: parsing \"1D431\": value out of range"},
      {"empty port", kHeader + Line("0100007F:", "0100007F:A391", "01", "1000"), kCaller,
       "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"bad remote address", kHeader + Line("0100007F:D431", "0100007F:A39G", "01", "1000"),
       kCaller, "strconv.ParseUint: parsing \"A39G\": invalid syntax"},
      {"user id not decimal", kHeader + Line("0100007F:D431", "0100007F:A391", "01", "3e8"),
       kCaller, "strconv.ParseUint: parsing \"3e8\": invalid syntax"},
      {"user id above 32 bits",
       kHeader + Line("0100007F:D431", "0100007F:A391", "01", "4294967296"), kCaller,
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"negative user id", kHeader + Line("0100007F:D431", "0100007F:A391", "01", "-1"), kCaller,
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"overflow is reported before a later bad digit",
       kHeader + Line("0100007F:D431", "0100007F:A391", "1FFzz", "1000"), kCaller,
       "strconv.ParseUint: parsing \"1FFzz\": value out of range"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<uint32_t> uid = UidFromTable(c.table, kProxy, c.caller);
    ASSERT_FALSE(uid.ok()) << c.name << " gave " << *uid;
    EXPECT_EQ(uid.status().code(), absl::StatusCode::kUnknown) << c.name;
    EXPECT_EQ(uid.status().message(), c.message) << c.name;
  }
}

// Had "short" been parsed as a row, it would have failed the field count the way the empty-line
// case does.
TEST(FindInTable, HeaderLineIsNotRead) {
  // The first line is skipped whatever it holds.
  absl::StatusOr<uint32_t> uid = UidFromTable("short\n" + kCallerEnd);
  ASSERT_TRUE(uid.ok()) << uid.status();
  EXPECT_EQ(*uid, 1000u);
}

TEST(ParseSocktab, KeepsOnlyEstablishedAcceptedEntriesInOrder) {
  std::string table = kHeader + kProxyEnd + Line("0100007F:0050", "0100007F:0051", "0A", "5") +
                      kCallerEnd + Line("1401A8C0:1ED2", "0200007F:0001", "01", "33");
  std::istringstream in(table);
  std::vector<sockTabEntry> out;
  int seen = 0;
  ASSERT_TRUE(parseSocktab(in, [&](const sockTabEntry& e) { return ++seen != 2; }, &out).ok());
  EXPECT_EQ(seen, 3);  // the listening line never reaches the filter
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].LocalAddr.String(), "127.0.0.1:41873");
  EXPECT_EQ(out[0].RemoteAddr.String(), "127.0.0.1:54321");
  EXPECT_EQ(out[0].UID, 0u);
  EXPECT_EQ(out[1].LocalAddr.String(), "192.168.1.20:7890");
  EXPECT_EQ(out[1].RemoteAddr.String(), "127.0.0.2:1");
  EXPECT_EQ(out[1].UID, 33u);
  EXPECT_EQ(out[1].PID, 0);
}

// A three-field row stops the parse at the second line; the message gives the field count and the
// row's text in brackets.
TEST(ParseSocktab, ErrorKeepsNothingPastIt) {
  std::string table = kHeader + kCallerEnd + "1 2 3\n" + kCallerEnd;
  std::istringstream in(table);
  std::vector<sockTabEntry> out;
  absl::Status s = parseSocktab(in, [](const sockTabEntry&) { return true; }, &out);
  EXPECT_EQ(s.message(), "netstat: not enough fields: 3, [1 2 3]");
}

// The IP field is read as one 32-bit hex number whose bytes are taken low first: 0100007F gives 7F
// 00 00 01, which is 127.0.0.1. A short field such as 7F is read as 0000007F, which is 127.0.0.0.
// The port is plain hex.
TEST(ParseAddr, BytesAndPort) {
  struct Case {
    std::string field, text;
    std::array<uint8_t, 4> ip;
  } cases[] = {
      {"0100007F:D431", "127.0.0.1:54321", {127, 0, 0, 1}},
      {"1401A8C0:1ED2", "192.168.1.20:7890", {192, 168, 1, 20}},
      {"00000000:0000", "0.0.0.0:0", {0, 0, 0, 0}},
      {"FFFFFFFF:FFFF", "255.255.255.255:65535", {255, 255, 255, 255}},
      {"7F:1", "127.0.0.0:1", {127, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<sockAddr> a = parseAddr(c.field);
    ASSERT_TRUE(a.ok()) << c.field << ": " << a.status();
    EXPECT_EQ(a->IP, c.ip) << c.field;
    EXPECT_EQ(a->String(), c.text) << c.field;
  }
}

// Only IP literals fill IP: host names, dotted quads with leading zeros and an empty host leave it
// empty without error. The port is parsed as a signed decimal integer and cut to its low 16 bits,
// so 65537 becomes 1 and -1 becomes 65535. A plus sign is accepted; hex, names and values of 2^63
// or more are errors.
TEST(SplitNet, AddressesAndErrors) {
  struct Case {
    std::string addr;
    std::vector<uint8_t> ip;
    uint16_t port;
    std::string error;
  } cases[] = {
      {"127.0.0.1:8077", {127, 0, 0, 1}, 8077, ""},
      {"[::1]:80", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80, ""},
      {"[::ffff:127.0.0.1]:5", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 5, ""},
      {"localhost:80", {}, 80, ""},
      {"127.000.0.1:80", {}, 80, ""},  // leading zeros: not an IP literal
      {":80", {}, 80, ""},
      {"127.0.0.1:65537", {127, 0, 0, 1}, 1, ""},   // low 16 bits
      {"127.0.0.1:-1", {127, 0, 0, 1}, 65535, ""},  // low 16 bits
      {"127.0.0.1:+80", {127, 0, 0, 1}, 80, ""},
      {"127.0.0.1", {}, 0, "address 127.0.0.1: missing port in address"},
      {"::1:80", {}, 0, "address ::1:80: too many colons in address"},
      {"[::1]", {}, 0, "address [::1]: missing port in address"},
      {"[::1:80", {}, 0, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", {}, 0, "address [::1]x:80: missing port in address"},
      {"[::1]:x:80", {}, 0, "address [::1]:x:80: too many colons in address"},
      {"a[b:80", {}, 0, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", {}, 0, "address a]b:80: unexpected ']' in address"},
      {"127.0.0.1:", {}, 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"127.0.0.1:http", {}, 0, "strconv.Atoi: parsing \"http\": invalid syntax"},
      {"127.0.0.1:0x50", {}, 0, "strconv.Atoi: parsing \"0x50\": invalid syntax"},
      {"127.0.0.1:-", {}, 0, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"127.0.0.1:99999999999999999999", {}, 0,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"127.0.0.1:9223372036854775808", {}, 0,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<netAddr> a = splitNet(c.addr);
    if (!c.error.empty()) {
      EXPECT_EQ(a.status().message(), c.error) << c.addr;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.addr << ": " << a.status();
    EXPECT_EQ(a->IP, c.ip) << c.addr;
    EXPECT_EQ(a->Port, c.port) << c.addr;
  }
}

TEST(Find, AddressErrorsComeFirst) {
  // The proxy address is split first, then the caller's; no table is read.
  bool read = false;
  // Records any table access; a read here would mean findWith looked something up before both
  // addresses had been split.
  TableReader never = [&](const AcceptFn&) -> absl::StatusOr<std::vector<sockTabEntry>> {
    read = true;
    return std::vector<sockTabEntry>{};
  };
  EXPECT_EQ(findWith("nope", "also-nope", nullptr, never).status().message(),
            "address nope: missing port in address");
  EXPECT_EQ(findWith(kProxy, "127.0.0.1:x", nullptr, never).status().message(),
            "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_FALSE(read);
}

// The kernel query decides unless it is unavailable; only then is the table read.
TEST(Find, KernelQueryAndFallback) {
  // Counts table reads to show which path answered. The fake table says 1000 and the fake kernel
  // says 4242, so the uid alone also tells the two paths apart.
  int table_reads = 0;
  std::string table = kHeader + kCallerEnd;  // says 1000
  TableReader counted = [&](const AcceptFn& accept) {
    ++table_reads;
    return FromText(table)(accept);
  };
  FourTuple asked;
  // Returns a DiagQuery that gives back the fixed answer and stores the four-tuple it was asked
  // for, so the test can check that the caller's address becomes the local end and the proxy's
  // address the remote end.
  auto answer = [&](DiagAnswer a) {
    return [&asked, a](const FourTuple& t) {
      asked = t;
      return a;
    };
  };

  absl::StatusOr<std::shared_ptr<PeerInfo>> p =
      findWith(kProxy, kCaller, answer({DiagAnswer::kFound, 4242, 0}), counted);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ((*p)->UID(), 4242u);
  EXPECT_EQ(table_reads, 0);
  EXPECT_EQ(asked.local_ip, (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(asked.local_port, 54321);
  EXPECT_EQ(asked.remote_ip, (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(asked.remote_port, 41873);

  // kNotFound is final: the table is not consulted, and the usual not-found message comes back.
  p = findWith(kProxy, kCaller, answer({DiagAnswer::kNotFound, 0, 0}), counted);
  EXPECT_EQ(p.status().message(), kNoMatch);
  EXPECT_EQ(table_reads, 0);

  // Each of these errnos behind kUnavailable sends the lookup to the table, one read per errno,
  // five in all.
  for (int err : {EPERM, EACCES, EPROTONOSUPPORT, EAFNOSUPPORT, EINVAL}) {
    p = findWith(kProxy, kCaller, answer({DiagAnswer::kUnavailable, 0, err}), counted);
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ((*p)->UID(), 1000u);
  }
  EXPECT_EQ(table_reads, 5);

  // A wildcard proxy address cannot be asked for; the table answers.
  p = findWith("0.0.0.0:41873", kCaller, answer({DiagAnswer::kFound, 4242, 0}), counted);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ((*p)->UID(), 1000u);
  // The sixth read shows that the query's kFound 4242 answer was ignored for the wildcard proxy
  // address.
  EXPECT_EQ(table_reads, 6);
}

}  // namespace
}  // namespace peer
