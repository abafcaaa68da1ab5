// File and download helpers every role uses.
//
// A location is a URL when it begins with "http" (so "https://" too), else a
// local file path. Bodies are streamed through Reader, never held whole, so a
// consumer can hash and report progress while it saves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace qorvutils {

// A readable byte stream. Read returns the number of bytes placed in `buf`
// (at most `n`), 0 at the end of the stream, or the read error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual absl::StatusOr<size_t> Read(char* buf, size_t n) = 0;
};

// Receives an open stream; the stream is closed after it returns.
using Consumer = std::function<absl::Status(Reader&)>;

struct HttpOptions {
  // When positive, a body that delivers no byte for this long fails the read
  // (there is never an overall time limit).
  std::chrono::seconds stall_timeout{0};
};

// GET `url`, following redirects, proxies from the environment. A final status
// of 300 or more is the error "OpenURL %q failed %q" with the status text
// ("404 Not Found"). `more` must be empty: anything in it is the fatal error
// "Doesn't support multiple arguments".
absl::StatusOr<std::unique_ptr<Reader>> OpenURL(const std::string& url,
                                                const std::vector<std::string>& more = {});
absl::StatusOr<std::unique_ptr<Reader>> OpenURL(const std::string& url, const HttpOptions& options);
// OpenURL, then the whole body, unchanged.
absl::StatusOr<std::string> RunUrl(const std::string& url, const std::vector<std::string>& more = {});

// Opens the location and hands the stream to `consume`; returns the opening
// error (without calling `consume`) or the consumer's result.
absl::Status FetchFile(const std::string& location, const Consumer& consume,
                       const HttpOptions& options = {});
// Copies the location to `target` through SaveToFile; nothing at all when the
// two texts are equal.
absl::Status FetchFileTo(const std::string& source, const std::string& target);
// Writes the stream to `target` (mode 0666 before umask, truncated), creating
// its directory. A failed copy leaves the partial file.
absl::Status SaveToFile(Reader& in, const std::string& target);
// Creates the directory part of `path` (mode 0755 before umask) with parents.
absl::Status EnsureBaseDir(const std::string& path);

bool IsFileExist(const std::string& path);  // exists and is not a directory
bool IsDirExist(const std::string& path);   // exists and is a directory
bool IsExist(const std::string& path);      // exists

// Runs `work` in a fresh private directory under $TMPDIR (else /tmp), named
// "qorv-dir<number>", removed afterwards whatever the work returned.
absl::Status DoWithTmpDir(const std::function<absl::Status(const std::string& dir)>& work);

// Opens a local file as a Reader; errors as "open <path>: <reason>".
absl::StatusOr<std::unique_ptr<Reader>> OpenFile(const std::string& path);

// Go's filepath.Dir: everything before the last '/', cleaned; "." when none.
std::string DirName(const std::string& path);

}  // namespace qorvutils
