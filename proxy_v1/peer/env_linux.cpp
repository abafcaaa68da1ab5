/*
 * Supplies the environment for processes started on behalf of another local user. For the proxy's
 * own uid, Environs copies the process's own environment. For any other uid, GetUserEnvirons
 * starts a probe as that user; the probe's entry, MainGetSessionEnvs, reads systemd's Environment
 * over the user's session bus, falls back to its own environment, and prints JSON that the caller
 * decodes and filters. Each uid's answer, including an empty list after a failed probe, is cached
 * in a process-wide map and never refreshed. CloneEnvTo puts the user's credentials and that list
 * onto a command.
 */
#include "proxy_v1/peer/env_linux.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "nlohmann/json.hpp"
#include "process/process.h"
#include "proxy_v1/peer/peer.h"
#include "qorvutils/reexec/reexec.h"
#include "textfmt/textfmt.h"

extern char** environ;

namespace peer {
namespace {

std::vector<std::string> ownEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// User id -> environment list. Entries are added once and never change.
class EnvironCache {
 public:
  std::optional<std::vector<std::string>> Get(uint32_t uid) {
    absl::MutexLock lock(&mu_);
    auto it = map_.find(uid);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Keeps an entry already stored by a racing first call.
  std::vector<std::string> Put(uint32_t uid, std::vector<std::string> list) {
    absl::MutexLock lock(&mu_);
    // Returns the stored copy, so both racing first calls get the same list.
    return map_.try_emplace(uid, std::move(list)).first->second;
  }

 private:
  absl::Mutex mu_;
  absl::flat_hash_map<uint32_t, std::vector<std::string>> map_ ABSL_GUARDED_BY(mu_);
};

EnvironCache& cache() {
  // Allocated once and never deleted, so the cache stays usable even while the process exits.
  static EnvironCache* c = new EnvironCache;
  return *c;
}

// What a probed user's list must not pass on to the children started for it.
bool filtered(const std::string& entry) {
  return absl::StartsWith(entry, "_=") || absl::StartsWith(entry, "QORV_ZAPP_PORT=");
}

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};

// systemd's Environment property on the session bus at `address`.
std::optional<std::vector<std::string>> systemdEnvironment(const std::string& address) {
  // sd_bus_new with an explicit address and client mode connects to the given path rather than to
  // whichever bus the environment names. Any failing step yields nullopt, and the deleter closes
  // the bus on every return.
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return std::nullopt;
  std::unique_ptr<sd_bus, BusUnref> bus(raw);
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0) return std::nullopt;
  if (sd_bus_set_bus_client(bus.get(), 1) < 0) return std::nullopt;
  if (sd_bus_start(bus.get()) < 0) return std::nullopt;

  sd_bus_error error = SD_BUS_ERROR_NULL;
  char** strv = nullptr;
  int r = sd_bus_get_property_strv(bus.get(), "org.freedesktop.systemd1",
                                   "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "Environment", &error,
                                   &strv);
  // The error is freed before r is checked, since nothing reads it.
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  std::vector<std::string> list;
  // The strv array and each string in it belong to the caller, so both are freed after copying.
  for (char** s = strv; s && *s; ++s) {
    list.emplace_back(*s);
    std::free(*s);
  }
  std::free(strv);
  return list;
}

}  // namespace

std::string EncodeEnvirons(const std::vector<std::string>& list) {
  std::string text = nlohmann::json(list).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  // These characters only occur inside strings, so a plain replacement is safe.
  return absl::StrReplaceAll(text, {{"<", "\\u003c"},
                                    {">", "\\u003e"},
                                    {"&", "\\u0026"},
                                    {"\xE2\x80\xA8", "\\u2028"},
                                    {"\xE2\x80\xA9", "\\u2029"}});
}

void MainGetSessionEnvs() {
  // getuid gives the user the probe runs as, so the path is that user's runtime bus. Because the
  // variable is exported first, the fallback list from ownEnviron also carries this address.
  const std::string address = absl::StrCat("unix:path=/run/user/", getuid(), "/bus");
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  std::optional<std::vector<std::string>> list = systemdEnvironment(address);
  if (!list) list = ownEnviron();
  std::string out = EncodeEnvirons(*list) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

absl::StatusOr<std::vector<std::string>> GetUserEnvirons(uint32_t uid) {
  process::Cmd cmd = reexec::Command({"__detect_user_environs__"});
  cmd.cred = process::Credential{uid, uid};
  process::Output out = process::RunCapture(cmd);
  if (!out.status.ok()) return out.status;

  nlohmann::json value;
  try {
    value = nlohmann::json::parse(out.stdout_text);
  } catch (const nlohmann::json::exception& e) {
    return absl::UnknownError(absl::StrCat("Failed Unmarshal ", textfmt::Quote(out.stdout_text),
                                           " : ", textfmt::Quote(e.what())));
  }
  std::vector<std::string> list;
  // Output "null" decodes to an empty list. An object such as {} fails with "cannot decode object
  // into a list of strings".
  if (value.is_null()) return list;  // an absent list
  if (!value.is_array()) {
    return absl::UnknownError(
        absl::StrCat("Failed Unmarshal ", textfmt::Quote(out.stdout_text), " : ",
                     textfmt::Quote(absl::StrCat("cannot decode ", value.type_name(),
                                                 " into a list of strings"))));
  }
  for (const auto& item : value) {
    if (!item.is_string()) {
      return absl::UnknownError(
          absl::StrCat("Failed Unmarshal ", textfmt::Quote(out.stdout_text), " : ",
                       textfmt::Quote(absl::StrCat("cannot decode ", item.type_name(),
                                                   " into a string"))));
    }
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::vector<std::string> linuxPeer::Environs() {
  // A cached entry, even an empty one, is returned without probing again.
  if (auto cached = cache().Get(uid_)) return *std::move(cached);

  std::vector<std::string> list;
  if (uid_ == getuid()) {
    // The own list is not passed through filtered.
    list = ownEnviron();
  } else if (auto probed = GetUserEnvirons(uid_); !probed.ok()) {
    std::string line = absl::StrCat("Error when GetUserEnvirons ", uid_, " ",
                                    probed.status().message(), "\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } else {
    for (auto& entry : *probed) {
      if (!filtered(entry)) list.push_back(std::move(entry));
    }
  }
  return cache().Put(uid_, std::move(list));
}

absl::StatusOr<std::function<void()>> linuxPeer::CloneEnvTo(process::Cmd& cmd) {
  // The primary group is not looked up: the group id is the user id.
  if (!cmd.cred) cmd.cred.emplace();
  cmd.cred->uid = uid_;
  cmd.cred->gid = uid_;
  // Appended, so at the child's start the user's entries win over earlier
  // ones of the same name.
  if (!cmd.env) cmd.env.emplace();
  for (auto& entry : Environs()) cmd.env->push_back(std::move(entry));
  // No cleanup is needed, and no error is returned.
  return std::function<void()>([] {});
}

}  // namespace peer
