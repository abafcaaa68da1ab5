#include "grpcweb/grpcweb.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "grpcweb/call.h"
#include "grpcweb/frames.h"
#include "grpcweb/websocket.h"

namespace grpcweb {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kGrpcWeb = "application/grpc-web";
constexpr std::string_view kGrpcWebText = "application/grpc-web-text";

std::shared_ptr<grpc::Channel> InProcess(grpc::Server* server) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return server->InProcessChannel(args);
}

// The ops of one HTTP call and the events its connection thread must see.
//
// The ops chain on gRPC's threads where they can, so that the connection
// thread is woken only for what it writes: each request goes out from the
// previous write's completion, and the next reply read is posted as soon as
// one completes, while the connection thread has at most one reply not yet
// taken (back-pressure to the server). A read stays pending until the replies
// end: the in-process transport drops a message that arrives together with
// the status while no read is pending.
class CallFlow {
 public:
  explicit CallFlow(std::vector<std::string> requests) : requests_(std::move(requests)) {}

  void Start(GenericCall* call) {
    call_ = call;
    call_->Read();
    WriteNext();
  }

  // The call's sink: on gRPC's threads, or on the caller's inside an op.
  void OnEvent(CallEvent ev) {
    switch (ev.kind) {
      case CallEvent::kHeaders: {
        std::lock_guard lock(mu_);
        // Only replies that overtook them wait for them.
        bool wake = unread_ > 0;
        q_.push_back(std::move(ev));
        if (wake) cv_.notify_one();
        return;
      }
      case CallEvent::kWriteDone:
        // A failed write means the call has ended; its status follows.
        if (ev.ok && next_ < requests_.size()) {
          WriteNext();
        } else {
          EndChain();
        }
        return;
      case CallEvent::kRead: {
        if (!ev.ok) {  // the status follows with kDone
          EndChain();
          return;
        }
        enum { kPost, kPark, kEnd } then;
        {
          std::lock_guard lock(mu_);
          ++unread_;
          if (stop_) {
            then = kEnd;
          } else if (unread_ <= 1) {
            then = kPost;
          } else {
            parked_ = true;
            then = kPark;
          }
          // Queued under the lock: a read posted by Taken cannot overtake it.
          q_.push_back(std::move(ev));
          cv_.notify_one();
        }
        if (then == kPost) call_->Read();
        if (then == kEnd) EndChain();
        return;
      }
      case CallEvent::kDone: {
        std::lock_guard lock(mu_);
        q_.push_back(std::move(ev));
        cv_.notify_one();
        return;
      }
    }
  }

  // Waits for the next event; every 200 ms without one, calls idle().
  template <class Idle>
  CallEvent Pop(Idle idle) {
    std::unique_lock lock(mu_);
    while (q_.empty()) {
      if (!cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return !q_.empty(); })) {
        lock.unlock();
        idle();
        lock.lock();
      }
    }
    CallEvent ev = std::move(q_.front());
    q_.pop_front();
    return ev;
  }

  // The connection thread is done with a reply; `stop` when it wants no more.
  void Taken(bool stop) {
    enum { kNone, kPost, kEnd } then = kNone;
    {
      std::lock_guard lock(mu_);
      --unread_;
      if (stop) stop_ = true;
      if (parked_ && (stop_ || unread_ <= 1)) {
        parked_ = false;
        then = stop_ ? kEnd : kPost;
      }
    }
    if (then == kPost) call_->Read();
    if (then == kEnd) EndChain();
  }

 private:
  void WriteNext() {
    // Claimed before the write starts: its completion may run at once.
    const size_t i = next_++;
    if (requests_.empty()) {
      call_->WritesDone();
    } else {
      call_->Write(std::move(requests_[i]), i + 1 == requests_.size());
    }
  }
  // The read chain and the write chain each end once; then no op follows.
  void EndChain() {
    if (chains_.fetch_sub(1) == 1) call_->FinishOps();
  }

  GenericCall* call_ = nullptr;
  std::vector<std::string> requests_;
  size_t next_ = 0;  // write chain only
  std::atomic<int> chains_{2};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CallEvent> q_;
  int unread_ = 0;      // replies queued or being written
  bool parked_ = false; // the read chain waits for Taken
  bool stop_ = false;   // no more reads
};

}  // namespace

