/*
 * Starts the helper processes of end-to-end proxy tests, captures their output and runs a client
 * as a chosen user. Spawned owns a child whose stdout, and optionally stderr, goes through a pipe
 * to a reader thread that appends it to shared text under a mutex and wakes waiters on a condition
 * variable. StartOrigin, StartFakeBootstrap and StartProxy launch processes and read the address
 * they print through AwaitWord. Call runs a client script and parses its JSON lines; the remaining
 * helpers hash, copy, write and sign files and watch process state in /proc.
 */
#include "tests/proxy/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"

extern char** environ;

namespace proxytest {

using json = nlohmann::json;

absl::StatusOr<std::unique_ptr<Spawned>> Spawned::Start(process::Cmd cmd, bool with_stderr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return absl::UnknownError("pipe");
  cmd.stdout_fd = fds[1];
  if (with_stderr) cmd.stderr_fd = fds[1];
  auto child = process::Start(cmd);
  // The parent must drop its write end at once, otherwise read would never return 0 and the reader
  // thread would never see EOF, even after the child exits.
  close(fds[1]);
  if (!child.ok()) {
    close(fds[0]);
    return child.status();
  }
  auto s = std::unique_ptr<Spawned>(new Spawned());
  s->child_ = std::move(*child);
  s->st_->fd = fds[0];
  // The thread captures st_ by value rather than this, so it touches only the shared state; a read
  // of 0 or -1 ends it, closing the read end and setting eof.
  s->reader_ = std::thread([st = s->st_] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(st->fd, buf, sizeof buf);
      std::lock_guard l(st->mu);
      if (n <= 0) {
        close(st->fd);
        st->eof = true;
        st->cv.notify_all();
        return;
      }
      st->text.append(buf, n);
      st->cv.notify_all();
    }
  });
  return s;
}

Spawned::~Spawned() {
  (void)child_->Kill();
  (void)child_->Wait();
  // The pipe can stay open in processes the killed child started, so the reader is joined only if
  // EOF arrives within 2s and is detached otherwise, instead of blocking the destructor.
  if (WaitEof(2s)) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

// Text only grows, so this also succeeds at once if the needle was seen before the call; it
// returns false when the limit passes first.
bool Spawned::WaitFor(const std::string& needle, std::chrono::milliseconds limit) {
  std::unique_lock l(st_->mu);
  return st_->cv.wait_for(l, limit, [&] { return st_->text.find(needle) != std::string::npos; });
}

bool Spawned::WaitEof(std::chrono::milliseconds limit) {
  std::unique_lock l(st_->mu);
  return st_->cv.wait_for(l, limit, [&] { return st_->eof; });
}

std::string Spawned::Output() {
  std::lock_guard l(st_->mu);
  return st_->text;
}

int Spawned::Count(const std::string& needle) {
  std::lock_guard l(st_->mu);
  const std::string& t = st_->text;
  int n = 0;
  // Searching again from i + 1 counts overlapping matches: "aa" in "aaa" gives 2.
  for (size_t i = t.find(needle); i != std::string::npos; i = t.find(needle, i + 1)) ++n;
  return n;
}

std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Returns the MD5 as 32 lowercase hex digits; a file that cannot be opened is hashed as empty
// data.
std::string Md5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += absl::StrFormat("%02x", d[i]);
  return out;
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  // The chmod after writing sets the mode whatever umask applied at creation; failures are not
  // reported.
  chmod(to.c_str(), mode);
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  chmod(path.c_str(), mode);
}

namespace {

// The first number after `prefix` in the output, once it appears.
absl::StatusOr<std::string> AwaitWord(Spawned& s, const std::string& prefix,
                                      std::chrono::milliseconds limit) {
  if (!s.WaitFor(prefix, limit)) {
    return absl::DeadlineExceededError("no \"" + prefix + "\" in: " + s.Output());
  }
  std::string out = s.Output();
  // The word runs from just after the first occurrence of prefix to the next space or newline;
  // until one arrives the loop waits in 100ms steps and rereads, so "port 43" followed later by
  // "12\n" gives "4312".
  size_t i = out.find(prefix) + prefix.size();
  size_t j = out.find_first_of(" \n", i);
  while (j == std::string::npos) {
    s.WaitFor(prefix + out.substr(i) + "\n", 100ms);
    out = s.Output();
    j = out.find_first_of(" \n", i);
  }
  return out.substr(i, j - i);
}

}  // namespace

