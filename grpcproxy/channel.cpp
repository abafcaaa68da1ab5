/*
 * Opens and owns gRPC client channels to back ends. DialBackend polls the target with Probe, a
 * plain socket connect, every few milliseconds until something accepts or the deadline passes. It
 * then creates an insecure channel with BackendChannelArgs and waits until it connects.
 * BackendChannel guards the channel with a mutex, so Close can drop it while other threads read it
 * through channel() and State().
 */
#include "grpcproxy/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace grpcproxy {
namespace {

// Pause between probes while nothing accepts yet, far below the 100 ms initial reconnect backoff.
constexpr auto kProbeInterval = std::chrono::milliseconds(3);

// One plain connect to the target; true when something accepts.
bool Probe(const std::string& target) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (target.starts_with("unix:")) {
    std::string path = target.substr(5);
    if (path.starts_with("//")) path = path.substr(2);
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    // ss is zero-initialised, so a shorter path stays NUL-terminated after the memcpy; a longer
    // one is not probed at all.
    if (path.size() >= sizeof(un->sun_path)) return true;  // let gRPC report it
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, path.data(), path.size());
    len = sizeof(sockaddr_un);
  } else {
    // The last colon splits off the port: "[::1]:50051" gives host "[::1]", whose brackets are
    // removed below, and port 50051.
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return true;  // not ours to judge: gRPC resolves it
    std::string host = target.substr(0, colon);
    int port = atoi(target.c_str() + colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      return true;  // a name: gRPC resolves it
    }
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket, probing is skipped and gRPC reports the error.
  if (fd < 0) return true;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::shared_ptr<grpc::Channel> BackendChannel::channel() const {
  std::lock_guard l(mu_);
  return channel_;
}

grpc_connectivity_state BackendChannel::State(bool try_to_connect) const {
  auto ch = channel();
  return ch ? ch->GetState(try_to_connect) : GRPC_CHANNEL_SHUTDOWN;
}

void BackendChannel::Close() {
  std::shared_ptr<grpc::Channel> ch;
  std::lock_guard l(mu_);
  // ch is declared before the lock, so the swapped-out channel is released only after the mutex is
  // unlocked.
  ch.swap(channel_);
}

grpc::ChannelArguments BackendChannelArgs() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

absl::StatusOr<std::shared_ptr<BackendChannel>> DialBackend(
    const std::string& target, std::chrono::system_clock::time_point deadline) {
  const auto deadline_error = absl::DeadlineExceededError("context deadline exceeded");
  while (!Probe(target)) {
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) return deadline_error;
    // The sleep is capped by the time left: with 1 ms left it sleeps 1 ms, not 3, and the next
    // pass returns the deadline error.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kProbeInterval, deadline - now));
  }
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                           BackendChannelArgs());
  if (!channel->WaitForConnected(deadline)) return deadline_error;
  return std::make_shared<BackendChannel>(target, std::move(channel));
}

}  // namespace grpcproxy
