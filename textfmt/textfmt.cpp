/*
 * Formats text for console messages and errors. Quote walks its input one UTF-8 sequence at a time
 * through DecodeRune, copies printable characters as they are and escapes the rest with AppendHex.
 * FormatMetadata and FormatList produce bracketed, space-separated forms. ErrnoText and SignalText
 * lower-case the first letter of the C library's descriptions, and PathError builds on ErrnoText.
 * Fatal writes straight to the standard-error descriptor and leaves with _exit.
 */
#include "textfmt/textfmt.h"

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace textfmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// -1 with length 1 for a byte that does not start a valid, shortest encoding.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Bytes are read as unsigned so that values of 0x80 and above compare correctly where char is
  // signed.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  int32_t r;
  int32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and above fall to the invalid case. Example: C3 A9 gives r =
  // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of input marks only its lead byte invalid; the following bytes
  // are then decoded on their own.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. ED A0 80 decodes to 0xD800 and is
  // refused, so Quote escapes each of its three bytes separately.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Printable as Go's unicode.IsPrint sees it for the characters that occur in
// practice: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Controls, format characters, separators other than U+0020, private use and
// noncharacters are escaped.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1) return false;  // C1 controls and NO-BREAK SPACE
  if (r == 0xAD) return false;  // SOFT HYPHEN
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches U+FFFE and U+FFFF in every plane, e.g. 0x1FFFF & 0xFFFE == 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use
  return true;
}

// Writes exactly `digits` lowercase hex digits, most significant first; 0x1b with 2 digits gives
// "1b".
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Each invalid byte is escaped alone and decoding resumes at the next byte.
    if (r < 0) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // Copies the original bytes, which DecodeRune has just validated.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // ASCII controls and DEL use two hex digits, the rest of the Basic Multilingual Plane
          // four, and anything above eight, so U+E0001 becomes \U000e0001.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(&out, r, 4);
          } else {
            out += "\\U";
            AppendHex(&out, r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatMetadata(const Metadata& md) {
  std::string out = "map[";
  bool first_key = true;
  for (auto it = md.begin(); it != md.end();) {
    if (!first_key) out.push_back(' ');
    first_key = false;
    out += it->first;
    out += ":[";
    // std::multimap keeps equal keys in insertion order, so equal_range yields this key's values
    // as they arrived; continuing from its end prints each key once.
    auto range = md.equal_range(it->first);
    for (auto v = range.first; v != range.second; ++v) {
      if (v != range.first) out.push_back(' ');
      out += v->second;
    }
    out.push_back(']');
    it = range.second;
  }
  out.push_back(']');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string ErrnoText(int err) {
  // strerrordesc_np returns null for an unknown number, which falls back to "errno N".
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

absl::Status PathError(std::string_view op, std::string_view path, int err) {
  return absl::UnknownError(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

void Fatal(std::string_view message) {
  // Flushed first so buffered normal output appears before the fatal message.
  std::fflush(stdout);
  std::string line(message);
  line.push_back('\n');
  // One write so that concurrent output does not split the message.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + off, line.size() - off);
    // A short write continues where it stopped; an error or a zero-byte write gives up.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // _exit skips atexit handlers and stdio flushing.
  _exit(2);
}

}  // namespace textfmt
