// Cost of one peer lookup with many established loopback connections open:
// the sock_diag query against the full /proc/net/tcp scan, side by side.
//
//   peer_bench [counts...]   (default 100 1000 10000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "proxy_v1/peer/netstat_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

bool RaiseFdLimit(rlim_t need) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= need) return true;
  rl.rlim_cur = need;
  if (rl.rlim_max < need) rl.rlim_max = need;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// n established loopback connections. The client ends live in a child
// process so that each process needs only n descriptors.
struct Connections {
  int listener = -1;
  int port = 0;
  pid_t child = -1;
  int hold = -1;  // closing it ends the child
  std::vector<int> fds;
  std::vector<std::string> callers;  // caller addresses as the listener sees them

  bool Open(int n) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (listen(listener, 4096) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int p[2];
    if (pipe(p) != 0) return false;
    child = fork();
    if (child == 0) {
      close(listener);
      close(p[1]);
      for (int i = 0; i < n; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      }
      char b;
      while (read(p[0], &b, 1) > 0) {
      }
      _exit(0);
    }
    close(p[0]);
    hold = p[1];
    for (int i = 0; i < n; ++i) {
      sockaddr_in peer{};
      len = sizeof peer;
      int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (s < 0) return false;
      fds.push_back(s);
      callers.push_back(absl::StrFormat("127.0.0.1:%d", ntohs(peer.sin_port)));
    }
    return true;
  }
  ~Connections() {
    for (int fd : fds) close(fd);
    if (listener >= 0) close(listener);
    if (hold >= 0) close(hold);
    if (child > 0) waitpid(child, nullptr, 0);
  }
};

// Mean microseconds per call over at least `min_calls` calls and 0.3 s.
template <typename F>
double PerCallMicros(F&& call, int min_calls) {
  int calls = 0;
  Clock::time_point start = Clock::now();
  Clock::duration spent{};
  do {
    call(calls);
    ++calls;
    spent = Clock::now() - start;
  } while (calls < min_calls || spent < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::micro>(spent).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000, 10000};

  std::printf("%-12s %14s %14s %8s\n", "connections", "netlink us", "table us", "ratio");
  for (int n : counts) {
    if (!RaiseFdLimit(static_cast<rlim_t>(n) + 64)) {
      std::fprintf(stderr, "cannot raise the open-file limit for %d connections\n", n);
      return 1;
    }
    Connections conns;
    if (!conns.Open(n)) {
      std::fprintf(stderr, "cannot open %d connections\n", n);
      return 1;
    }
    std::string proxy = absl::StrFormat("127.0.0.1:%d", conns.port);
    const uid_t want = geteuid();
    bool wrong = false;
    // Spread the lookups over the connections so no one table position wins.
    auto lookup = [&](const peer::DiagQuery& q) {
      return [&, q](int i) {
        auto p = peer::findWith(proxy, conns.callers[(i * 7919) % n], q);
        if (!p.ok() || (*p)->UID() != want) wrong = true;
      };
    };
    double nl = PerCallMicros(lookup(peer::netlinkQuery), 1000);
    double tab = PerCallMicros(lookup(nullptr), 5);
    if (wrong) {
      std::fprintf(stderr, "a lookup failed or named the wrong user\n");
      return 1;
    }
    std::printf("%-12d %14.2f %14.2f %7.0fx\n", n, nl, tab, tab / nl);
  }
  return 0;
}