struct WrappedGrpcServer::Impl {
  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub;
  WrapOptions opt;
  bool allow_any_header = false;
  std::vector<std::string> allowed_headers;  // lower-case, without "*"

  Impl(std::shared_ptr<grpc::Channel> ch, WrapOptions o)
      : channel(std::move(ch)), stub(channel), opt(std::move(o)) {
    for (const auto& h : opt.allowed_request_headers) {
      if (h == "*") {
        allow_any_header = true;
      } else {
        allowed_headers.push_back(wire::Lower(h));
      }
    }
  }

  bool PathCovered(std::string_view target) const {
    if (opt.cors_for_every_path) return true;
    std::string_view path = target.substr(0, target.find('?'));
    for (const auto& e : opt.registered_endpoints)
      if (e == path) return true;
    return false;
  }

  bool OriginAllowed(const std::string& origin) const {
    return opt.origin_func && opt.origin_func(origin);
  }

  bool WebSocketOriginAllowed(const HttpRequest& req) const {
    std::string origin(req[http::field::origin]);
    if (opt.websocket_origin_func) return opt.websocket_origin_func(origin);
    // Default: same origin only.
    auto scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    return wire::Lower(origin.substr(scheme + 3)) == wire::Lower(wire::SV(req[http::field::host]));
  }

  void ServePreflight(HttpExchange& ex);
  void ServeGrpcWeb(HttpExchange& ex);
  void ServeWebSocket(HttpExchange& ex);
};

WrappedGrpcServer::WrappedGrpcServer(grpc::Server* server, WrapOptions options)
    : WrappedGrpcServer(InProcess(server), std::move(options)) {}

WrappedGrpcServer::WrappedGrpcServer(std::shared_ptr<grpc::Channel> channel, WrapOptions options)
    : impl_(std::make_unique<Impl>(std::move(channel), std::move(options))) {}

WrappedGrpcServer::~WrappedGrpcServer() = default;

bool WrappedGrpcServer::IsGrpcWebRequest(const HttpRequest& req) const {
  return req.method() == http::verb::post &&
         wire::StartsWithNoCase(wire::SV(req[http::field::content_type]), kGrpcWeb);
}

bool WrappedGrpcServer::IsAcceptableGrpcCorsRequest(const HttpRequest& req) const {
  return req.method() == http::verb::options &&
         req.find(http::field::access_control_request_method) != req.end() &&
         impl_->PathCovered(wire::SV(req.target()));
}

bool WrappedGrpcServer::IsGrpcWebSocketRequest(const HttpRequest& req) const {
  return beast::iequals(req[http::field::upgrade], "websocket") &&
         wire::HasToken(wire::SV(req[http::field::sec_websocket_protocol]), "grpc-websockets");
}

