// The gRPC-Web wire pieces shared by the HTTP and WebSocket transports:
// length-prefixed frames, header blocks, base64 text, grpc-timeout, and the
// rules for which HTTP headers become call metadata.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/utility/string_view.hpp>
#include <grpcpp/support/status.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcweb/call.h"

namespace grpcweb::wire {

constexpr uint8_t kDataFlag = 0x00;
constexpr uint8_t kCompressedFlag = 0x01;
constexpr uint8_t kTrailerFlag = 0x80;

// flag + 32-bit big-endian length + payload.
std::string Frame(uint8_t flag, std::string_view payload);

// Incremental reader of request frames. Only uncompressed data frames are
// valid from a client.
class FrameReader {
 public:
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // A message when a whole frame is buffered, nullopt when more bytes are
  // needed, an error for a frame no client may send.
  absl::StatusOr<std::optional<std::string>> Next();
  // Bytes of an incomplete frame are left.
  bool Partial() const { return pos_ < buf_.size(); }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Base64 of a request body in text mode: whole 4-character groups, padding
// allowed at the end of any group.
absl::StatusOr<std::string> DecodeTextBody(std::string_view text);
std::string Base64(std::string_view bytes);          // padded, standard alphabet
std::string Base64Unpadded(std::string_view bytes);  // for "-bin" header values
// Standard or URL-safe, padded or not; several values separated by commas.
std::optional<std::vector<std::string>> DecodeBinHeader(std::string_view value);

// grpc-message: UTF-8 with bytes outside 0x20-0x7E and '%' percent-encoded.
std::string PercentEncode(std::string_view msg);

// "name: value\r\n" lines; names lower-cased, values trimmed.
MetadataList ParseHeaderBlock(std::string_view block);
// Trailer or header block of a frame: one line per entry, "-bin" values base64.
std::string HeaderBlock(const MetadataList& md);
// grpc-status, grpc-message and the trailing metadata as one block.
MetadataList StatusMetadata(const grpc::Status& s, const MetadataList& trailing);

// "<1-8 digits><H|M|S|m|u|n>"; nullopt when malformed.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view v);

// Whether a request header (lower-case name) is passed to the call: not
// hop-by-hop, not reserved by gRPC or HTTP/2, and legal as gRPC metadata.
bool IsCallHeader(std::string_view name);
// Adds one header to the call metadata: "-bin" values decoded to raw bytes,
// values that gRPC would reject dropped. False for an undecodable "-bin".
bool AddCallHeader(MetadataList& md, std::string_view name, std::string_view value);

std::string Lower(std::string_view s);
std::string_view Trim(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
inline std::string_view SV(boost::string_view s) { return {s.data(), s.size()}; }
bool HasToken(std::string_view list, std::string_view token);  // comma list, any case

}  // namespace grpcweb::wire
