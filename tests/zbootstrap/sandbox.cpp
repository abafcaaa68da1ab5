/*
 * Puts the test process into fresh mount and network namespaces, hides writable system directories
 * under empty tmpfs mounts, layers a writable overlay over /etc whose changes land in the new
 * /tmp, and brings up loopback. The other functions are small file, temporary-directory and MD5
 * helpers; their /tmp paths point into the private tmpfs only after EnterSandbox has run. Any
 * failing system call ends the process through die with status 1.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace zbtest {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// True only for a strict descendant, because the character after the prefix must be '/': "/tmpx"
// is not under "/tmp", and "/tmp" is not under itself.
bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

void mkdirs(const std::string& path) {
  // Works like mkdir -p, making each prefix that ends at a '/' and then the whole path: for "/a/b"
  // it makes "/a" at i=2 and "/a/b" at i=4. Starting at 1 skips the root, and directories that
  // already exist are accepted.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + part);
    }
  }
}

// Mounts an empty tmpfs over `path`, keeping the project's source and build
// trees visible when they live below it (a checkout under /tmp, say): they are
// bound back in from the directory the tmpfs hides.
void mountTmpfs(const char* path, const char* opts) {
  std::vector<std::string> keep;
  for (std::string dir : {std::string(ZINTARO_SOURCE_DIR), std::string(ZINTARO_BINARY_DIR)}) {
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) != nullptr) dir = real;
    if (!under(dir, path)) continue;
    bool covered = false;
    // A directory equal to or inside one that is already kept is reached through that bind, so it
    // is not bound again.
    for (const auto& k : keep) covered = covered || k == dir || under(dir, k);
    if (!covered) keep.push_back(dir);
  }
  // The descriptor is opened before the mount, so it still names the original directory once the
  // tmpfs covers it; the binds below reach the hidden trees through it.
  const int hidden = keep.empty() ? -1 : open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!keep.empty() && hidden < 0) die(std::string("open ") + path);
  if (mount("tmpfs", path, "tmpfs", 0, opts) != 0) die(std::string("mount tmpfs on ") + path);
  for (const auto& dir : keep) {
    mkdirs(dir);
    // The hidden directory seen through its descriptor, plus the part of dir below path: with path
    // /tmp, fd 5 and dir /tmp/src this gives /proc/self/fd/5/src.
    const std::string from = "/proc/self/fd/" + std::to_string(hidden) + dir.substr(std::strlen(path));
    if (mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind " + dir);
  }
  if (hidden >= 0) close(hidden);
}

}  // namespace

void EnterSandbox() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare");
  // Mounts are made private recursively first, so the mounts below do not propagate back to the
  // parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  mountTmpfs("/tmp", "mode=1777");
  mountTmpfs("/var/cache", "mode=0755");
  mountTmpfs("/usr/local/bin", "mode=0755");
  mountTmpfs("/usr/lib/systemd/system", "mode=0755");
  // useradd rewrites /etc/passwd and friends: give it an upper layer in /tmp.
  if (mkdir("/tmp/.etc-upper", 0755) != 0 || mkdir("/tmp/.etc-work", 0755) != 0) die("mkdir");
  // The overlay's upper and work directories sit on the /tmp tmpfs, so /tmp has to be mounted
  // before this.
  if (mount("overlay", "/etc", "overlay", 0,
            "lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work") != 0) {
    die("overlay /etc");
  }
  // Loopback up in the fresh network namespace: port 7890 is ours alone.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A fresh network namespace starts with loopback down. The current flags are read first so that
  // adding UP keeps the others.
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS");
  close(s);
}

std::string ReadFile(const std::string& path) {
  // A file that can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The inner scope closes the stream, so the text is flushed before the mode changes. chmod's
  // result is not checked.
  chmod(path.c_str(), mode);
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  // mkdtemp creates the directory with mode 0700; widening it lets other users enter.
  chmod(tmpl.c_str(), 0755);
  return tmpl;
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high nibble comes first, so byte 0xa5 becomes "a5" and a 16-byte MD5 gives 32
    // characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace zbtest
