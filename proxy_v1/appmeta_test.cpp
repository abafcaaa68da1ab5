#include "proxy_v1/appmeta.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "zbootstrap/sign.h"

namespace proxy_v1 {
namespace {

const std::string kKeys = TEST_KEYS_DIR;

// Publisher signatures in these tests come from the test key pair.
[[maybe_unused]] const bool kKeySet =
    (setenv(zbootstrap::kPublisherKeyEnv, (kKeys + "/test-publisher.pub.pem").c_str(), 1), true);

// Signs `data` with the test publisher's private key through the openssl command line, using a
// SHA-1 digest, and returns the signature as one lowercase hex string. od prints each byte as two
// hex digits, and tr removes the blanks and newlines od inserts. printf %s keeps a trailing
// newline out of the signed bytes, so the signature covers exactly `data`, such as the 32
// characters of kHash.
std::string SignHex(const std::string& data) {
  std::string cmd = "printf %s '" + data + "' | openssl dgst -sha1 -sign " + kKeys +
                    "/test-publisher.pem | od -An -v -tx1 | tr -d ' \\n'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[1024];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) pclose(p);
  // Two hex digits per byte, so 512 means a 256-byte signature; empty output from a failed openssl
  // run is flagged here, but the text is still returned.
  EXPECT_EQ(out.size(), 512u);
  return out;
}

constexpr char kListener[] = "127.0.0.1:41873";
// kHash has the accepted form, 32 lowercase hex digits; the failure table refuses capitals, 31 or
// 33 characters, and '/' or '.'.
constexpr char kHash[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherHash[] = "fedcba9876543210fedcba9876543210";

// Callers known to the stand-in lookup, by address.
const std::map<std::string, uint32_t> kCallers = {
    {"127.0.0.1:1000", 1000}, {"127.0.0.1:1001", 1001}, {"127.0.0.1:1", 0}};

struct FakeFind {
  std::vector<std::pair<std::string, std::string>>* calls;
  absl::StatusOr<std::shared_ptr<peer::PeerInfo>> operator()(std::string_view proxy,
                                                             std::string_view caller) const {
    calls->emplace_back(proxy, caller);
    auto it = kCallers.find(std::string(caller));
    if (it == kCallers.end()) return absl::UnknownError("no such connection");
    return std::make_shared<peer::linuxPeer>(it->second);
  }
};

// A complete metadata set that parses: hash, name, domain and a caller address known to FakeFind,
// which is user 1000 by default.
textfmt::Metadata Full(const std::string& remote = "127.0.0.1:1000") {
  return {{"x-zintaro-app-hash", kHash},
          {"x-zintaro-app-name", "demo"},
          {"x-zintaro-app-domain", "example.org"},
          {"x-zintaro-remoteaddr", remote}};
}

// Adds one more value under `key`; the tables rely on a key holding several values, of which only
// the first is read.
textfmt::Metadata With(textfmt::Metadata md, const std::string& key, const std::string& value) {
  md.emplace(key, value);
  return md;
}

textfmt::Metadata Without(textfmt::Metadata md, const std::string& key) {
  md.erase(key);
  return md;
}

struct Parsed {
  absl::StatusOr<AppMeta> am;
  std::string out;  // standard output written meanwhile
  std::vector<std::pair<std::string, std::string>> lookups;
};

// Stdout is captured because parseMetadata prints a warning for each permission it does not
// implement; the status starts as an error, so a record can only come from the call.
Parsed Parse(const textfmt::Metadata& md) {
  Parsed r{absl::UnknownError("not run"), "", {}};
  testing::internal::CaptureStdout();
  r.am = parseMetadata(kListener, md, FakeFind{&r.lookups});
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// Each case has exactly one check that fails first, so the table fixes the order: hash present,
// hash well-formed (first value only), name present, remote address present, caller lookup,
// permissions JSON, domain present, and then, with all of these met, a valid signature on every
// root entry. looked_up records whether the lookup had already run; for example, object-valued
// permissions fail before the missing domain is noticed.
TEST(ParseMetadata, FirstFailingCheckDecides) {
  // The digits of kHash in capitals; they are refused, so the hash check is case-sensitive.
  const std::string up = "0123456789ABCDEF0123456789ABCDEF";
  const std::string sig = SignHex(kHash);
  struct Case {
    std::string name;
    textfmt::Metadata md;
    std::string message;
    bool looked_up;
  } cases[] = {
      {"nothing", {}, "please specify the x-zintaro-app-hash", false},
      {"no name and no hash", Without(Without(Full(), "x-zintaro-app-hash"), "x-zintaro-app-name"),
       "please specify the x-zintaro-app-hash", false},
      {"no hash", Without(Full(), "x-zintaro-app-hash"), "please specify the x-zintaro-app-hash",
       false},
      {"hash in capitals", With(Without(Full(), "x-zintaro-app-hash"), "x-zintaro-app-hash", up),
       "Invalid Hash Value", false},
      {"hash of 31", With(Without(Full(), "x-zintaro-app-hash"), "x-zintaro-app-hash",
                          std::string(kHash).substr(1)),
       "Invalid Hash Value", false},
      {"hash of 33", With(Without(Full(), "x-zintaro-app-hash"), "x-zintaro-app-hash",
                          std::string(kHash) + "0"),
       "Invalid Hash Value", false},
      {"hash with /", With(Without(Full(), "x-zintaro-app-hash"), "x-zintaro-app-hash",
                           "0123456789abcdef/123456789abcdef"),
       "Invalid Hash Value", false},
      {"hash with .", With(Without(Full(), "x-zintaro-app-hash"), "x-zintaro-app-hash",
                           "0123456789abcdef.123456789abcdef"),
       "Invalid Hash Value", false},
      {"bad first hash, good second",
       With(With(Without(Full(), "x-zintaro-app-hash"), "x-zintaro-app-hash", "x"),
            "x-zintaro-app-hash", kHash),
       "Invalid Hash Value", false},
      {"hash but no name", Without(Full(), "x-zintaro-app-name"),
       "please specify the x-zintaro-app-name", false},
      {"no remote address",
       {{"x-zintaro-app-hash", kHash}, {"x-zintaro-app-name", "demo"},
        {"x-zintaro-app-name", "second"}, {"a", "1"}},
       "invalid zintaro.proxy version. can't find x-zintaro-remoteaddr. "
       "MD:map[a:[1] x-zintaro-app-hash:[0123456789abcdef0123456789abcdef] "
       "x-zintaro-app-name:[demo second]]",
       false},
      {"unknown caller and no domain",
       Without(Full("127.0.0.1:9"), "x-zintaro-app-domain"), "no such connection", true},
      {"permissions an object, no domain",
       With(Without(Full(), "x-zintaro-app-domain"), "x-zintaro-app-permissions",
            R"({"type":"root"})"),
       "json: cannot unmarshal object into a list of permissions", true},
      {"no domain", Without(Full(), "x-zintaro-app-domain"),
       "please sepcify the x-zintaro-app-domain", true},
      {"permissions a string", With(Full(), "x-zintaro-app-permissions", R"("root")"),
       "json: cannot unmarshal string into a list of permissions", true},
      {"permission a number", With(Full(), "x-zintaro-app-permissions", "[1]"),
       "json: cannot unmarshal number into a permission", true},
      {"type a number", With(Full(), "x-zintaro-app-permissions", R"([{"type":1}])"),
       "json: cannot unmarshal number into permission field type of type string", true},
      {"value a bool", With(Full(), "x-zintaro-app-permissions", R"([{"Value":true}])"),
       "json: cannot unmarshal bool into permission field value of type string", true},
      {"root refused without signature",
       With(Full(), "x-zintaro-app-permissions", R"([{"type":"root","value":""}])"),
       "root permission refused for app hash \"0123456789abcdef0123456789abcdef\": "
       "not signed by the publisher",
       true},
      {"root refused with another hash's signature",
       With(Full(), "x-zintaro-app-permissions",
            R"([{"type":"Root","value":")" + SignHex(kOtherHash) + R"("}])"),
       "root permission refused for app hash \"0123456789abcdef0123456789abcdef\": "
       "not signed by the publisher",
       true},
      {"root refused with a damaged signature",
       With(Full(), "x-zintaro-app-permissions",
            R"([{"type":"root","value":")" + sig.substr(0, 511) + R"("}])"),
       "root permission refused for app hash \"0123456789abcdef0123456789abcdef\": "
       "not signed by the publisher",
       true},
      {"second root permission unsigned",
       With(Full(), "x-zintaro-app-permissions",
            R"([{"type":"root","value":")" + sig + R"("},{"type":"ROOT"}])"),
       "root permission refused for app hash \"0123456789abcdef0123456789abcdef\": "
       "not signed by the publisher",
       true},
  };
  // Every failure must be kUnknown with the exact message, must print nothing, and must have
  // looked up the caller exactly when the case says so.
  for (const Case& c : cases) {
    Parsed p = Parse(c.md);
    ASSERT_FALSE(p.am.ok()) << c.name;
    EXPECT_EQ(p.am.status().code(), absl::StatusCode::kUnknown) << c.name;
    EXPECT_EQ(p.am.status().message(), c.message) << c.name;
    EXPECT_EQ(p.out, "") << c.name;
    EXPECT_EQ(!p.lookups.empty(), c.looked_up) << c.name;
  }
}

// A JSON syntax error yields a message starting with "json: ", with no "[json.exception" text in
// it.
TEST(ParseMetadata, MalformedJsonIsTheDecodersError) {
  Parsed p = Parse(With(Full(), "x-zintaro-app-permissions", "[{"));
  ASSERT_FALSE(p.am.ok());
  EXPECT_TRUE(absl::StartsWith(p.am.status().message(), "json: ")) << p.am.status();
  EXPECT_EQ(p.am.status().message().find("[json.exception"), std::string::npos);
}

// In successful records, JSON keys match in any case, a later duplicate key overrides an earlier
// one, unknown keys are dropped, and a null field or element becomes an empty string or an empty
// permission. Each non-root permission prints one warning, in list order, with its type lowercased
// and its value quoted with escapes. Root is accepted in any case for user 0, or with the
// publisher's signature in either case of hex; GetEUID is then 0 while PeerInfo keeps 1000 or
// 1001.
TEST(ParseMetadata, Records) {
  const std::string warn_net = "警告: permission:\"net\"=\"x\" 暂未实现。\n";
  struct Case {
    std::string name;
    textfmt::Metadata md;
    std::vector<std::pair<std::string, std::string>> perms;
    bool root;
    uint32_t uid, euid;
    std::string out;
  } cases[] = {
      {"no permissions", Full(), {}, false, 1000, 1000, ""},
      {"empty list", With(Full(), "x-zintaro-app-permissions", "[]"), {}, false, 1000, 1000, ""},
      {"null", With(Full(), "x-zintaro-app-permissions", "null"), {}, false, 1000, 1000, ""},
      {"ROOT for user 0",
       With(Full("127.0.0.1:1"), "x-zintaro-app-permissions", R"([{"type":"ROOT","value":""}])"),
       {{"ROOT", ""}}, true, 0, 0, ""},
      {"root signed by the publisher",
       With(Full(), "x-zintaro-app-permissions",
            R"([{"type":"root","value":")" + SignHex(kHash) + R"("}])"),
       {{"root", SignHex(kHash)}}, true, 1000, 0, ""},
      {"signature in capitals",
       With(Full("127.0.0.1:1001"), "x-zintaro-app-permissions",
            R"([{"TYPE":"Root","VALUE":")" + absl::AsciiStrToUpper(SignHex(kHash)) + R"("}])"),
       {{"Root", absl::AsciiStrToUpper(SignHex(kHash))}}, true, 1001, 0, ""},
      {"Net x", With(Full(), "x-zintaro-app-permissions", R"([{"type":"Net","value":"x"}])"),
       {{"Net", "x"}}, false, 1000, 1000, warn_net},
      {"keys in any case, others ignored, later duplicate wins",
       With(Full(), "x-zintaro-app-permissions",
            R"([{"Type":"a","tYPE":"Net","vAlUe":"x","extra":5}])"),
       {{"Net", "x"}}, false, 1000, 1000, warn_net},
      {"null fields and elements",
       With(Full(), "x-zintaro-app-permissions", R"([{"type":null,"value":null},null])"),
       {{"", ""}, {"", ""}}, false, 1000, 1000,
       "警告: permission:\"\"=\"\" 暂未实现。\n警告: permission:\"\"=\"\" 暂未实现。\n"},
      {"warnings in order, quoted",
       With(Full(), "x-zintaro-app-permissions",
            R"([{"type":"B","value":"say \"hi\"\n"},{"type":"a"}])"),
       {{"B", "say \"hi\"\n"}, {"a", ""}}, false, 1000, 1000,
       "警告: permission:\"b\"=\"say \\\"hi\\\"\\n\" 暂未实现。\n"
       "警告: permission:\"a\"=\"\" 暂未实现。\n"},
      {"first value of each key",
       With(With(With(Full(), "x-zintaro-app-name", "second"), "x-zintaro-app-permissions", "[]"),
            "x-zintaro-app-permissions", "{"),
       {}, false, 1000, 1000, ""},
  };
  // Every success must also have looked up the caller exactly once, with the proxy's own listener
  // as the first argument.
  for (const Case& c : cases) {
    Parsed p = Parse(c.md);
    ASSERT_TRUE(p.am.ok()) << c.name << ": " << p.am.status();
    const AppMeta& am = *p.am;
    EXPECT_EQ(am.AppName, "demo") << c.name;
    EXPECT_EQ(am.AppHash, kHash) << c.name;
    EXPECT_EQ(am.Domain, "example.org") << c.name;
    ASSERT_EQ(am.Permissions.size(), c.perms.size()) << c.name;
    for (size_t i = 0; i < c.perms.size(); ++i) {
      EXPECT_EQ(am.Permissions[i].type(), c.perms[i].first) << c.name;
      EXPECT_EQ(am.Permissions[i].value(), c.perms[i].second) << c.name;
    }
    EXPECT_EQ(am.root, c.root) << c.name;
    EXPECT_EQ(am.PeerInfo->UID(), c.uid) << c.name;
    EXPECT_EQ(am.GetEUID(), c.euid) << c.name;
    EXPECT_EQ(p.out, c.out) << c.name;
    ASSERT_EQ(p.lookups.size(), 1u) << c.name;
    EXPECT_EQ(p.lookups[0].first, kListener) << c.name;
  }
}

// The type comes back only when x-zintaro-app-type has exactly one value and that value is
// lowercase "service". The name comes back only when x-zintaro-app-name has exactly one value.
// Each half is judged on its own, so a plain app call still yields its name.
TEST(ParseZServiceInfo, ExactlyOneServiceValue) {
  struct Case {
    std::string name;
    textfmt::Metadata md;
    std::string type, app;
  } cases[] = {
      {"service call", {{"x-zintaro-app-type", "service"}, {"x-zintaro-app-name", "svc"}},
       "service", "svc"},
      {"capital S", {{"x-zintaro-app-type", "Service"}, {"x-zintaro-app-name", "svc"}}, "", "svc"},
      {"service twice",
       {{"x-zintaro-app-type", "service"}, {"x-zintaro-app-type", "service"},
        {"x-zintaro-app-name", "svc"}},
       "", "svc"},
      {"two names", {{"x-zintaro-app-type", "service"}, {"x-zintaro-app-name", "a"},
                     {"x-zintaro-app-name", "b"}},
       "service", ""},
      {"nothing", {}, "", ""},
      {"app call", {{"x-zintaro-app-name", "demo"}}, "", "demo"},
  };
  for (const Case& c : cases) {
    auto [type, name] = parseZServiceInfo(c.md);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(name, c.app) << c.name;
  }
}

// With two remote addresses, only the first (user 1001) is looked up, and only once; a lookup
// error passes through unchanged, and a missing address gives parseMetadata's message listing the
// metadata.
TEST(ParsePeer, RemoteAddressDecides) {
  std::vector<std::pair<std::string, std::string>> calls;
  textfmt::Metadata md = {{"x-zintaro-remoteaddr", "127.0.0.1:1001"},
                          {"x-zintaro-remoteaddr", "127.0.0.1:1000"}};
  absl::StatusOr<std::shared_ptr<peer::PeerInfo>> p = parsePeer(md, kListener, FakeFind{&calls});
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ((*p)->UID(), 1001u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::string(kListener), std::string("127.0.0.1:1001")));

