// Pieces the proxy end-to-end tests share: child processes whose standard
// output is collected, the origin server, the stand-in for the bootstrap
// daemon's AttachProxy, the proxy itself and the gRPC-Web client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "process/process.h"

namespace proxytest {

using namespace std::chrono_literals;

// A started child whose standard output (and error, when asked) is collected.
class Spawned {
 public:
  static absl::StatusOr<std::unique_ptr<Spawned>> Start(process::Cmd cmd, bool with_stderr = false);
  ~Spawned();

  // Waits until the output holds `needle`; returns the output so far.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit);
  // Waits until the output ends (the process closed it) or the limit passes.
  bool WaitEof(std::chrono::milliseconds limit);
  std::string Output();
  // Number of occurrences of `needle` in the output.
  int Count(const std::string& needle);
  process::Child& child() { return *child_; }

 private:
  // Shared with the reader thread, which may outlive this object when a
  // grandchild keeps the pipe open.
  struct State {
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool eof = false;
  };
  std::unique_ptr<process::Child> child_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::thread reader_;
};

// The environment of this process plus `extra` (later entries win).
std::vector<std::string> EnvWith(const std::vector<std::string>& extra);

std::string Md5File(const std::string& path);
// Copies `from` to `to` with mode 0755.
void CopyFile(const std::string& from, const std::string& to, mode_t mode = 0755);
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// origin.py over `dir`; its URL "http://127.0.0.1:N".
struct Origin {
  std::unique_ptr<Spawned> proc;
  std::string url;
};
absl::StatusOr<Origin> StartOrigin(const std::string& dir);

// fake_bootstrap.js; its address "127.0.0.1:N".
struct FakeBootstrap {
  std::unique_ptr<Spawned> proc;
  std::string addr;
};
absl::StatusOr<FakeBootstrap> StartFakeBootstrap(bool fail = false);

// The proxy role "zintaro-proxy" with `env` added; waits for its
// "Register ZProxy at" line and returns its URL "http://127.0.0.1:N".
struct Proxy {
  std::unique_ptr<Spawned> proc;
  std::string url;
};
absl::StatusOr<Proxy> StartProxy(const std::vector<std::string>& env);

// One call of client.js as user uid:gid; `md` are the call's metadata.
struct CallResult {
  std::vector<nlohmann::json> msgs;
  int code = -1;
  std::string message;
  std::string raw;  // the client's output, for messages
};
// `websocket` selects the gRPC-Web WebSocket transport.
CallResult Call(uid_t uid, gid_t gid, const std::string& call, const std::string& proxy_url,
                const std::string& origin, const nlohmann::json& req, const nlohmann::json& md,
                bool websocket = false);

// RSA PKCS#1 v1.5 SHA-1 signature of `data` with the PEM private key, in hex.
std::string SignHex(const std::string& key_pem_path, const std::string& data);

// Whether the process has ended (gone, or a zombie).
bool Ended(pid_t pid);
bool WaitEnded(pid_t pid, std::chrono::milliseconds limit);

}  // namespace proxytest
