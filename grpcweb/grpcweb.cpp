#include "grpcweb/grpcweb.h"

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

// Events of one HTTP call, handed from gRPC's threads to the connection's.
class EventQueue {
 public:
  void Push(CallEvent ev) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(ev));
    cv_.notify_one();
  }
  // Waits for the next event; every `tick` without one, calls idle().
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CallEvent> q_;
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

  EventQueue events;
  GenericCall* call = GenericCall::Start(
      stub, std::string(wire::SV(req.target()).substr(0, wire::SV(req.target()).find('?'))), md, deadline,
      [&events](CallEvent ev) { events.Push(std::move(ev)); });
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

  bool reading = false;
  grpc::Status status;
  MetadataList trailing;
  auto handle_read = [&](CallEvent& ev) {
    reading = false;
    if (!ev.ok) return;  // the status follows with kDone
    if (!started) start_body();
    if (!broken && !ex.WriteChunk(encode(wire::Frame(wire::kDataFlag, ev.data))).ok()) {
      broken = true;
      call->Cancel();
    }
    if (!broken) {
      call->Read();
      reading = true;
    }
  };

  // The read is posted before the requests go out: the in-process transport
  // drops a reply that arrives together with the status while no read is
  // pending, and a unary handler answers in exactly that way.
  call->Read();
  reading = true;
  // Requests, one write at a time; the last one half-closes.
  size_t next = 0;
  bool writing = true;
  auto write_next = [&] {
    const size_t count = messages.size();
    if (count == 0) {
      call->WritesDone();
    } else {
      call->Write(std::move(messages[next]), next + 1 == count);
    }
    ++next;
  };
  write_next();
  bool finished_ops = false;
  for (;;) {
    CallEvent ev = events.Pop(watch_peer);
    if (ev.kind == CallEvent::kDone) {
      status = ev.status;
      trailing = std::move(ev.metadata);
      break;
    }
    if (ev.kind == CallEvent::kWriteDone) {
      writing = false;
      // A failed write means the call has ended; its status follows.
      if (ev.ok && next < messages.size()) {
        writing = true;
        write_next();
      }
    } else if (ev.kind == CallEvent::kHeaders) {
      record_headers(ev);
      for (auto& r : early_reads) handle_read(r);
      early_reads.clear();
    } else if (ev.kind == CallEvent::kRead) {
      // A message can overtake the initial metadata; it waits for them.
      if (!have_headers && ev.ok) {
        early_reads.push_back(std::move(ev));
      } else {
        handle_read(ev);
      }
    }
    if (!reading && !writing && !finished_ops) {
      finished_ops = true;
      messages.clear();
      call->FinishOps();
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
