#include "grpcproxy/forwarder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "textfmt/textfmt.h"

namespace grpcproxy {
namespace {

bool Forwardable(std::string_view key) {
  return !key.empty() && key[0] != ':' && !key.starts_with("grpc-");
}

// Runs directors. A task never waits for a free thread: when every thread is
// busy (directors may block for seconds) another one is started, so one slow
// director cannot hold up the calls behind it.
class Workers {
 public:
  ~Workers() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Submit(std::function<void()> task) {
    std::unique_lock l(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      l.unlock();
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { Loop(); });
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class Handler;

// One forwarded call: the server reactor facing the caller ("down") and the
// client reactor facing the back end ("up"), deleted when both are done.
//
// Two chains, each with one message in flight:
//   caller -> back end: down read, up write, down read again ...
//   back end -> caller: up read, down write, up read again ...
// Each chain owns one hold on the up stream, so the up stream outlives every
// operation that the down reactions start on it.
class ForwardCall final : public grpc::ServerGenericBidiReactor {
 public:
  ForwardCall(Handler* handler, grpc::GenericCallbackServerContext* ctx)
      : handler_(handler), ctx_(ctx), up_(this) {}

  void Begin();

 private:
  enum class Upload { kReading, kWriting, kDone };

  class Up final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    explicit Up(ForwardCall* call) : call_(call) {}
    void OnReadInitialMetadataDone(bool ok) override { call_->UpHeaders(ok); }
    void OnReadDone(bool ok) override { call_->UpReadDone(ok); }
    void OnWriteDone(bool ok) override { call_->UpWriteDone(ok); }
    void OnDone(const grpc::Status& s) override { call_->UpDone(s); }

   private:
    ForwardCall* call_;
  };

  void Direct();
  void Route(absl::StatusOr<grpcproxy::Route> route);
  void Fail(const grpc::Status& status);
  void Release();

  // Down reactions.
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { Release(); }

  // Up reactions.
  void UpHeaders(bool ok);
  void UpReadDone(bool ok);
  void UpWriteDone(bool ok);
  void UpDone(const grpc::Status& status);

  Handler* handler_;
  grpc::GenericCallbackServerContext* ctx_;
  CallInfo info_;
  grpcproxy::Route route_;
  std::unique_ptr<grpc::ClientContext> up_ctx_;
  Up up_;
  grpc::ByteBuffer upload_buf_;
  grpc::ByteBuffer download_buf_;

  std::mutex mu_;
  bool cancelled_ = false;
  Upload upload_ = Upload::kReading;
  bool download_ended_ = false;
  std::atomic<int> refs_{1};
  grpc::Status final_status_;
};

class Handler final : public grpc::CallbackGenericService {
 public:
  Handler(Director director, Options options)
      : director_(std::move(director)), options_(options) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto* call = new ForwardCall(this, ctx);
    call->Begin();
    return call;
  }

  const Director& director() const { return director_; }
  const Options& options() const { return options_; }
  Workers& workers() { return workers_; }