  EXPECT_EQ(parsePeer({{"x-zintaro-remoteaddr", "127.0.0.1:7"}}, kListener, FakeFind{&calls})
                .status()
                .message(),
            "no such connection");
  EXPECT_EQ(parsePeer({{"x-zintaro-app-name", "svc"}}, kListener, FakeFind{&calls})
                .status()
                .message(),
            "invalid zintaro.proxy version. can't find x-zintaro-remoteaddr. "
            "MD:map[x-zintaro-app-name:[svc]]");
}

// A hand-built record matching what Full() parses to for that uid, with no permissions and no
// root, so it can be compared with a parsed one.
AppMeta Meta(uint32_t uid) {
  AppMeta am;
  am.AppName = "demo";
  am.AppHash = kHash;
  am.Domain = "example.org";
  am.PeerInfo = std::make_shared<peer::linuxPeer>(uid);
  return am;
}

// Each variant differs from base in one respect, and every pair of variants must give different
// texts; the parsed calls afterwards show that the text follows the record's content and uid.
TEST(AppMetaUUID, EqualExactlyForEqualRecords) {
  auto perm = [](const std::string& t, const std::string& v) {
    qorv::zintaro::Permission p;
    p.set_type(t);
    p.set_value(v);
    return p;
  };
  std::vector<std::pair<std::string, AppMeta>> variants;
  variants.emplace_back("base", Meta(1000));
  variants.emplace_back("user 1001", Meta(1001));
  {
    AppMeta m = Meta(1000);
    m.AppName = "demo2";
    variants.emplace_back("name", m);
  }
  {
    AppMeta m = Meta(1000);
    m.AppHash = kOtherHash;
    variants.emplace_back("hash", m);
  }
  {
    AppMeta m = Meta(1000);
    m.Domain = "example.com";
    variants.emplace_back("domain", m);
  }
  {
    AppMeta m = Meta(1000);
    m.Permissions = {perm("net", "x")};
    variants.emplace_back("one permission", m);
  }
  {
    AppMeta m = Meta(1000);
    m.Permissions = {perm("net", "x y")};
    variants.emplace_back("permission value with blank", m);
  }
  {
    AppMeta m = Meta(1000);
    m.Permissions = {perm("net", "x"), perm("y", "")};
    variants.emplace_back("two permissions", m);
  }
  {
    AppMeta m = Meta(1000);
    m.root = true;
    variants.emplace_back("root", m);
  }
  {  // blanks inside texts must not let fields run together
    AppMeta m = Meta(1000);
    m.AppName = "demo example.org";
    m.Domain = "";
    variants.emplace_back("name with blank", m);
  }
  {
    AppMeta m = Meta(1000);
    // A quote inside a text must not end the field early, just as a blank must not.
    m.AppName = "demo \"";
    variants.emplace_back("name with quote", m);
  }
  // Compares each unordered pair once: 11 variants give 11*10/2 = 55 comparisons.
  for (size_t i = 0; i < variants.size(); ++i) {
    for (size_t j = i + 1; j < variants.size(); ++j) {
      EXPECT_NE(variants[i].second.UUID(), variants[j].second.UUID())
          << variants[i].first << " vs " << variants[j].first;
    }
  }
  // The same user calling twice with identical metadata: the same text.
  Parsed a = Parse(Full("127.0.0.1:1000"));
  Parsed b = Parse(Full("127.0.0.1:1000"));
  // The same metadata from user 1001 must give another text, so the uid is part of it.
  Parsed c = Parse(Full("127.0.0.1:1001"));
  ASSERT_TRUE(a.am.ok() && b.am.ok() && c.am.ok());
  EXPECT_EQ(a.am->UUID(), b.am->UUID());
  EXPECT_NE(a.am->UUID(), c.am->UUID());
  // A parsed record and a hand-built one with the same fields give the same text, so the identity
  // of the peer object does not enter it.
  EXPECT_EQ(a.am->UUID(), Meta(1000).UUID());
}

// With the real lookup: a connection this process makes is owned by its user.
TEST(ParseMetadata, RealLookupFindsThisProcessUser) {
  // Uses the default peer::Find on a real loopback connection, which must map the (listener,
  // caller) pair to this process's effective user.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0, from the zeroed address, lets the kernel choose a free port; getsockname below reads
  // it back.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in local{};
  len = sizeof local;
  // The client's local port forms the caller address that the lookup must find connected to the
  // listener.
  getsockname(cfd, reinterpret_cast<sockaddr*>(&local), &len);
  std::string listener = absl::StrFormat("127.0.0.1:%d", ntohs(a.sin_port));
  std::string caller = absl::StrFormat("127.0.0.1:%d", ntohs(local.sin_port));

  absl::StatusOr<AppMeta> am = parseMetadata(listener, Full(caller));
  ASSERT_TRUE(am.ok()) << am.status();
  EXPECT_EQ(am->PeerInfo->UID(), geteuid());

  close(cfd);
  close(lfd);
  // With both sockets closed the connection is gone, so the same metadata must now fail at the
  // lookup.
  EXPECT_FALSE(parseMetadata(listener, Full(caller)).ok());
}

}  // namespace
}  // namespace proxy_v1
