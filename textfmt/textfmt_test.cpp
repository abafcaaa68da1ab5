/*
 * Checks the text forms against fixed expected strings: Quote on printable, escaped, invalid and
 * non-printable input, metadata and list formatting including empty input, errno and signal
 * descriptions, and Fatal's output and exit status through a death test.
 */
#include "textfmt/textfmt.h"

#include <cerrno>
#include <csignal>

#include "gtest/gtest.h"

namespace textfmt {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, MatchesGoQuoting) {
  // Expectations with multi-byte characters are written as bytes rather than raw strings because
  // printable characters pass through unchanged.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},                    // é kept
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},  // CJK kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},              // emoji kept
      {"\xff", R"("\xff")"},                                      // invalid byte
      {"a\xc3", R"("a\xc3")"},                                    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                      // surrogate
      {"\xc2\x85", R"("\u0085")"},                                // C1 control NEL
      {"\xc2\xa0", R"("\u00a0")"},                                // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                            // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},                            // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                    // language tag
  };
  for (const auto& c : cases) {
    // Reports only the input length because the input may hold bytes that do not print readably.
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(FormatTest, MetadataSortedWithValuesInArrivalOrder) {
  Metadata md;
  EXPECT_EQ(FormatMetadata(md), "map[]");
  // Inserted out of order, with b's values as 2 then 1: the keys come out sorted while b keeps [2
  // 1].
  md.emplace("x-zintaro-app-name", "demo");
  md.emplace("b", "2");
  md.emplace("a", "1");
  md.emplace("b", "1");
  EXPECT_EQ(FormatMetadata(md), "map[a:[1] b:[2 1] x-zintaro-app-name:[demo]]");
}

TEST(FormatTest, List) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Items are joined as they are, so an embedded space or an empty last item cannot be told apart
  // in the output.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(FormatTest, ErrnoAndSignalTextsAreLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOEXEC), "exec format error");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(SIGABRT), "aborted");
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).message(), "open /x/y: no such file or directory");
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).code(), absl::StatusCode::kUnknown);
}

TEST(FatalTest, PrintsMessageAndExitsTwo) {
  // The anchors require the message exactly once, its quotes unescaped, followed by one newline.
  EXPECT_EXIT(Fatal("something \"broke\""), testing::ExitedWithCode(2), "^something \"broke\"\n$");
}

}  // namespace
}  // namespace textfmt
