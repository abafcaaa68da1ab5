/*
 * Small helpers: the lowercase-hex hash check, the cache path, URL joining and whole-text writes
 * to standard output.
 */
#include "proxy_v1/util.h"

#include <unistd.h>

#include "absl/strings/str_join.h"

namespace proxy_v1 {

bool IsValidHash(std::string_view hash) {
  // Only lowercase hex passes: an MD5 digest printed with %02x is accepted, an uppercase one is
  // not.
  if (hash.size() != 32) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

absl::Status ErrInvalidHash() {
  // Allocated once and never destroyed, so it stays valid even during static destruction.
  static const absl::Status* err = new absl::Status(absl::UnknownError("Invalid Hash Value"));
  return *err;
}

std::string ZAppPath(std::string_view hash) {
  return std::string(kZAppsDir) + "/" + std::string(hash);
}

std::string urlJoin(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

void Print(std::string_view text) {
  // stdout may be a pipe shared with other writers; one write per message.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    // A failed or zero-byte write drops the rest of the text.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Println(const std::vector<std::string>& parts) {
  Print(absl::StrJoin(parts, " ") + "\n");
}

}  // namespace proxy_v1
