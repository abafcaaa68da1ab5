/*
 * Small system helpers that keep no state between calls. One looks up the real user's account, one
 * runs a subprocess and captures its trimmed standard output, one binds a TCP socket on port 0 to
 * learn a port the kernel chooses, and one streams a file through an OpenSSL digest and renders
 * the result as hexadecimal. The status-returning helpers report failures with text naming the
 * operation and its cause.
 */
#include "qorvutils/other.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "process/process.h"
#include "qorvutils/file.h"
#include "textfmt/textfmt.h"

namespace qorvutils {

bool IsRootPower() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The reentrant lookup writes strings into the 16 KiB buffer; a lookup error, a buffer too
  // small, or no entry for the uid all give false.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  // Compares the decimal text of the found uid, so only uid 0 counts.
  return std::to_string(found->pw_uid) == "0";
}

absl::StatusOr<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args) {
  process::Cmd cmd;
  cmd.path = program;
  // The program name is repeated as the first argument, following the argv[0] convention, before
  // the caller's arguments.
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdin_fd = process::kNull;
  cmd.stderr_fd = process::kInherit;
  process::Output out = process::RunCapture(cmd);
  // The untrimmed output is quoted into the message, e.g. output x with exit 1 gives "x" with exit
  // status 1.
  if (!out.status.ok()) {
    return absl::UnknownError(
        absl::StrCat(textfmt::Quote(out.stdout_text), " with ", out.status.message()));
  }
  return std::string(absl::StripAsciiWhitespace(out.stdout_text));
}

absl::StatusOr<int> GetFreePort(const std::string& host) {
  // Appending ":0" and then cutting those two characters back off leaves the bare host; an
  // unbracketed IPv6 literal such as ::1 still holds a colon and is refused.
  const std::string address = (host.empty() ? std::string("127.0.0.1") : host) + ":0";
  std::string name = address.substr(0, address.size() - 2);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    return absl::UnknownError(absl::StrCat("address ", address, ": too many colons in address"));
  }
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  // Service "0" with AI_NUMERICSERV lets bind pick an ephemeral port.
  const int gai = getaddrinfo(name.c_str(), "0", &hints, &res);
  if (gai != 0) {
    return absl::UnknownError(absl::StrCat("lookup ", name, ": ", gai_strerror(gai)));
  }
  std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  // Prefer an IPv4 address, as the resolver of a TCP address does.
  struct addrinfo* ai = res;
  for (struct addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      ai = p;
      break;
    }
  }
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return absl::UnknownError(absl::StrCat("listen tcp ", address, ": socket: ", textfmt::ErrnoText(errno)));
  const int one = 1;
  // The socket is closed before returning, so the port is free only at that moment and is not held
  // for the caller.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0 || listen(fd, 1) < 0) {
    const int err = errno;
    close(fd);
    return absl::UnknownError(absl::StrCat("listen tcp ", address, ": bind: ", textfmt::ErrnoText(err)));
  }
  struct sockaddr_storage local {};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len);
  close(fd);
  // getsockname reports the port the kernel chose; the address family decides which struct holds
  // it.
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<struct sockaddr_in*>(&local)->sin_port);
}

absl::StatusOr<std::string> HashFile(const std::string& path, const EVP_MD* digest) {
  absl::StatusOr<std::unique_ptr<Reader>> in = OpenFile(path);
  if (!in.ok()) return in.status();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The file is fed to the digest in 64 KiB chunks until Read returns zero; a read error abandons
  // the digest and returns that error.
  EVP_DigestInit_ex(ctx.get(), digest, nullptr);
  char buf[65536];
  for (;;) {
    absl::StatusOr<size_t> n = (*in)->Read(buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &md_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) {
    // High nibble first, so byte 0x3c becomes "3c".
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return hex;
}

}  // namespace qorvutils
