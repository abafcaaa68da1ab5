// App registration: the page names its back end per platform; the proxy
// fetches the "linux/amd64" executable from the page's origin into the app
// cache under its MD5 hash, reporting progress.
//
// A download that receives no byte for the stall limit fails like a body that
// breaks off (final report -1, partial file removed), so that a stalled origin
// cannot hold registerLock for ever. The limit is 60 s; the environment
// variable QORV_ZINTARO_DOWNLOAD_STALL_SECONDS (a positive whole number of
// seconds), read once, replaces it (tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include <chrono>

namespace proxy_v1 {

inline constexpr char kDownloadStallEnv[] = "QORV_ZINTARO_DOWNLOAD_STALL_SECONDS";

// The stall limit in force for this process.
std::chrono::seconds DownloadStallLimit();

// Reads up to `n` bytes; 0 at the end of the stream.
using ByteReader = std::function<absl::StatusOr<size_t>(char* buf, size_t n)>;

// Writes the stream to `target` (created 0666 before the umask, truncated),
// with a report of the file's size / `size` about every second when `size` >
// 0, then a final report of 1 or -1 (copy failed). Returns the copy's error.
absl::Status saveToFile(const ByteReader& in, const std::string& target,
                        const std::function<void(float)>& report, uint64_t size);

}  // namespace proxy_v1
