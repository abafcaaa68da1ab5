/*
 * Tests a command-line flag parser: single or double dashes, name=value or a separate value
 * argument, parsing that stops at the first non-flag, and a usage text sorted by flag name. Most
 * cases go through ParseWith, which defines three flags on a fresh FlagSet and runs TryParse, so
 * messages land in a string instead of ending the process. Error cases expect the message, a
 * newline and then exactly kUsage, and help expects kUsage alone. A death test checks that Parse
 * exits with 0 on help and 2 on errors, and returns otherwise.
 */
#include "textfmt/flags.h"

#include "gtest/gtest.h"

namespace textfmt {
namespace {

struct Parsed {
  FlagSet::Result result;
  std::string output;
  bool install;
  std::string out;
  int n;
  std::vector<std::string> rest;
};

// Each call builds a new FlagSet, so no flag state carries over between cases; the pointers from
// Bool, String and Int are read only after TryParse has filled them.
Parsed ParseWith(const std::vector<std::string>& args) {
  FlagSet fs("zintaro.bootstrap");
  bool* install = fs.Bool("install", false, "install the service");
  std::string* out = fs.String("out", "site.bundle", "output `file`");
  int* n = fs.Int("n", 0, "count");
  Parsed p;
  p.result = fs.TryParse(args, &p.output);
  p.install = *install;
  p.out = *out;
  p.n = *n;
  p.rest = fs.Args();
  return p;
}

// A boolean shows no type. A backquoted word in the help (`file`) becomes the type placeholder. A
// default is added only when it is not the zero value, so -n with 0 shows none while -out shows
// "site.bundle" quoted.
constexpr char kUsage[] =
    "Usage of zintaro.bootstrap:\n"
    "  -install\n"
    "    \tinstall the service\n"
    "  -n int\n"
    "    \tcount\n"
    "  -out file\n"
    "    \toutput file (default \"site.bundle\")\n";

TEST(FlagsTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    bool install;
    std::string out;
    int n;
    std::vector<std::string> rest;
  };
  // Booleans accept 1, T, TRUE, true, 0, f and False, and a later setting overrides an earlier
  // one. A string flag takes the next argument even when it looks like a flag. Integers take a
  // sign and 0x, 0b or leading-0 octal prefixes, so 010 is 8 and 0x1f is 31.
  const Case cases[] = {
      {{}, false, "site.bundle", 0, {}},
      {{"-install"}, true, "site.bundle", 0, {}},
      {{"--install"}, true, "site.bundle", 0, {}},
      {{"-install=true"}, true, "site.bundle", 0, {}},
      {{"-install=false"}, false, "site.bundle", 0, {}},
      {{"-install=1"}, true, "site.bundle", 0, {}},
      {{"-install=T"}, true, "site.bundle", 0, {}},
      {{"-install=TRUE"}, true, "site.bundle", 0, {}},
      {{"-install", "-install=0"}, false, "site.bundle", 0, {}},
      {{"-install=f"}, false, "site.bundle", 0, {}},
      {{"-install=False"}, false, "site.bundle", 0, {}},
      // A boolean never takes the next argument as its value.
      {{"-install", "false"}, true, "site.bundle", 0, {"false"}},
      {{"-out", "x.sh"}, false, "x.sh", 0, {}},
      {{"-out=x.sh"}, false, "x.sh", 0, {}},
      {{"--out=a=b"}, false, "a=b", 0, {}},
      {{"-out="}, false, "", 0, {}},
      {{"-out", "-install"}, false, "-install", 0, {}},
      {{"-n", "42"}, false, "site.bundle", 42, {}},
      {{"-n=-7"}, false, "site.bundle", -7, {}},
      {{"-n=0x1f"}, false, "site.bundle", 31, {}},
      {{"-n=010"}, false, "site.bundle", 8, {}},
      {{"-n=0b101"}, false, "site.bundle", 5, {}},
      {{"-n=0"}, false, "site.bundle", 0, {}},
      // Parsing stops at the first non-flag, at "--", and at a lone "-".
      {{"a", "-install"}, false, "site.bundle", 0, {"a", "-install"}},
      {{"-install", "--", "-n=3"}, true, "site.bundle", 0, {"-n=3"}},
      {{"-", "-install"}, false, "site.bundle", 0, {"-", "-install"}},
      {{"-n", "3", "x", "y"}, false, "site.bundle", 3, {"x", "y"}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(p.result, FlagSet::Result::kOk) << p.output;
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.install, c.install);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagsTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Names are case-sensitive, 99999999999 overflows int and reports out of range, a valued flag at
  // the end lacks its argument, and three dashes or an empty name are bad syntax.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Install"}, "flag provided but not defined: -Install"},
      {{"-install=q"}, "invalid boolean value \"q\" for -install: parse error"},
      {{"-install="}, "invalid boolean value \"\" for -install: parse error"},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"---install"}, "bad flag syntax: ---install"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.result, FlagSet::Result::kError);
    EXPECT_EQ(p.output, c.message + "\n" + kUsage);
  }
}

