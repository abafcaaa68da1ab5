// Publisher signature check.
//
// The verification key is the built-in publisher PEM unless the environment
// variable QORV_ZINTARO_PUBLISHER_KEY names a PEM file, which then replaces it.
// InitVerifyKey parses it once at process start; a key that does not parse
// ends the process (exit status 2) with one of:
//   "failed to parse PEM block containing the public key"
//   "failed to parse DER encoded public key: <reason>"
//   "unknown type of public key"
#pragma once

#include <string_view>

#include "absl/status/status.h"

namespace zbootstrap {

inline constexpr char kPublisherKeyEnv[] = "QORV_ZINTARO_PUBLISHER_KEY";

void InitVerifyKey();

// OK when `sign_hex` (hexadecimal, either letter case) is an RSA PKCS#1 v1.5
// SHA-1 signature of the bytes of `data` under the verification key.
absl::Status RsaVerySignWithSha1Hex(std::string_view data, std::string_view sign_hex);

}  // namespace zbootstrap