 private:
  Director director_;
  Options options_;
  Workers workers_;  // last: joined before the director goes away
};

void ForwardCall::Begin() {
  info_.method = ctx_->method();
  for (const auto& [k, v] : ctx_->client_metadata()) {
    std::string_view key(k.data(), k.size());
    if (Forwardable(key)) info_.metadata.emplace(std::string(key), std::string(v.data(), v.size()));
  }
  info_.peer = PeerAddress(ctx_->peer());
  info_.deadline = ctx_->deadline();

  if (handler_->options().check_remote_addr) {
    auto it = info_.metadata.find(kRemoteAddrKey);
    if (it != info_.metadata.end() && it->second != info_.peer) {
      Fail(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        std::string(kRemoteAddrKey) + " " + textfmt::Quote(it->second) +
                            " does not match the connection's address " +
                            textfmt::Quote(info_.peer)));
      return;
    }
  }
  if (handler_->options().inline_director) {
    Direct();
  } else if (const auto& quick = handler_->options().quick_director) {
    QuickAnswer answer = quick(info_);
    if (auto* route = std::get_if<absl::StatusOr<grpcproxy::Route>>(&answer)) {
      Route(std::move(*route));
    } else {
      handler_->workers().Submit(
          [this, rest = std::get<DirectorRest>(std::move(answer))] { Route(rest()); });
    }
  } else {
    handler_->workers().Submit([this] { Direct(); });
  }
}

void ForwardCall::Direct() { Route(handler_->director()(info_)); }

void ForwardCall::Fail(const grpc::Status& status) {
  final_status_ = status;
  Finish(status);
}

void ForwardCall::Route(absl::StatusOr<grpcproxy::Route> route) {
  if (!route.ok()) {
    Fail(ToGrpcStatus(route.status()));
    return;
  }
  route_ = *std::move(route);
  if (!route_.channel) {
    Fail(grpc::Status(grpc::StatusCode::UNKNOWN, "director gave no back-end connection"));
    return;
  }
  auto up_ctx = std::make_unique<grpc::ClientContext>();
  for (const auto& [k, v] : route_.metadata) {
    if (Forwardable(k)) up_ctx->AddMetadata(k, v);
  }
  if (info_.deadline != std::chrono::system_clock::time_point::max()) {
    up_ctx->set_deadline(info_.deadline);
  }
  grpc::GenericStub stub(route_.channel);
  stub.PrepareBidiStreamingCall(up_ctx.get(), info_.method, grpc::StubOptions(), &up_);
  up_.AddMultipleHolds(2);  // one per chain
  refs_.fetch_add(1);
  // The first caller read is started before the back-end call, so that no
  // early end of the back-end call can finish this object under our feet.
  StartRead(&upload_buf_);
  {
    std::lock_guard l(mu_);
    up_ctx_ = std::move(up_ctx);
    // A cancellation that came while the director ran; TryCancel before the
    // call starts is kept and applied when it starts.
    if (cancelled_) up_ctx_->TryCancel();
  }
  up_.StartCall();
}

void ForwardCall::OnCancel() {
  std::lock_guard l(mu_);
  cancelled_ = true;
  if (up_ctx_) up_ctx_->TryCancel();
}

void ForwardCall::OnReadDone(bool ok) {
  std::lock_guard l(mu_);
  if (upload_ == Upload::kDone) return;  // abandoned: the back end already ended
  if (ok) {
    upload_ = Upload::kWriting;
    up_.StartWrite(&upload_buf_);
    return;
  }
  upload_ = Upload::kDone;
  up_.StartWritesDone();
  up_.RemoveHold();
}

void ForwardCall::UpWriteDone(bool ok) {
  std::lock_guard l(mu_);
  if (!ok || download_ended_) {
    upload_ = Upload::kDone;
    up_.RemoveHold();
    return;
  }
  upload_ = Upload::kReading;
  StartRead(&upload_buf_);
}

void ForwardCall::UpHeaders(bool ok) {
  // The back end's headers go out before any of its messages: the first up
  // read is started only here.
  if (ok) {
    for (const auto& [k, v] : up_ctx_->GetServerInitialMetadata()) {
      std::string_view key(k.data(), k.size());
      if (Forwardable(key)) ctx_->AddInitialMetadata(std::string(key), std::string(v.data(), v.size()));
    }
    StartSendInitialMetadata();
  }
  up_.StartRead(&download_buf_);
}

void ForwardCall::UpReadDone(bool ok) {
  if (ok) {
    StartWrite(&download_buf_);
    return;
  }
  {
    std::lock_guard l(mu_);
    download_ended_ = true;
    // The back end has sent its status: stop waiting for the caller's next
    // message, or the status would wait until the caller half-closes.
    if (upload_ == Upload::kReading) {
      upload_ = Upload::kDone;
      up_.RemoveHold();
    }
  }
  up_.RemoveHold();
}

void ForwardCall::OnWriteDone(bool ok) {
  if (ok) {
    up_.StartRead(&download_buf_);
    return;
  }
  up_ctx_->TryCancel();  // the caller is gone
  up_.RemoveHold();
}

void ForwardCall::UpDone(const grpc::Status& status) {
  for (const auto& [k, v] : up_ctx_->GetServerTrailingMetadata()) {
    std::string_view key(k.data(), k.size());
    if (Forwardable(key)) ctx_->AddTrailingMetadata(std::string(key), std::string(v.data(), v.size()));
  }
  final_status_ = status;
  Finish(status);
  Release();
}

void ForwardCall::Release() {
  if (refs_.fetch_sub(1) != 1) return;
  if (route_.done) route_.done(final_status_);
  delete this;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::unique_ptr<grpc::CallbackGenericService> NewTransparentHandler(Director director,
                                                                    Options options) {
  return std::make_unique<Handler>(std::move(director), options);
}

void ConfigureServer(grpc::ServerBuilder& builder, grpc::CallbackGenericService* handler) {
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(handler);
}

std::string PeerAddress(std::string_view peer) {
  if (peer.starts_with("ipv4:")) return std::string(peer.substr(5));
  if (!peer.starts_with("ipv6:")) return "";
  std::string addr = PercentDecode(peer.substr(5));
  if (addr.starts_with("[")) return addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "";
  return "[" + addr.substr(0, colon) + "]" + addr.substr(colon);
}

grpc::Status ToGrpcStatus(const absl::Status& status) {
  if (status.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), std::string(status.message()));
}

}  // namespace grpcproxy