TEST(FlagsTest, HelpPrintsUsage) {
  // The earlier -install is consumed and parsing stops at help, so the undefined -x after it is
  // never reached and no error message comes before the usage.
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    Parsed p = ParseWith({"-install", arg, "-x"});
    EXPECT_EQ(p.result, FlagSet::Result::kHelp) << arg;
    EXPECT_EQ(p.output, kUsage) << arg;
  }
}

// Once the program defines its own h flag, -h sets that flag and parsing succeeds instead of
// returning kHelp.
TEST(FlagsTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("p");
  bool* h = fs.Bool("h", false, "");
  std::string out;
  ASSERT_EQ(fs.TryParse({"-h"}, &out), FlagSet::Result::kOk);
  EXPECT_TRUE(*h);
  EXPECT_TRUE(fs.IsSet("h"));
}

TEST(FlagsTest, UsageLayout) {
  FlagSet fs("zintaro-bundler");
  fs.Bool("x", false, "short boolean");
  fs.Bool("tidy", true, "remove the work directory");
  fs.String("dist", "", "the built `dir`\nsecond line");
  fs.Int("port", 8077, "listen port");
  fs.String("s", "a\"b", "quoted default");
  // A one-letter boolean keeps its help on the flag line after a tab, and every other flag puts it
  // on the next line. A newline in the help starts another indented line. A true or nonzero
  // default is shown and an empty string default is not.
  EXPECT_EQ(fs.Usage(),
            "Usage of zintaro-bundler:\n"
            "  -dist dir\n"
            "    \tthe built dir\n"
            "    \tsecond line\n"
            "  -port int\n"
            "    \tlisten port (default 8077)\n"
            "  -s string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -tidy\n"
            "    \tremove the work directory (default true)\n"
            "  -x\tshort boolean\n");
  // With an empty program name the heading drops "of" and the name.
  FlagSet unnamed("");
  EXPECT_EQ(unnamed.Usage(), "Usage:\n");
}

TEST(FlagsTest, IsSetTracksCommandLineOnly) {
  FlagSet fs("p");
  fs.String("a", "d", "");
  fs.String("b", "d", "");
  std::string out;
  // Giving -a its default value still counts as set, so IsSet reflects presence on the command
  // line, not a changed value.
  ASSERT_EQ(fs.TryParse({"-a=d"}, &out), FlagSet::Result::kOk);
  EXPECT_TRUE(fs.IsSet("a"));
  EXPECT_FALSE(fs.IsSet("b"));
  EXPECT_FALSE(fs.IsSet("missing"));
}

TEST(FlagsDeathTest, ParseExitStatuses) {
  const auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog");
    fs.Bool("install", false, "install");
    fs.Parse(args);
    // Parse returns normally only on success, so status 7 tells that case apart from Parse's own
    // exits.
    std::exit(7);  // parsed fine
  };
  // Help exits 0 and writes exactly the usage to standard error, which is what EXPECT_EXIT
  // matches.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of prog:\n  -install\n    \tinstall\n$");
  EXPECT_EXIT(run({"-bogus"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of prog:\n");
  EXPECT_EXIT(run({"-install=maybe"}), testing::ExitedWithCode(2),
              "invalid boolean value \"maybe\" for -install: parse error");
  EXPECT_EXIT(run({"-install"}), testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace textfmt
