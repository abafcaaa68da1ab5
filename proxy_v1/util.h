// Small shared pieces of the proxy: fixed paths and names, the program-hash
// check, URL joining and a concurrent hash map.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace proxy_v1 {

// The only platform the proxy looks up and reports.
inline constexpr char kPlatform[] = "linux/amd64";
// The flat app cache: one executable per MD5 hash.
inline constexpr char kZAppsDir[] = "/var/cache/zintaro/ZApps";

// 32 characters, each 0-9 or a-f.
bool IsValidHash(std::string_view hash);
// The shared "Invalid Hash Value" error.
absl::Status ErrInvalidHash();

// The cache path of a program hash.
std::string ZAppPath(std::string_view hash);

// Trailing "/" off the base, leading "/" off the path, joined by one "/".
std::string urlJoin(std::string_view base, std::string_view path);

// Writes the parts separated by single blanks and a newline to standard output,
// in one write so concurrent lines do not interleave.
void Println(const std::vector<std::string>& parts);
void Print(std::string_view text);

// A hash map safe for simultaneous use; values are handed out by copy.
template <typename K, typename V>
class ConcurrentMap {
 public:
  void Store(const K& k, V v) {
    absl::MutexLock l(&mu_);
    m_.insert_or_assign(k, std::move(v));
  }
  bool Load(const K& k, V* out) const {
    absl::MutexLock l(&mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return false;
    *out = it->second;
    return true;
  }
  void Delete(const K& k) {
    absl::MutexLock l(&mu_);
    m_.erase(k);
  }
  // Removes the entry only while it still holds `v`.
  void DeleteIf(const K& k, const V& v) {
    absl::MutexLock l(&mu_);
    auto it = m_.find(k);
    if (it != m_.end() && it->second == v) m_.erase(it);
  }
  // Visits a snapshot, so `f` may call back into the map.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    std::vector<std::pair<K, V>> copy;
    {
      absl::MutexLock l(&mu_);
      copy.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : copy) {
      if (!f(k, v)) return;
    }
  }
  size_t Size() const {
    absl::MutexLock l(&mu_);
    return m_.size();
  }

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<K, V> m_;
};

}  // namespace proxy_v1
