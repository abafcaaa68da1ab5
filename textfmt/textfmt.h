// Text forms the console messages and errors use.
//
//   Quote        "%q": double-quoted; printable characters kept, others escaped
//                (\n, \t, \", \\, \xNN for invalid UTF-8, \uNNNN for other
//                non-printable characters).
//   FormatMetadata  "%v" of call metadata: map[key:[v1 v2] key2:[v]], keys sorted.
//   FormatList   "%v" of a list of texts: [a b c].
//   Fatal        the fatal-error exit: message and newline on standard error,
//                exit status 2.
//   ErrnoText    an errno value as the messages show it: "no such file or
//                directory" (the C library's text, first letter lower-cased).
//   SignalText   a signal likewise: "killed", "terminated", "interrupt".
//   PathError    "<op> <path>: <errno text>", the form of file-system errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "textfmt/metadata.h"

namespace textfmt {

std::string Quote(std::string_view s);
std::string FormatMetadata(const Metadata& md);
std::string FormatList(const std::vector<std::string>& items);
[[noreturn]] void Fatal(std::string_view message);

std::string ErrnoText(int err);
std::string SignalText(int sig);
absl::Status PathError(std::string_view op, std::string_view path, int err);

}  // namespace textfmt