void WrappedGrpcServer::ServeHTTP(HttpExchange& ex) {
  const HttpRequest& req = ex.request();
  if (impl_->opt.websockets && IsGrpcWebSocketRequest(req)) {
    if (!impl_->WebSocketOriginAllowed(req) || !impl_->PathCovered(wire::SV(req.target()))) {
      HttpResponse res(http::status::forbidden, req.version());
      (void)ex.Respond(std::move(res));
      return;
    }
    impl_->ServeWebSocket(ex);
    return;
  }
  if (IsAcceptableGrpcCorsRequest(req)) {
    impl_->ServePreflight(ex);
    return;
  }
  if (IsGrpcWebRequest(req)) {
    impl_->ServeGrpcWeb(ex);
    return;
  }
  HttpResponse res(http::status::bad_request, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "not a gRPC-Web request\n";
  (void)ex.Respond(std::move(res));
}

void WrappedGrpcServer::Impl::ServePreflight(HttpExchange& ex) {
  const HttpRequest& req = ex.request();
  HttpResponse res(http::status::ok, req.version());
  res.insert(http::field::vary, "Origin");
  res.insert(http::field::vary, "Access-Control-Request-Method");
  res.insert(http::field::vary, "Access-Control-Request-Headers");
  auto origin_it = req.find(http::field::origin);
  std::string method =
      absl::AsciiStrToUpper(std::string(req[http::field::access_control_request_method]));
  bool ok = origin_it != req.end() && OriginAllowed(std::string(origin_it->value())) &&
            (method == "POST" || method == "GET" || method == "HEAD");
  std::vector<std::string> requested;
  for (std::string_view h :
       wire::Split(wire::SV(req[http::field::access_control_request_headers]), ",")) {
    h = wire::Trim(h);
    if (h.empty()) continue;
    std::string lower = wire::Lower(h);
    bool allowed = allow_any_header || lower == "origin";
    for (const auto& a : allowed_headers) allowed = allowed || a == lower;
    if (!allowed) ok = false;
    requested.emplace_back(h);
  }
  if (ok) {
    res.set(http::field::access_control_allow_origin, origin_it->value());
    res.set(http::field::access_control_allow_methods, method);
    if (!requested.empty())
      res.set(http::field::access_control_allow_headers, absl::StrJoin(requested, ", "));
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::access_control_max_age, "600");
  }
  (void)ex.Respond(std::move(res));
}

