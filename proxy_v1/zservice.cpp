/*
 * Finds or starts a named per-user service and routes a call to it. zserviceConnHandler reads the
 * peer's uid and looks for an address file in the user's directory, read with the user's file
 * rights, or in the system directory, then probes that address over TCP. When none answers and the
 * call carries an app hash, launchZService starts the app and writes its own address file.
 * findZService then reuses or creates a table entry keyed "uid/name", holding a dialed channel and
 * an idle tracker whose callback removes that entry. The returned route carries the channel and
 * the call's metadata.
 */
#include "proxy_v1/zservice.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "proxy_v1/context.h"
#include "proxy_v1/proxy_v1.h"
#include "proxy_v1/util.h"
#include "proxy_v1/zapp.h"
#include "qorvutils/file.h"
#include "qorvutils/other.h"
#include "textfmt/textfmt.h"

namespace proxy_v1 {

namespace {

// Runs the calling thread's file operations as `uid` (group `uid`) until it
// goes out of scope. The file-system identity is per thread, and leaving
// user 0 drops the file capabilities, so a root proxy gets exactly the
// user's own rights in the user's directories.
class UserFiles {
 public:
  explicit UserFiles(uint32_t uid) {
    // The group is switched first because setfsgid needs the privilege that switching the uid away
    // from 0 drops. Both calls return the previous value, which the destructor restores.
    gid_ = setfsgid(uid);
    uid_ = setfsuid(uid);
  }
  ~UserFiles() {
    // Reverse order: restoring the uid first regains the right to restore the group.
    setfsuid(uid_);
    setfsgid(gid_);
  }
  UserFiles(const UserFiles&) = delete;
  UserFiles& operator=(const UserFiles&) = delete;

 private:
  int uid_, gid_;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file's text, or "" when it cannot be read. Only regular files are read,
// and only their beginning: a FIFO or a device put in place of an address
// file must not hold the caller.
std::string readAddressFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a FIFO writer; fstat then rejects anything that is not
  // a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    ssize_t n;
    // At most 4096 bytes in all: after a first read of 100 bytes, the next asks for 3996.
    while (text.size() < sizeof buf && (n = ::read(fd, buf, sizeof buf - text.size())) > 0) {
      text.append(buf, n);
    }
  }
  ::close(fd);
  return text;
}

// Whether `address` ("host:port") accepts a TCP connection within `limit`.
bool tcpAnswers(const std::string& address, int limit_ms) {
  // The last colon splits, so "[::1]:50051" gives host "::1" once the brackets are stripped, and
  // port "50051".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) return false;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be numeric, since a service name fails the lookup. An empty host passes null,
  // which resolves to loopback.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) {
    return false;
  }
  bool ok = false;
  // Each resolved address is tried until one connects.
  for (struct addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // A non-blocking connect in progress becomes writable when it finishes; SO_ERROR tells
      // success from refusal, and a timeout leaves ok false.
      struct pollfd p {fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, limit_ms) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        ok = true;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

class StringReader : public qorvutils::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // Returns 0 once the whole string has been handed out, marking the end.
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

absl::Status zserviceClosedError(const std::string& name, const std::string& address) {
  return absl::UnknownError(
      absl::StrFormat("ZService already closed! id: %s, address: %s", name, address));
}

void runTracker(const std::shared_ptr<IdleTracker>& it, std::shared_ptr<Context> ctx,
                CancelFunc cancel) {
  std::thread([it, ctx = std::move(ctx), cancel = std::move(cancel)] { it->Run(ctx, cancel); })
      .detach();
}

}  // namespace

absl::Status validateZServiceName(std::string_view name) {
  // These are the names that could leave the directory, split the table key, or cut a C path
  // short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError(
        absl::StrFormat("invalid service name %s", textfmt::Quote(name)));
  }
  return absl::OkStatus();
}

// Example: uid 1000 and "svc" give "1000/svc".
std::string zserviceKey(uint32_t uid, std::string_view name) {
  // A valid name holds no "/", so the pair reads back unambiguously.
  return std::to_string(uid) + "/" + std::string(name);
}

std::string zserviceUserPath(uint32_t uid, std::string_view name) {
  return absl::StrFormat(kZServiceUserDirFormat, uid, name);
}