absl::StatusOr<Origin> StartOrigin(const std::string& dir) {
  process::Cmd cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {"python3", std::string(PROXY_TEST_DIR) + "/origin.py", dir};
  auto s = Spawned::Start(cmd);
  if (!s.ok()) return s.status();
  auto port = AwaitWord(**s, "port ", 10s);
  if (!port.ok()) return port.status();
  return Origin{std::move(*s), "http://127.0.0.1:" + *port};
}

absl::StatusOr<FakeBootstrap> StartFakeBootstrap(bool fail) {
  process::Cmd cmd;
  cmd.path = "node";
  cmd.args = {"node", std::string(PROXY_TEST_DIR) + "/fake_bootstrap.js", fail ? "fail" : "ok"};
  auto s = Spawned::Start(cmd);
  if (!s.ok()) return s.status();
  auto port = AwaitWord(**s, "listening ", 15s);
  if (!port.ok()) return port.status();
  return FakeBootstrap{std::move(*s), "127.0.0.1:" + *port};
}

absl::StatusOr<Proxy> StartProxy(const std::vector<std::string>& env) {
  process::Cmd cmd;
  cmd.path = ZINTARO_BIN;
  cmd.args = {"zintaro"};
  std::vector<std::string> extra = {"QORV_ZINTARO_CMD=zintaro-proxy"};
  extra.insert(extra.end(), env.begin(), env.end());
  // The inherited environment comes first, then QORV_ZINTARO_CMD and the caller's entries.
  cmd.env = EnvWith(extra);
  auto s = Spawned::Start(cmd);
  if (!s.ok()) return s.status();
  auto addr = AwaitWord(**s, "Register ZProxy at ", 15s);
  if (!addr.ok()) return addr.status();
  return Proxy{std::move(*s), "http://" + *addr};
}

CallResult Call(uid_t uid, gid_t gid, const std::string& call, const std::string& proxy_url,
                const std::string& origin, const nlohmann::json& req, const nlohmann::json& md,
                bool websocket) {
  process::Cmd cmd;
  cmd.path = "/usr/bin/node";
  cmd.args = {"node", std::string(PROXY_TEST_DIR) + "/client.js", call, proxy_url, origin,
              req.dump(), md.dump()};
  // The client gets a fixed minimal environment rather than the test's own and runs with the given
  // uid and gid; ZT_TRANSPORT=ws is how the websocket flag reaches it.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp"};
  if (websocket) cmd.env->push_back("ZT_TRANSPORT=ws");
  cmd.cred = process::Credential{uid, gid};
  cmd.dir = "/";
  process::Output out = process::RunCapture(cmd);
  CallResult r;
  // raw keeps all of stdout and, when the run failed, the status message in brackets, for use in
  // failure messages.
  r.raw = out.stdout_text + (out.status.ok() ? "" : " [" + std::string(out.status.message()) + "]");
  for (const auto& line : absl::StrSplit(out.stdout_text, '\n', absl::SkipEmpty())) {
    // Lines that are not JSON are skipped since exceptions are off; "msg" entries collect in
    // order, and an "end" entry sets code (-1 when absent or not a number) and message, a later
    // end overriding an earlier one.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("msg")) r.msgs.push_back(j["msg"]);
    if (j.contains("end")) {
      const json& e = j["end"];
      r.code = e.contains("code") && e["code"].is_number() ? e["code"].get<int>() : -1;
      r.message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
    }
  }
  return r;
}

std::string SignHex(const std::string& key_pem_path, const std::string& data) {
  FILE* f = fopen(key_pem_path.c_str(), "r");
  if (!f) return "";
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!key) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign call, with a null buffer, only reports the maximum signature length;
  // the second writes the signature and resize trims it to the length produced. An unreadable key
  // or a failed step gives an empty string.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1) {
    sig.resize(len);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  std::string hex;
  for (unsigned char c : sig) hex += absl::StrFormat("%02x", c);
  return hex;
}

bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = all.rfind(')');
  // The state letter sits two characters after the last ')', searched from the end because the
  // command name in parentheses may itself contain ')'; a missing file, a malformed line, a zombie
  // 'Z' or a dead 'X' all count as ended.
  return p == std::string::npos || p + 2 >= all.size() || all[p + 2] == 'Z' || all[p + 2] == 'X';
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A final check after the deadline means a zero limit still looks once.
  return Ended(pid);
}

}  // namespace proxytest
