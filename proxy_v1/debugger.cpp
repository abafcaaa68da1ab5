#include "proxy_v1/debugger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace proxy_v1 {

absl::StatusOr<std::unique_ptr<ZDebuggerClient>> NewZDebuggerClient(DebuggerHandler* handler) {
  // Opening the pipe fails at once when the tool is not listening; a plain
  // connect on the socket tells the same without a gRPC round.
  const char* path = kDebuggerSocket + 5;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::UnknownError(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return absl::UnavailableError(std::string("dial unix ") + path + ": connect: " +
                                  std::strerror(err));
  }
  // The pipe protocol itself is not spoken yet: a listening tool gets a
  // connection that only wraps the director unchanged.
  auto c = std::unique_ptr<ZDebuggerClient>(new ZDebuggerClient());
  c->conn_ = grpc::CreateChannel(kDebuggerSocket, grpc::InsecureChannelCredentials());
  c->Handler = handler;
  return c;
}

grpcproxy::Director ZDebuggerClient::WrapDirector(grpcproxy::Director director) {
  return director;
}

}  // namespace proxy_v1