absl::StatusOr<std::string> findZServiceRuntimeAddress(uint32_t uid, const std::string& name) {
  if (absl::Status s = validateZServiceName(name); !s.ok()) return s;
  std::string candidate = zserviceUserPath(uid, name);
  bool per_user = true;
  {
    // The per-user file is checked with the user's rights, so a file the user cannot reach counts
    // as absent.
    UserFiles as(uid);
    if (!exists(candidate)) per_user = false;
  }
  if (!per_user) {
    // The system file is looked up with the proxy's own identity.
    candidate = kZServiceSystemDir + name;
    if (!exists(candidate)) {
      return absl::UnknownError(absl::StrFormat(
          "Can't find ZService address file about for uid: %d, id: %s.\n", uid, name));
    }
  }

  std::string address;
  if (per_user) {
    UserFiles as(uid);
    address = readAddressFile(candidate);
  } else {
    address = readAddressFile(candidate);
  }
  // An empty or unreadable file ends up as "", which fails the probe below.
  address = std::string(absl::StripAsciiWhitespace(address));

  // An address that accepts no connection within 1000 ms is taken as stale. Its file is removed
  // with the same identity that read it, and the call fails.
  if (!tcpAnswers(address, 1000)) {
    if (per_user) {
      UserFiles as(uid);
      std::remove(candidate.c_str());
    } else {
      std::remove(candidate.c_str());
    }
    return absl::UnknownError(absl::StrFormat("address: %s dial failed\n", address));
  }
  return address;
}

absl::StatusOr<std::shared_ptr<ZServiceApp>> ProxyService::launchZService(
    const std::string& name, std::shared_ptr<AppMeta> am) {
  if (absl::Status s = validateZServiceName(name); !s.ok()) return s;
  // The service listens on loopback only, at the port picked here.
  auto port = qorvutils::GetFreePort("127.0.0.1");
  if (!port.ok()) return port.status();
  const std::string address = absl::StrFormat("127.0.0.1:%d", *port);
  const uint32_t uid = am->PeerInfo->UID();
  const std::string file = zserviceUserPath(uid, name);

  // Output goes to the proxy's own standard output, not a pipe.
  auto cmd = CreateZAppCommand(*am, *port, STDOUT_FILENO);
  if (!cmd.ok()) return cmd.status();
  // The file may name another process by the time this one ends (a second
  // start raced this one); only this service's own address is taken away.
  auto it = launchZAppWithIdleTracker(std::move(*cmd), *am, [uid, file, address] {
    UserFiles as(uid);
    if (exists(file) && absl::StripAsciiWhitespace(readAddressFile(file)) == address) {
      std::remove(file.c_str());
    }
  });
  if (!it.ok()) return it.status();
  // cancel becomes the app's close function, so closing the app cancels the tracker's context.
  auto [ctx, cancel] = Context::WithCancel();
  runTracker(*it, ctx, cancel);

  {
    // The address file is written after the process starts, with the user's rights, then chowned
    // to uid:uid.
    UserFiles as(uid);
    StringReader text(address);
    if (absl::Status s = qorvutils::SaveToFile(text, file); !s.ok()) {
      Println({"ZService save address file failed!"});
      return s;
    }
    (void)::chown(file.c_str(), uid, uid);
  }

  // Returned without dialing; findZService does the dial.
  auto app = std::make_shared<ZServiceApp>();
  app->close = cancel;
  app->am = std::move(am);
  app->address = address;
  return app;
}

NewZServiceConnResult NewZServiceConn(const std::string& name, const std::string& address,
                                      std::shared_ptr<ZServiceApp> app,
                                      std::function<void()> onIdle) {
  Print(absl::StrFormat("Register new zservice %s on %s\n", name, address));
  auto entry = std::make_shared<ZServiceConn>();
  entry->app = std::move(app);
  absl::Status status;
  // A dial failure still yields an entry with a running tracker; the status tells findZService not
  // to store it.
  auto conn = dialBackendOrFail(address);
  if (conn.ok()) {
    entry->conn = *conn;
  } else {
    status = conn.status();
    Print(absl::StrFormat("err: %s\n", status.message()));
  }
  entry->it = NewIdleTracker(absl::StrCat("service:", name, "@", address), kZServiceIdleTimeout,
                             std::move(onIdle));
  auto [ctx, cancel] = Context::WithCancel();
  runTracker(entry->it, ctx, cancel);
  return {entry, status};
}

ZServiceIdleAction::ZServiceIdleAction(ZServiceTable& table, std::string key)
    : state_(std::make_shared<State>()) {
  state_->table = &table;
  state_->key = std::move(key);
}

