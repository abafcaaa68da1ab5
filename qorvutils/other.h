// Process, port, identity and hashing helpers.
#pragma once

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace qorvutils {

// True when the real user's account can be looked up and its ID is "0".
bool IsRootPower();

// Runs `program` (looked up on PATH when it has no '/') with `args`, stdin
// from the null device, stderr inherited; returns its standard output trimmed.
// Failure: the error "%q with %v" (untrimmed output, the run error).
absl::StatusOr<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args);

// A port that is free right now on `host` ("" means 127.0.0.1); not reserved.
absl::StatusOr<int> GetFreePort(const std::string& host = "");

// Lower-case hexadecimal digest of the file's bytes; `digest` names the
// algorithm (EVP_md5() for every caller). A read error fails the whole call.
absl::StatusOr<std::string> HashFile(const std::string& path, const EVP_MD* digest = EVP_md5());

}  // namespace qorvutils
