/*
 * Registers an app by putting its linux/amd64 executable into the hash-named cache, downloading it
 * when it is absent. RegisterZApp turns the request metadata into a map and builds a progress
 * callback that streams ProgressInfo messages. cacheZApp, under registerLock, either accepts an
 * existing cache file or builds the URL and calls downloadExecutable. The download feeds the HTTP
 * body through a reader that updates an MD5 digest while saveToFile writes the body out. The file
 * is kept and made executable only if the digest equals the requested hash, and ProgressTask polls
 * the growing file's size on its own thread meanwhile.
 */
#include "proxy_v1/register.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "proxy_v1/proxy_v1.h"
#include "proxy_v1/util.h"
#include "qorvutils/file.h"
#include "textfmt/textfmt.h"

namespace proxy_v1 {

std::chrono::seconds DownloadStallLimit() {
  // The environment is read on the first call only; later changes have no effect. Example: "30"
  // gives 30 s, while "0", "-5", "abc" or an unset variable all give 60 s.
  static const std::chrono::seconds limit = [] {
    const char* v = std::getenv(kDownloadStallEnv);
    int64_t secs = 0;
    if (v && absl::SimpleAtoi(v, &secs) && secs > 0) return std::chrono::seconds(secs);
    return std::chrono::seconds(60);
  }();
  return limit;
}

namespace {

// Reads errno when called, so it must come straight after the failing system call, before anything
// else can overwrite it.
absl::Status Errno(const std::string& op, const std::string& path) {
  return absl::UnknownError(absl::StrFormat("%s %s: %s", op, path, std::strerror(errno)));
}

// Reports the file's growth once a second until stopped.
class ProgressTask {
 public:
  // th_ is declared after mu_, cv_ and stop_, so they exist before the thread uses them. report is
  // captured by reference, and a joinable std::thread destroyed without a join terminates the
  // process, so Stop must run before the task or the callback goes away. Each wakeup reports
  // st_size / size: 250 of 1000 bytes gives 0.25. A failed stat skips that second, and reports run
  // while mu_ is held.
  ProgressTask(std::string target, uint64_t size, const std::function<void(float)>& report)
      : th_([this, target = std::move(target), size, &report] {
          std::unique_lock l(mu_);
          for (;;) {
            // wait_for with a predicate returns true as soon as stop_ is set, so a Stop ends the
            // loop without waiting out the second.
            if (cv_.wait_for(l, std::chrono::seconds(1), [this] { return stop_; })) return;
            struct stat st;
            if (::stat(target.c_str(), &st) != 0) continue;
            report(static_cast<float>(static_cast<double>(st.st_size) / static_cast<double>(size)));
          }
        }) {}
  // Returns once the task has stopped.
  void Stop() {
    {
      // stop_ is set under mu_ so the waiting thread cannot miss it between checking the predicate
      // and sleeping.
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

// Finalises the digest, so md takes no further updates afterwards. For MD5, n is 16, giving 32
// lowercase hex characters, the form IsValidHash accepts.
std::string HexDigest(EVP_MD_CTX* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += absl::StrFormat("%02x", d[i]);
  return out;
}

}  // namespace

absl::Status saveToFile(const ByteReader& in, const std::string& target,
                        const std::function<void(float)>& report, uint64_t size) {
  (void)qorvutils::EnsureBaseDir(target);
  // O_TRUNC empties an existing file so old content never mixes with the copy. The base-directory
  // result is ignored; a missing directory shows up as this open failing, which returns before any
  // report.
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errno("open", target);

  std::unique_ptr<ProgressTask> progress;
  // With size 0 there are no periodic reports, only the final one.
  if (size > 0) progress = std::make_unique<ProgressTask>(target, size, report);

  absl::Status err;
  char buf[64 * 1024];
  for (;;) {
    auto n = in(buf, sizeof buf);
    if (!n.ok()) {
      err = n.status();
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      // write may take fewer bytes than asked; off advances until the whole chunk is out, and
      // EINTR retries the same range.
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Errno("write", target);
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The inner break only leaves the write loop; this one leaves the read loop.
    if (!err.ok()) break;
  }

  // The poller is joined before the final report, so the two threads never call report at once and
  // the 1 or -1 comes last.
  if (progress) progress->Stop();
  report(err.ok() ? 1.0f : -1.0f);
  ::close(fd);
  return err;
}

absl::Status downloadExecutable(const std::string& target, const std::string& url,
                                const std::string& hash, uint64_t size,
                                const ProgressReporter& report) {
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);

  absl::Status saved;
  bool consumed = false;
  absl::Status fetched = qorvutils::FetchFile(
      url,
      [&](qorvutils::Reader& body) -> absl::Status {
        // consumed tells whether the body callback ran at all; if FetchFile failed before it,
        // saveToFile never ran and there is no file to remove.
        consumed = true;
        ByteReader hashing = [&](char* buf, size_t n) -> absl::StatusOr<size_t> {
          auto got = body.Read(buf, n);
          // Only bytes actually read are hashed, in stream order, so the digest covers exactly
          // what saveToFile wrote.
          if (got.ok() && *got > 0) EVP_DigestUpdate(md.get(), buf, *got);
          return got;
        };
        saved = saveToFile(hashing, target, report, size);
        return saved;
      },
      qorvutils::HttpOptions{DownloadStallLimit()});
  // A copy error takes precedence over the fetch status and removes the partial file; a fetch
  // error after a successful copy is returned next.
  if (!consumed) return fetched;
  if (!saved.ok()) {
    ::unlink(target.c_str());
    return saved;
  }
  if (!fetched.ok()) return fetched;
  std::string got = HexDigest(md.get());
  // Compared as plain strings, so hash must be lowercase hex; cacheZApp checks it with IsValidHash
  // first.
  if (got != hash) {
    ::unlink(target.c_str());
    return absl::UnknownError(
        absl::StrFormat("Download executable file hash %s doesn't match the required hash %s",
                        textfmt::Quote(got), textfmt::Quote(hash)));
  }
  // Only a verified file becomes executable.
  if (::chmod(target.c_str(), 0755) != 0) return Errno("chmod", target);
  return absl::OkStatus();
}

absl::Status ProxyService::cacheZApp(const textfmt::Metadata& md,
                                     const qorv::zintaro::AppLaunchInfo& info,
                                     const ProgressReporter& report) {
  // registerLock is held through the whole download, so concurrent registrations, and
  // findZService, which takes the same lock, wait.
  absl::MutexLock l(&registerLock);
  auto p = info.programs().find(kPlatform);
  if (p == info.programs().end()) {
    return absl::UnknownError(
        absl::StrFormat("Can't find the zintaro at platform %s", textfmt::Quote(kPlatform)));
  }
  const qorv::zintaro::Program& prog = p->second;
  if (!IsValidHash(prog.hash())) return ErrInvalidHash();
  const std::string target = ZAppPath(prog.hash());

  struct stat st;
  // An existing non-directory file counts as cached without being re-hashed; chmod restores its
  // execute bits.
  if (::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::chmod(target.c_str(), 0755) != 0) return Errno("chmod", target);
    return absl::OkStatus();
  }

  auto origin = md.find("origin");
  if (origin == md.end()) return absl::UnknownError("RegisterZApp: the call carries no origin");
  const std::string url = urlJoin(origin->second, prog.path());
  // A prefix check, so both http and https URLs pass.
  if (!url.starts_with("http")) {
    return absl::UnknownError(
        absl::StrFormat("RegisterZApp: %s is not an http address", textfmt::Quote(url)));
  }
  return downloadExecutable(target, url, prog.hash(), prog.size(), report);
}

grpc::Status ProxyService::RegisterZApp(grpc::ServerContext* ctx,
                                        const qorv::zintaro::AppLaunchInfo* req,
                                        grpc::ServerWriter<qorv::zintaro::ProgressInfo>* stream) {
  // Joined with no separator: namespace "ns" and name "app" give "nsapp".
  const std::string title = req->namespace_() + req->name();
  // Write results are ignored, so a client that has gone away does not stop the download.
  ProgressReporter report = [&](float progress) {
    qorv::zintaro::ProgressInfo pi;
    pi.set_title(title);
    pi.set_progress(progress);
    (void)stream->Write(pi);
  };
  textfmt::Metadata md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return ToGrpcStatus(cacheZApp(md, *req, report));
}

}  // namespace proxy_v1
