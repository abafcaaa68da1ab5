// A stand-in proxy program for the daemon's tests, until the real proxy role
// is launched in them. It does what a proxy does towards the daemon: it calls
// AttachProxy on QORV_ZINTARO_BOOTSTRAP_ADDR for QORV_ZINTARO_BOOTSTRAP_HASH
// with "http://" and a loopback address it listens on. Flags:
//   --mode=attach|exit1|hang   attach (default), exit at once with status 1, never attach
//   --record=<file>            append "start <pid>" and write argv/env/stdin to <file>.<pid>
//   --attach-when=<file>       wait for <file> to exist before attaching
//   --attach-hash=<hash>       attach under this hash instead
//   --result=<file>            write the AttachProxy outcome ("ok" or the status message)
//   --stop=<file>              after attaching, exit 0 once <file> exists
// It dies with the daemon (parent-death signal of its own), and after 60 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "pb/bootstrap.grpc.pb.h"

extern char** environ;

namespace {

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

void waitFor(const std::string& path) {
  if (path.empty()) return;
  while (!exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 3;
  alarm(60);

  std::string mode = "attach", record, attach_when, attach_hash, result, stop;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* p) { return a.substr(std::string(p).size()); };
    if (a.rfind("--mode=", 0) == 0) mode = val("--mode=");
    else if (a.rfind("--record=", 0) == 0) record = val("--record=");
    else if (a.rfind("--attach-when=", 0) == 0) attach_when = val("--attach-when=");
    else if (a.rfind("--attach-hash=", 0) == 0) attach_hash = val("--attach-hash=");
    else if (a.rfind("--result=", 0) == 0) result = val("--result=");
    else if (a.rfind("--stop=", 0) == 0) stop = val("--stop=");
  }

  if (!record.empty()) {
    const std::string mine = record + "." + std::to_string(getpid());
    std::ofstream out(mine);
    for (int i = 0; i < argc; ++i) out << "argv " << argv[i] << "\n";
    for (char** e = environ; *e; ++e) out << "env " << *e << "\n";
    char buf[256] = {};
    ssize_t n = readlink("/proc/self/fd/0", buf, sizeof buf - 1);
    out << "stdin " << (n > 0 ? std::string(buf, n) : "?") << "\n";
    out.close();
    std::ofstream(record, std::ios::app) << "start " << getpid() << "\n";
  }

  if (mode == "exit1") return 1;
  if (mode == "hang") {
    for (;;) pause();
  }

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(ls, 1);
  socklen_t len = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);

  waitFor(attach_when);
  const char* addr = std::getenv("QORV_ZINTARO_BOOTSTRAP_ADDR");
  const char* hash = std::getenv("QORV_ZINTARO_BOOTSTRAP_HASH");
  qorv::zintaro::RuntimeInfo info;
  info.add_addrs("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  info.set_platform("linux/amd64");
  info.set_hash(attach_hash.empty() ? (hash ? hash : "") : attach_hash);
  auto stub = qorv::zintaro::bootstrap::NewStub(
      grpc::CreateChannel(addr ? addr : "", grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  qorv::zintaro::RuntimeInfo reply;
  grpc::Status st = stub->AttachProxy(&ctx, info, &reply);
  if (!result.empty()) {
    std::ofstream(result) << (st.ok() ? std::string("ok") : st.error_message()) << "\n";
  }
  if (!st.ok()) return 4;
  if (stop.empty()) {
    for (;;) pause();
  }
  waitFor(stop);
  return 0;
}
