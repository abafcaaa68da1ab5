/*
 * Local files and HTTP URLs are both read as Reader streams: OpenFile wraps a file descriptor,
 * OpenURL wraps a curl transfer, and FetchFile picks one by the location's prefix and hands the
 * open stream to a consumer. SaveToFile drains any Reader into a target file after EnsureBaseDir
 * has created the target's directory, and FetchFileTo chains FetchFile and SaveToFile into a copy.
 * The path helpers follow Go's path rules, and DoWithTmpDir brackets caller work with a fresh
 * private directory that is removed afterwards.
 */
#include "qorvutils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "textfmt/textfmt.h"

namespace qorvutils {
namespace {

// Owns the descriptor and closes it when destroyed. Read retries a read cut short by a signal
// (EINTR), returns 0 at end of file and turns any other errno into "read <path>: <reason>".
class FileReader : public Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { close(fd_); }

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return textfmt::PathError("read", path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Go's path.Clean.
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." drops the previous name; a leading ".." is kept only in a relative path, because
    // above the root there is nothing to drop. For example "a//b/./../c" gives "a/c", "/../x"
    // gives "/x" and "../../x" stays "../../x".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // A rooted path starts with "/". When nothing is left, the result is "." ("a/.." gives "."),
  // while "/.." gives "/".
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Go's os.MkdirAll.
absl::Status MkdirAll(const std::string& path, mode_t mode) {
  // An existing path succeeds only if it is a directory; anything else fails with ENOTDIR.
  // Otherwise trailing slashes and the last name are cut off and the parent is made first: "/a/b/"
  // gives i=4, j=3 and the parent "/a". Because of j>1, the recursion stops before the root.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return textfmt::PathError("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (absl::Status s = MkdirAll(path.substr(0, j - 1), mode); !s.ok()) return s;
  }
  if (mkdir(path.c_str(), mode) < 0) {
    const int err = errno;
    // If mkdir fails but a directory is there now (made at the same moment by someone else), the
    // path is taken as made. The first errno is kept, since lstat may overwrite it.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
    return textfmt::PathError("mkdir", path, err);
  }
  return absl::OkStatus();
}

}  // namespace

// The slash is kept so that "/a" cleans to "/" rather than ".". A name without a slash cleans ""
// to ".", and "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return Clean(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

absl::StatusOr<std::unique_ptr<Reader>> OpenFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return textfmt::PathError("open", path, errno);
  return std::unique_ptr<Reader>(new FileReader(fd, path));
}

absl::Status FetchFile(const std::string& location, const Consumer& consume, const HttpOptions& options) {
  // Any location whose first four characters are "http" goes to OpenURL with the options; every
  // other text is opened as a local path, and the options do not apply to it.
  absl::StatusOr<std::unique_ptr<Reader>> in =
      location.compare(0, 4, "http") == 0 ? OpenURL(location, options) : OpenFile(location);
  if (!in.ok()) return in.status();
  return consume(**in);
}

absl::Status FetchFileTo(const std::string& source, const std::string& target) {
  // Equal texts return before anything is opened. Without this check, SaveToFile's O_TRUNC would
  // empty the source before it is read.
  if (source == target) return absl::OkStatus();
  return FetchFile(source, [&](Reader& in) { return SaveToFile(in, target); });
}

absl::Status SaveToFile(Reader& in, const std::string& target) {
  if (absl::Status s = EnsureBaseDir(target); !s.ok()) return s;
  int fd;
  do {
    // O_TRUNC empties an existing target before the copy starts, and mode 0666 applies only when
    // the file is newly created.
    fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return textfmt::PathError("open", target, errno);
  char buf[32768];
  absl::Status result;
  for (;;) {
    absl::StatusOr<size_t> n = in.Read(buf, sizeof buf);
    if (!n.ok()) {
      result = n.status();
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    // write may take only part of the chunk, so the loop advances off until all *n bytes are out.
    // A write interrupted by a signal is retried at the same offset.
    while (off < *n) {
      const ssize_t w = write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = textfmt::PathError("write", target, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    // A write error breaks only the inner loop; this line also ends the read loop, so nothing more
    // is read after the failure.
    if (!result.ok()) break;
  }
  close(fd);  // a close error is not reported
  return result;
}

absl::Status EnsureBaseDir(const std::string& path) {
  const std::string dir = DirName(path);
  struct stat st;
  // stat follows links, so a link to a directory is accepted as the base directory.
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
  return MkdirAll(dir, 0755);
}

bool IsFileExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDirExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

absl::Status DoWithTmpDir(const std::function<absl::Status(const std::string& dir)>& work) {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  if (base.back() != '/') base += "/";
  // Each thread seeds its own generator once from random_device, so threads do not share generator
  // state.
  thread_local std::mt19937 rng(std::random_device{}());
  std::string dir;
  int err = EEXIST;
  // Random names are tried until mkdir does not fail with EEXIST, at most 10000 times. Any other
  // error ends the attempts at once and is reported under the pattern name.
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    dir = base + "qorv-dir" + std::to_string(rng());
    err = mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
  }
  if (err != 0) return textfmt::PathError("mkdirtemp", base + "qorv-dir*", err);
  absl::Status result = work(dir);
  std::error_code ignored;
  // Removal errors are ignored, and the work's own status is returned either way.
  std::filesystem::remove_all(dir, ignored);
  return result;
}

}  // namespace qorvutils
