// The gRPC-Web wire pieces on their own: frames, base64 bodies, timeouts,
// header blocks and which headers become call metadata.
#include "grpcweb/frames.h"

#include <gtest/gtest.h>

namespace grpcweb::wire {
namespace {

// Appending one byte at a time shows that Next yields a frame only once its header and payload are
// all buffered, an empty payload included, and that Partial ends false.
TEST(FrameReader, SplitsFramesAcrossAppends) {
  std::string bytes = Frame(kDataFlag, "abc") + Frame(kDataFlag, "") + Frame(kDataFlag, "xyz12");
  FrameReader r;
  std::vector<std::string> got;
  for (char c : bytes) {  // one byte at a time
    r.Append(std::string(1, c));
    for (;;) {
      auto next = r.Next();
      ASSERT_TRUE(next.ok());
      if (!next->has_value()) break;
      got.push_back(**next);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "xyz12"}));
  EXPECT_FALSE(r.Partial());
}

// Compressed, trailer and unknown flags make Next fail rather than skip the frame.
TEST(FrameReader, RefusesFlagsNoClientSends) {
  for (uint8_t flag : {kCompressedFlag, kTrailerFlag, uint8_t{0x42}}) {
    FrameReader r;
    r.Append(Frame(flag, "a"));
    EXPECT_FALSE(r.Next().ok()) << int(flag);
  }
  FrameReader trunc;
  // These 8 bytes are the 5-byte frame header plus 3 of the 6 payload bytes, so there is no frame
  // yet and Partial is true.
  trunc.Append(Frame(kDataFlag, "abcdef").substr(0, 8));
  auto next = trunc.Next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  EXPECT_TRUE(trunc.Partial());
}

// '=' padding may end any 4-character group, since a text body can be padded chunks joined
// together; a length not divisible by four or a non-base64 character fails.
TEST(TextBody, DecodesPaddingInsideTheBody) {
  struct Case { std::string text; std::optional<std::string> want; };
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YQ==Yg==", std::string("ab")},          // two padded blocks
      {"YWJjYQ==", std::string("abca")},
      {"YWJj", std::string("abc")},
      {"YQ=", std::nullopt},                    // not whole groups
      {"!!!!", std::nullopt},
      {"YQ==Y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeTextBody(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
}

// Units are case-sensitive ('M' minutes, 'm' milliseconds) and the number must be unsigned, whole
// and at most eight digits, so "99999999n" passes and "123456789S" fails.
TEST(Timeout, Units) {
  using namespace std::chrono;
  EXPECT_EQ(ParseTimeout("1H"), nanoseconds(hours(1)));
  EXPECT_EQ(ParseTimeout("2M"), nanoseconds(minutes(2)));
  EXPECT_EQ(ParseTimeout("3S"), nanoseconds(seconds(3)));
  EXPECT_EQ(ParseTimeout("700m"), nanoseconds(milliseconds(700)));
  EXPECT_EQ(ParseTimeout("5u"), nanoseconds(microseconds(5)));
  EXPECT_EQ(ParseTimeout("99999999n"), nanoseconds(99999999));
  for (const char* bad : {"", "m", "10", "10x", "-1S", "123456789S", "1.5S"})
    EXPECT_FALSE(ParseTimeout(bad).has_value()) << bad;
}

TEST(Headers, BlockRoundTripAndStatus) {
  // Names are lowercased, values are trimmed only at their ends, and a line with no colon is
  // dropped.
  MetadataList md = ParseHeaderBlock("Content-Type: application/grpc-web+proto\r\nX-A:  v 1 \r\nbad line\r\n");
  EXPECT_EQ(md, (MetadataList{{"content-type", "application/grpc-web+proto"}, {"x-a", "v 1"}}));
  EXPECT_EQ(HeaderBlock({{"k", "v"}, {"b-bin", std::string("\0\1\xff", 3)}}), "k: v\r\nb-bin: AAH/\r\n");
  // Status, then message, lead the list, with '%' and each non-ASCII byte percent-encoded, before
  // the extra pairs.
  auto st = StatusMetadata(grpc::Status(grpc::StatusCode::NOT_FOUND, "no %\xe2\x9c\x93"), {{"t", "1"}});
  EXPECT_EQ(st, (MetadataList{{"grpc-status", "5"}, {"grpc-message", "no %25%E2%9C%93"}, {"t", "1"}}));
}

// Only an undecodable -bin value makes AddCallHeader return false; transport headers, values with
// control bytes and names with spaces are dropped without error.
TEST(Headers, WhichBecomeCallMetadata) {
  struct Case { std::string name, value; MetadataList want; bool ok = true; };
  // A -bin value may use the URL-safe alphabet without padding, and each comma-separated part
  // becomes its own entry.
  const Case cases[] = {
      {"X-Custom", "v", {{"x-custom", "v"}}},
      {"Connection", "keep-alive", {}},
      {"Content-Type", "application/grpc-web", {}},
      {"Host", "h", {}},
      {"TE", "trailers", {}},
      {"grpc-encoding", "gzip", {}},
      {"User-Agent", "x", {}},
      {"x-b-bin", "AAH/", {{"x-b-bin", std::string("\0\1\xff", 3)}}},
      {"x-b-bin", "AAH_,YQ", {{"x-b-bin", std::string("\0\1\xff", 3)}, {"x-b-bin", "a"}}},
      {"x-b-bin", "!!", {}, false},
      {"x-ctl", "a\x01z", {}},                 // not legal in gRPC: dropped
      {"bad name", "v", {}},
  };
  for (const auto& c : cases) {
    MetadataList md;
    EXPECT_EQ(AddCallHeader(md, c.name, c.value), c.ok) << c.name;
    EXPECT_EQ(md, c.want) << c.name;
  }
}

TEST(Headers, Tokens) {
  // Tokens match whole and without regard to case, so a longer token with the same start does not
  // count.
  EXPECT_TRUE(HasToken("foo, Grpc-Websockets", "grpc-websockets"));
  EXPECT_FALSE(HasToken("grpc-websockets-x", "grpc-websockets"));
  EXPECT_EQ(PercentEncode("a b\n"), "a b%0A");
}

}  // namespace
}  // namespace grpcweb::wire