void ZServiceIdleAction::Bind(const std::shared_ptr<ZServiceConn>& entry) {
  absl::MutexLock l(&state_->mu);
  // Bound only after a successful dial; an unbound callback does nothing.
  state_->entry = entry;
}

// The entry is held weakly, so the tracker's callback does not keep it alive. DeleteIf removes it
// only while the table still holds this entry, not a newer one under the same key.
std::function<void()> ZServiceIdleAction::Callback() const {
  return [state = state_] {
    std::shared_ptr<ZServiceConn> entry;
    {
      absl::MutexLock l(&state->mu);
      entry = state->entry.lock();
    }
    if (!entry) return;
    state->table->DeleteIf(state->key, entry);
    if (entry->conn) entry->conn->Close();
  };
}

absl::StatusOr<std::shared_ptr<ZServiceConn>> ProxyService::findZService(
    uint32_t uid, const std::string& name, const std::string& address,
    std::shared_ptr<ZServiceApp> app) {
  // Same registerLock as cacheZApp, so lookups and registrations are serialized.
  absl::MutexLock l(&registerLock);
  const std::string key = zserviceKey(uid, name);
  std::shared_ptr<ZServiceConn> found;
  if (services.Load(key, &found)) {
    // An entry without a channel counts as shut down.
    auto state = found->conn ? found->conn->State() : GRPC_CHANNEL_SHUTDOWN;
    // A failing or shut channel drops the entry and fails this call; the next call for the key
    // builds a new one.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      services.DeleteIf(key, found);
      if (found->conn) found->conn->Close();
      return zserviceClosedError(name, address);
    }
    return found;
  }
  // The idle action is created before the entry exists and bound only once the dial succeeds.
  ZServiceIdleAction idle(services, key);
  auto r = NewZServiceConn(name, address, std::move(app), idle.Callback());
  if (!r.status.ok()) return r.status;
  idle.Bind(r.conn);
  services.Store(key, r.conn);
  return r.conn;
}

absl::StatusOr<grpcproxy::Route> ProxyService::zserviceConnHandler(const grpcproxy::CallInfo& call,
                                                                   const std::string& name) {
  if (absl::Status s = validateZServiceName(name); !s.ok()) return s;
  auto peer = parsePeer(call.metadata, web);
  if (!peer.ok()) return peer.status();
  const uint32_t uid = (*peer)->UID();
  const std::string key = zserviceKey(uid, name);

  std::optional<std::string> hash;
  // lower_bound plus the key comparison finds the first value stored under the key, if any.
  if (auto h = call.metadata.lower_bound("x-zintaro-app-hash");
      h != call.metadata.end() && h->first == "x-zintaro-app-hash") {
    hash = h->second;
  }

  // Another version asked for: end the one this proxy started. The entry
  // stays; findZService finds its connection shut down.
  if (hash) {
    std::shared_ptr<ZServiceConn> entry;
    // Only entries this proxy launched carry app, so a service found through an address file is
    // left running.
    if (services.Load(key, &entry) && entry->app && entry->app->am->AppHash != *hash) {
      Print(absl::StrFormat("close the zservice app, id: %s\n", name));
      if (entry->conn) entry->conn->Close();
      // app->close cancels the tracker's context.
      entry->app->close();
    }
  }

  std::string address;
  std::shared_ptr<ZServiceApp> app;
  auto found = findZServiceRuntimeAddress(uid, name);
  if (found.ok()) {
    address = *found;
  } else {
    // Without an answering address, only a call carrying an app hash may launch the service;
    // others fail with the lookup error.
    if (!hash) return found.status();
    auto am = parseMetadata(web, call.metadata);
    if (!am.ok()) return am.status();
    // parseMetadata builds the AppMeta from the call's metadata.
    auto launched = launchZService(name, std::make_shared<AppMeta>(std::move(*am)));
    if (!launched.ok()) return launched.status();
    app = *launched;
    address = app->address;
  }

  auto entry = findZService(uid, name, address, app);
  if (!entry.ok()) return entry.status();

  grpcproxy::Route route;
  // A missing channel is reported as a closed service.
  route.channel = (*entry)->conn ? (*entry)->conn->channel() : nullptr;
  if (!route.channel) return zserviceClosedError(name, address);
  for (const auto& [k, v] : call.metadata) {
    // user-agent and connection are dropped; all other metadata passes to the back end.
    if (k == "user-agent" || k == "connection") continue;
    route.metadata.emplace(k, v);
  }
  return route;
}

}  // namespace proxy_v1