void WrappedGrpcServer::Impl::ServeGrpcWeb(HttpExchange& ex) {
  HttpRequest& req = ex.request();
  const std::string content_type(req[http::field::content_type]);
  const bool text_in = wire::StartsWithNoCase(content_type, kGrpcWebText);
  const bool text_out =
      text_in || wire::StartsWithNoCase(wire::SV(req[http::field::accept]), kGrpcWebText);

  auto fail_http = [&](http::status code, std::string_view msg) {
    HttpResponse res(code, req.version());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(msg) + "\n";
    (void)ex.Respond(std::move(res));
  };

  // CORS on the actual request.
  http::response_header<> head;
  head.result(http::status::ok);
  head.set(http::field::content_type,
           text_out ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
  if (auto o = req.find(http::field::origin); o != req.end()) {
    std::string origin(o->value());
    if (!OriginAllowed(origin)) {
      fail_http(http::status::forbidden, "origin not allowed");
      return;
    }
    head.set(http::field::vary, "Origin");
    head.set(http::field::access_control_allow_origin, origin);
    head.set(http::field::access_control_allow_credentials, "true");
  }

  // Call metadata from the headers.
  MetadataList md;
  auto deadline = std::chrono::system_clock::time_point::max();
  for (const auto& f : req) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (wire::Lower(name) == "grpc-timeout") {
      auto t = wire::ParseTimeout(value);
      if (!t) {
        fail_http(http::status::bad_request, "malformed grpc-timeout");
        return;
      }
      deadline = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(*t);
      continue;
    }
    if (!wire::AddCallHeader(md, name, value)) {
      fail_http(http::status::bad_request, "malformed binary metadata");
      return;
    }
  }

  // Request messages.
  std::vector<std::string> messages;
  {
    wire::FrameReader reader;
    if (text_in) {
      auto raw = wire::DecodeTextBody(req.body());
      if (!raw.ok()) {
        fail_http(http::status::bad_request, std::string(raw.status().message()));
        return;
      }
      reader.Append(*raw);
    } else {
      reader.Append(req.body());
    }
    req.body().clear();
    req.body().shrink_to_fit();
    for (;;) {
      auto next = reader.Next();
      absl::Status bad;
      if (!next.ok()) {
        bad = next.status();
      } else if (!next->has_value()) {
        if (reader.Partial()) bad = absl::InvalidArgumentError("truncated gRPC-Web request body");
        if (bad.ok()) break;
      }
      if (!bad.ok()) {
        // Trailers-only: the call is refused before it starts.
        head.set("grpc-status", std::to_string(grpc::StatusCode::INVALID_ARGUMENT));
        head.set("grpc-message", wire::PercentEncode(std::string(bad.message())));
        head.set(http::field::access_control_expose_headers, "grpc-status, grpc-message");
        HttpResponse res(std::move(head));
        (void)ex.Respond(std::move(res));
        return;
      }
      messages.push_back(std::move(**next));
    }
  }

  CallFlow flow(std::move(messages));
  GenericCall* call = GenericCall::Start(
      stub, std::string(wire::SV(req.target()).substr(0, wire::SV(req.target()).find('?'))), md, deadline,
      [&flow](CallEvent ev) { flow.OnEvent(std::move(ev)); });
  bool cancelled = false;
  auto watch_peer = [&] {
    if (!cancelled && ex.PeerClosed()) {
      cancelled = true;
      call->Cancel();
    }
  };

  bool have_headers = false;   // initial metadata event seen
  MetadataList initial;
  bool started = false;        // HTTP header written
  bool broken = false;         // writing to the client failed
  std::vector<CallEvent> early_reads;
  auto record_headers = [&](CallEvent& ev) {
    have_headers = true;
    initial = std::move(ev.metadata);
  };

  auto expose = [&](const MetadataList& extra) {
    std::vector<std::string> names = {"grpc-status", "grpc-message"};
    for (const auto& [k, v] : extra)
      if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
    return absl::StrJoin(names, ", ");
  };
  auto encode = [&](std::string frame) { return text_out ? wire::Base64(frame) : frame; };
  auto start_body = [&] {
    for (const auto& [k, v] : initial)
      head.insert(k, k.ends_with("-bin") ? wire::Base64Unpadded(v) : v);
    if (head.find(http::field::access_control_allow_origin) != head.end())
      head.set(http::field::access_control_expose_headers, expose(initial));
    started = true;
    if (!ex.StartChunked(std::move(head)).ok()) broken = true;
  };

  grpc::Status status;
  MetadataList trailing;
  // Only replies reach here; the end of the replies comes as kDone.
  auto handle_read = [&](CallEvent& ev) {
    if (!started) start_body();
    if (!broken && !ex.WriteChunk(encode(wire::Frame(wire::kDataFlag, ev.data))).ok()) {
      broken = true;
      call->Cancel();
    }
    flow.Taken(broken);
  };

  // Replies are read from the start, before the requests go out.
  flow.Start(call);
  for (;;) {
    CallEvent ev = flow.Pop(watch_peer);
    if (ev.kind == CallEvent::kDone) {
      status = ev.status;
      trailing = std::move(ev.metadata);
      break;
    }
    if (ev.kind == CallEvent::kHeaders) {
      record_headers(ev);
      for (auto& r : early_reads) handle_read(r);
      early_reads.clear();
    } else if (ev.kind == CallEvent::kRead) {
      // A message can overtake the initial metadata; it waits for them.
      if (!have_headers) {
        early_reads.push_back(std::move(ev));
      } else {
        handle_read(ev);
      }
    }
  }
  if (broken) return;
  MetadataList trailers = wire::StatusMetadata(status, trailing);
  if (!started) {
    // Trailers-only: status and metadata in the HTTP headers, empty body.
    for (const auto& [k, v] : initial)
      head.insert(k, k.ends_with("-bin") ? wire::Base64Unpadded(v) : v);
    for (const auto& [k, v] : trailers)
      head.insert(k, k.ends_with("-bin") ? wire::Base64Unpadded(v) : v);
    if (head.find(http::field::access_control_allow_origin) != head.end()) {
      MetadataList all = initial;
      all.insert(all.end(), trailers.begin(), trailers.end());
      head.set(http::field::access_control_expose_headers, expose(all));
    }
    HttpResponse res(std::move(head));
    (void)ex.Respond(std::move(res));
    return;
  }
  (void)ex.FinishChunked(encode(wire::Frame(wire::kTrailerFlag, wire::HeaderBlock(trailers))));
}

void WrappedGrpcServer::Impl::ServeWebSocket(HttpExchange& ex) {
  WebSocketSettings s;
  s.stub = &stub;
  s.ping_interval = opt.websocket_ping_interval;
  s.upgrade_headers = allowed_headers;
  ServeWebSocketCall(ex, s);
}

}  // namespace grpcweb
