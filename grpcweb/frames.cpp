/*
 * Implements the gRPC-Web wire format declared in frames.h: length-prefixed frames, base64 text
 * bodies and "-bin" values, header blocks, grpc-timeout, and the filter that turns HTTP headers
 * into call metadata. FrameReader buffers bytes from Append and yields one message per whole data
 * frame, keeping an incomplete frame until more bytes arrive. The header helpers run names and
 * values through Lower, Trim and Split, then through gRPC's own legality checks, before anything
 * reaches a call. StatusMetadata and HeaderBlock turn a finished call's status and trailing
 * metadata into the lines of the trailer frame.
 */
#include "grpcweb/frames.h"

#include <grpc/grpc.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"

namespace grpcweb::wire {

namespace {
// Converts to absl::string_view, which the absl base64 functions take.
absl::string_view A(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

std::string Frame(uint8_t flag, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  // Example: a 300-byte payload gives the length bytes 00 00 01 2C after the flag.
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(flag));
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

absl::StatusOr<std::optional<std::string>> FrameReader::Next() {
  // With fewer than 5 bytes even the header is incomplete. The buffer is cleared only when it is
  // fully consumed, so a partial header stays for the next Append.
  if (buf_.size() - pos_ < 5) {
    if (pos_ == buf_.size() && pos_ > 0) {
      buf_.clear();
      pos_ = 0;
    }
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  const uint8_t flag = p[0];
  const uint64_t n = (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
  // The flag is checked before waiting for the payload, so a bad frame fails as soon as its 5-byte
  // header is buffered.
  if (flag != kDataFlag) {
    return absl::InvalidArgumentError(flag == kCompressedFlag
                                          ? "compressed gRPC-Web frames are not supported"
                                          : "invalid gRPC-Web frame flag");
  }
  // This cannot underflow, because at least 5 bytes remain past pos_.
  if (buf_.size() - pos_ - 5 < n) return std::nullopt;
  std::string msg = buf_.substr(pos_ + 5, n);
  pos_ += 5 + n;
  // Clearing once everything is consumed keeps the buffer from growing across frames. Otherwise
  // consumed bytes stay and pos_ skips past them.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(msg));
}

absl::StatusOr<std::string> DecodeTextBody(std::string_view text) {
  if (text.size() % 4 != 0) return absl::InvalidArgumentError("malformed base64 request body");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t start = 0;
  // Example: in a body of 8 characters whose 4th character is '=', the two groups are decoded as
  // separate blocks. Unpadded groups accumulate until a padded group or the last group closes the
  // block.
  for (size_t i = 0; i < text.size(); i += 4) {
    // A padded group closes a base64 block; the next one starts after it.
    if (text[i + 3] == '=' || i + 4 == text.size()) {
      std::string part;
      // Each block is decoded on its own, because padding in the middle of one string would not
      // decode.
      if (!absl::Base64Unescape(A(text.substr(start, i + 4 - start)), &part))
        return absl::InvalidArgumentError("malformed base64 request body");
      out += part;
      start = i + 4;
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) { return absl::Base64Escape(A(bytes)); }

std::string Base64Unpadded(std::string_view bytes) {
  std::string s = absl::Base64Escape(A(bytes));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::vector<std::string>> DecodeBinHeader(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view part : Split(value, ",")) {
    part = Trim(part);
    std::string raw;
    // The standard alphabet is tried first, then the URL-safe one.
    if (!absl::Base64Unescape(A(part), &raw) && !absl::WebSafeBase64Unescape(A(part), &raw))
      return std::nullopt;
    out.push_back(std::move(raw));
  }
  return out;
}

std::string PercentEncode(std::string_view msg) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(msg.size());
  for (unsigned char c : msg) {
    // Byte 0x0A becomes "%0A", and each UTF-8 byte above 0x7E is encoded separately.
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

MetadataList ParseHeaderBlock(std::string_view block) {
  MetadataList out;
  for (std::string_view line : Split(block, "\r\n")) {
    auto colon = line.find(':');
    // Lines without a colon are skipped. Split has already dropped the empty lines.
    if (colon == std::string_view::npos) continue;
    out.emplace_back(Lower(Trim(line.substr(0, colon))),
                     std::string(Trim(line.substr(colon + 1))));
  }
  return out;
}

std::string HeaderBlock(const MetadataList& md) {
  std::string out;
  for (const auto& [k, v] : md) {
    out += k;
    out += ": ";
    // "-bin" values hold raw bytes, so they are written as unpadded base64.
    out += k.ends_with("-bin") ? Base64Unpadded(v) : v;
    out += "\r\n";
  }
  return out;
}

MetadataList StatusMetadata(const grpc::Status& s, const MetadataList& trailing) {
  MetadataList md;
  // grpc-status always comes first. Trailing entries are appended as they are, so they are not
  // checked against these keys.
  md.emplace_back("grpc-status", std::to_string(static_cast<int>(s.error_code())));
  if (!s.error_message().empty()) md.emplace_back("grpc-message", PercentEncode(s.error_message()));
  if (!s.error_details().empty()) md.emplace_back("grpc-status-details-bin", s.error_details());
  for (const auto& kv : trailing) md.push_back(kv);
  return md;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view v) {
  // The bounds allow 1 to 8 digits plus one unit character. Example: "100m" is 100 milliseconds.
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (v.back()) {
    case 'H': return duration_cast<nanoseconds>(hours(n));
    case 'M': return duration_cast<nanoseconds>(minutes(n));
    case 'S': return duration_cast<nanoseconds>(seconds(n));
    case 'm': return duration_cast<nanoseconds>(milliseconds(n));
    case 'u': return duration_cast<nanoseconds>(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

bool IsCallHeader(std::string_view name) {
  static const std::string_view kDropped[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
      "host", "content-length", "content-type", "accept-encoding", "expect", "trailer",
      "user-agent", "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions",
      "sec-websocket-protocol", "sec-websocket-accept", "http2-settings"};
  // Empty names, pseudo-headers and every "grpc-" name are refused before the list is checked.
  if (name.empty() || name[0] == ':' || name.starts_with("grpc-")) return false;
  for (auto d : kDropped)
    if (name == d) return false;
  return true;
}

bool AddCallHeader(MetadataList& md, std::string_view name, std::string_view value) {
  std::string key = Lower(name);
  // Dropped headers still return true; only an undecodable "-bin" value fails the request.
  if (!IsCallHeader(key)) return true;
  // The slice wraps key's bytes without owning them and is used only while key is alive.
  grpc_slice ks = grpc_slice_from_static_buffer(key.data(), key.size());
  if (!grpc_header_key_is_legal(ks)) return true;
  if (key.ends_with("-bin")) {
    auto vals = DecodeBinHeader(value);
    if (!vals) return false;
    // Each comma-separated value becomes its own entry under the same key.
    for (auto& v : *vals) md.emplace_back(key, std::move(v));
    return true;
  }
  grpc_slice vs = grpc_slice_from_static_buffer(value.data(), value.size());
  if (!grpc_header_nonbin_value_is_legal(vs)) return true;
  md.emplace_back(std::move(key), std::string(value));
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Using "<=" catches the piece after the last separator. Because empty pieces are skipped,
  // "a,,b" yields two pieces.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + sep.size();
  }
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // Only the first prefix.size() characters of s are lower-cased and compared.
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == Lower(prefix);
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view t : Split(list, ","))
    if (Lower(Trim(t)) == Lower(token)) return true;
  return false;
}

}  // namespace grpcweb::wire
