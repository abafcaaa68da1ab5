// Flag parser and quoting: arguments are the input split at NUL bytes.
// Checks the parser's contract rather than just looking for crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "textfmt/flags.h"
#include "textfmt/textfmt.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }

  textfmt::FlagSet fs("fuzz");
  bool* b = fs.Bool("install", false, "a boolean");
  std::string* s = fs.String("out", "x", "a `file`");
  int* n = fs.Int("n", 7, "a number");
  (void)b;
  (void)s;
  (void)n;
  std::string output;
  const auto result = fs.TryParse(args, &output);
  const std::string usage = fs.Usage();
  switch (result) {
    case textfmt::FlagSet::Result::kOk: {
      Check(output.empty());
      const auto& rest = fs.Args();
      Check(rest.size() <= args.size());
      // The rest is a tail of the arguments, and starts with a non-flag unless
      // "--" ended the flags.
      for (size_t i = 0; i < rest.size(); ++i) Check(rest[i] == args[args.size() - rest.size() + i]);
      if (!rest.empty()) {
        const std::string& first = rest.front();
        const bool after_dashes = args.size() > rest.size() && args[args.size() - rest.size() - 1] == "--";
        Check(after_dashes || first.size() < 2 || first[0] != '-');
      }
      break;
    }
    case textfmt::FlagSet::Result::kHelp:
      Check(output == usage);
      break;
    case textfmt::FlagSet::Result::kError:
      Check(output.size() > usage.size() && output.compare(output.size() - usage.size(), usage.size(), usage) == 0);
      Check(HasPrefix(output, "flag provided but not defined: -") || HasPrefix(output, "invalid boolean value ") ||
            HasPrefix(output, "invalid value ") || HasPrefix(output, "flag needs an argument: -") ||
            HasPrefix(output, "bad flag syntax: "));
      break;
  }

  // Quote: wrapped in quotes, and only printable ASCII or multi-byte UTF-8 inside.
  for (const std::string& a : args) {
    const std::string q = textfmt::Quote(a);
    Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    for (size_t i = 1; i + 1 < q.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(q[i]);
      Check(c >= 0x80 || (c >= 0x20 && c < 0x7F));
      if (c == '"') Check(q[i - 1] == '\\');
    }
  }
  return 0;
}
