/*
 * Serves one gRPC call over a WebSocket after ServeWebSocketCall hijacks the HTTP connection: a
 * Session takes the socket, accepts the upgrade with the grpc-websockets subprotocol and runs the
 * connection's io_context until no work remains. The first binary message is a header block that
 * starts a GenericCall. Later 0x00 messages are split into gRPC frames and queued as requests, and
 * a lone 0x01 ends the requests. Call events posted from gRPC threads become header, data and
 * trailer frames, each queued in out_ and written one at a time, followed by a close. A shared
 * Mailbox lets the call's callback stop posting once Run has returned.
 */
#include "grpcweb/websocket.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "grpcweb/call.h"
#include "grpcweb/frames.h"

namespace grpcweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Everything runs on the connection's io_context thread: WebSocket reads and
// writes, and the call's events, which gRPC's threads post there. So there is
// one writer, pings included.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Moves the socket out of the exchange and copies the upgrade request, so the session keeps its
  // own copies of both.
  Session(HttpExchange& ex, const WebSocketSettings& s)
      : io_(ex.io()), ws_(std::move(ex.socket())), settings_(s), ping_(io_),
        upgrade_(ex.request()) {}

  void Run() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, "grpc-websockets");
    }));
    // 0 removes the message size limit; each message is written whole, as binary.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.binary(true);
    beast::error_code ec;
    ws_.accept(upgrade_, ec);
    // A failed handshake returns without running the io_context.
    if (ec) return;
    ReadWs();
    ArmPing();
    // Returns when no read, write, timer wait or work guard remains, that is after the socket has
    // ended and kDone has been handled.
    io_.run();
  }

 private:
  struct Out {
    enum Kind { kMessage, kPing, kClose } kind;
    std::string data;
    bool then_read = false;  // ask the call for its next message once written
  };

  void ReadWs() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWsRead(ec);
    });
  }

  void OnWsRead(beast::error_code ec) {
    // On a read error, such as a client close or reset, pinging stops and an unfinished call is
    // cancelled; its kDone still arrives because the work guard keeps the io_context running.
    if (ec) {
      ws_gone_ = true;
      ping_.cancel();
      if (call_ && !call_done_) call_->Cancel();
      return;
    }
    // Copied and emptied so the next async_read starts with a clean buffer.
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (!ws_.got_binary()) return Fail("text WebSocket messages are not supported");
    if (!call_ && !call_done_) {
      // When StartCall fails it has already reported the error, and no further read is started.
      if (!StartCall(msg)) return;
    } else if (msg.size() == 1 && msg[0] == 1) {
      half_closed_ = true;
    } else if (!msg.empty() && msg[0] == 0) {
      if (!half_closed_) {
        // Drops the 0x00 prefix; the reader keeps a partial frame until more bytes arrive, and
        // Next yields complete messages until it returns empty.
        reader_.Append(std::string_view(msg).substr(1));
        for (;;) {
          auto next = reader_.Next();
          if (!next.ok()) return Fail(std::string(next.status().message()));
          if (!next->has_value()) break;
          requests_.push_back(std::move(**next));
        }
      }
    } else {
      return Fail("malformed grpc-websockets message");
    }
    PumpRequests();
    // Read on only when the call has taken the requests: TCP then holds back
    // a client that sends faster than the server reads.
    if (requests_.empty()) {
      ReadWs();
    } else {
      read_paused_ = true;
    }
  }

  // grpc-timeout becomes an absolute deadline from now; without it the deadline is
  // time_point::max. Every other header goes through AddCallHeader, which may reject it.
  bool StartCall(const std::string& block) {
    MetadataList md;
    auto deadline = std::chrono::system_clock::time_point::max();
    for (auto& [k, v] : wire::ParseHeaderBlock(block)) {
      if (k == "grpc-timeout") {
        auto t = wire::ParseTimeout(v);
        // The comma operator runs Fail, which returns void, and then yields false.
        if (!t) return Fail("malformed grpc-timeout"), false;
        deadline = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(*t);
        continue;
      }
      if (!wire::AddCallHeader(md, k, v)) return Fail("malformed binary metadata"), false;
    }
    // Headers the front end set on the upgrade request win.
    for (const auto& name : settings_.upgrade_headers) {
      auto range = upgrade_.equal_range(name);
      if (range.first == range.second) continue;
      // Every value the client sent for the name is removed before the upgrade request's values
      // are added.
      std::erase_if(md, [&](const auto& kv) { return kv.first == name; });
      for (auto it = range.first; it != range.second; ++it)
        wire::AddCallHeader(md, name, std::string_view(it->value().data(), it->value().size()));
    }
    // The method path is the target without its query: "/pkg.Svc/Method?x=1" gives
    // "/pkg.Svc/Method".
    std::string target(upgrade_.target());
    guard_.emplace(io_.get_executor());
    // The call's sink lives on after its last event, on a gRPC thread; it must
    // not own the session (whose stream belongs to this connection's
    // io_context), and must not post once the connection has ended. The work
    // guard keeps the io_context running until kDone has been handled.
    call_ = GenericCall::Start(
        *settings_.stub, target.substr(0, target.find('?')), md, deadline,
        [mailbox = mailbox_, session = this](CallEvent ev) {
          std::lock_guard lock(mailbox->mu);
          if (!mailbox->open) return;
          asio::post(session->io_, [session, ev = std::move(ev)]() mutable {
            session->OnCallEvent(std::move(ev));
          });
        });
    // reading_ stays true while a call Read is pending or its message still waits for the socket;
    // FinishOps waits for it to clear.
    call_->Read();
    reading_ = true;
    return true;
  }

  void PumpRequests() {
    // Keeps at most one call write outstanding, either the next queued request or, once the client
    // half-closed and the queue is empty, WritesDone; both hold writing_call_ until kWriteDone.
    if (!call_ || call_done_ || ops_finished_ || writing_call_) return;
    if (!requests_.empty()) {
      call_->Write(std::move(requests_.front()), false);
      requests_.pop_front();
      writing_call_ = true;
    } else if (half_closed_ && !writes_done_) {
      // Bytes left in the reader after the end-of-requests marker mean a frame was cut short.
      if (reader_.Partial()) return Fail("truncated gRPC-Web frame");
      call_->WritesDone();
      writes_done_ = true;
      writing_call_ = true;
    }
  }

  void OnCallEvent(CallEvent ev) {
    switch (ev.kind) {
      case CallEvent::kHeaders:
        have_headers_ = true;
        initial_ = std::move(ev.metadata);
        // Not ok: the status is already there (trailers-only, unless a
        // message still follows; then the header frame goes out before it).
        if (ev.ok) SendHeaders();
        // A message that arrived before the headers is replayed once they are known.
        if (early_) {
          auto e = std::move(*early_);
          early_.reset();
          OnCallEvent(std::move(e));
        }
        break;
      case CallEvent::kRead:
        // A message that arrives before the headers is held back, so the header frame still goes
        // out first.
        if (ev.ok && !have_headers_) {
          early_ = std::move(ev);  // wait for the headers
          return;
        }
        if (ev.ok && !ws_gone_) {
          if (!headers_sent_) SendHeaders();
          // then_read delays the next call Read until this message is on the socket, so a slow
          // WebSocket peer slows the call.
          Send({Out::kMessage, wire::Frame(wire::kDataFlag, ev.data), true});
        } else {
          // A message that cannot be delivered because the socket is gone cancels the call; a
          // failed read means the responses have ended.
          if (ev.ok) call_->Cancel();
          reading_ = false;
        }
        break;
      case CallEvent::kWriteDone:
        writing_call_ = false;
        // A failed write means the call has ended, so queued requests are dropped.
        if (!ev.ok) requests_.clear();  // the call has ended
        PumpRequests();
        // Resumes the paused WebSocket read once the call has taken every queued request.
        if (read_paused_ && requests_.empty() && !ws_gone_) {
          read_paused_ = false;
          ReadWs();
        }
        break;
      case CallEvent::kDone: {
        call_done_ = true;
        // An error recorded by Fail overrides the status the call reports.
        grpc::Status status = local_error_ ? *local_error_ : ev.status;
        MetadataList trailers = wire::StatusMetadata(status, ev.metadata);
        if (!headers_sent_) {
          // Trailers-only: one 0x80 frame that the client reads as headers.
          trailers.insert(trailers.begin(), initial_.begin(), initial_.end());
          trailers.insert(trailers.begin(), {"content-type", "application/grpc-web+proto"});
        }
        Send({Out::kMessage, wire::Frame(wire::kTrailerFlag, wire::HeaderBlock(trailers))});
        Send({Out::kClose, {}});
        // Releasing the guard lets io_.run return once the trailer and close have been written.
        guard_.reset();
        return;
      }
    }
    // FinishOps runs once neither a call read nor a call write is outstanding.
    MaybeFinishOps();
  }

  void SendHeaders() {
    MetadataList md = {{"content-type", "application/grpc-web+proto"}};
    md.insert(md.end(), initial_.begin(), initial_.end());
    // Headers also travel in a 0x80 frame, the same flag as trailers; the client tells them apart
    // by order.
    Send({Out::kMessage, wire::Frame(wire::kTrailerFlag, wire::HeaderBlock(md))});
    headers_sent_ = true;
  }

  void MaybeFinishOps() {
    if (call_ && !ops_finished_ && !reading_ && !writing_call_) {
      ops_finished_ = true;
      call_->FinishOps();
    }
  }

  // A request the client should not have sent: the call ends with this error.
  void Fail(std::string message) {
    if (!local_error_) local_error_ = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
    // With a running call the error reaches the client through kDone after Cancel; without a call
    // the trailers and the close are sent here directly.
    if (call_ && !call_done_) {
      call_->Cancel();
      requests_.clear();
      return;
    }
    if (!call_ && !call_done_) {
      call_done_ = true;
      MetadataList trailers = wire::StatusMetadata(*local_error_, {});
      trailers.insert(trailers.begin(), {"content-type", "application/grpc-web+proto"});
      Send({Out::kMessage, wire::Frame(wire::kTrailerFlag, wire::HeaderBlock(trailers))});
      Send({Out::kClose, {}});
    }
  }

  void Send(Out out) {
    // Nothing is sent after the socket failed or a close was queued; a dropped message that wanted
    // a follow-up read clears reading_ so FinishOps is not held up.
    if (ws_gone_ || close_queued_) {
      if (out.then_read) reading_ = false;
      return;
    }
    if (out.kind == Out::kClose) {
      close_queued_ = true;
      ping_.cancel();
    }
    out_.push_back(std::move(out));
    DoWrite();
  }

  void DoWrite() {
    // Only one async write runs on the stream at a time; the rest wait in out_.
    if (writing_ws_ || out_.empty()) return;
    writing_ws_ = true;
    // Recorded at the start of each write so the ping timer skips pings while traffic flows.
    last_write_ = std::chrono::steady_clock::now();
    auto self = shared_from_this();
    auto done = [self](beast::error_code ec, size_t = 0) { self->OnWsWritten(ec); };
    Out& o = out_.front();
    switch (o.kind) {
      case Out::kMessage: ws_.async_write(asio::buffer(o.data), done); break;
      case Out::kPing: ws_.async_ping({}, done); break;
      case Out::kClose:
        ws_.async_close(websocket::close_reason(websocket::close_code::normal), done);
        break;
    }
  }

  void OnWsWritten(beast::error_code ec) {
    writing_ws_ = false;
    Out o = std::move(out_.front());
    out_.pop_front();
    if (ec) {
      ws_gone_ = true;
      ping_.cancel();
      // If any dropped message wanted a follow-up read, reading_ is released once for all of them.
      for (auto& q : out_)
        if (q.then_read) o.then_read = true;
      out_.clear();
      if (call_ && !call_done_) call_->Cancel();
      if (o.then_read) {
        reading_ = false;
        MaybeFinishOps();
      }
      return;
    }
    if (o.then_read) {
      // After the call ended or FinishOps ran, no further Read is issued.
      if (call_done_ || ops_finished_) {
        reading_ = false;
      } else {
        call_->Read();
      }
    }
    DoWrite();
  }

  void ArmPing() {
    // A zero or negative interval disables pings.
    if (settings_.ping_interval.count() <= 0) return;
    ping_.expires_after(settings_.ping_interval);
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ws_gone_ || self->close_queued_) return;
      // Pings only when nothing was written for a whole interval and no write is in flight; the
      // timer re-arms every interval until it is cancelled.
      if (std::chrono::steady_clock::now() - self->last_write_ >= self->settings_.ping_interval &&
          !self->writing_ws_)
        self->Send({Out::kPing, {}});
      self->ArmPing();
    });
  }

  // Shared with the call's callback, which can outlive the session; open is read and cleared only
  // under mu.
  struct Mailbox {
    std::mutex mu;
    bool open = true;
  };

 public:
  // Called on the connection's thread once Run has returned: no event is
  // posted after this.
  void CloseMailbox() {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->open = false;
  }

 private:
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  asio::io_context& io_;
  websocket::stream<tcp::socket> ws_;
  WebSocketSettings settings_;
  asio::steady_timer ping_;
  HttpRequest upgrade_;
  beast::flat_buffer rbuf_;
  // Held while a call exists, so io_.run does not return while the call can still post events.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;

  GenericCall* call_ = nullptr;  // valid until kDone
  bool call_done_ = false;
  bool reading_ = false;
  // A call Write or WritesDone is waiting for its kWriteDone.
  bool writing_call_ = false;
  bool ops_finished_ = false;
  bool half_closed_ = false;
  bool writes_done_ = false;
  // Set while the WebSocket read is held back because requests_ is not empty.
  bool read_paused_ = false;
  bool have_headers_ = false;
  bool headers_sent_ = false;
  MetadataList initial_;
  std::optional<CallEvent> early_;
  std::optional<grpc::Status> local_error_;
  wire::FrameReader reader_;
  std::deque<std::string> requests_;

  std::deque<Out> out_;
  bool writing_ws_ = false;
  bool ws_gone_ = false;
  bool close_queued_ = false;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
};

}  // namespace

void ServeWebSocketCall(HttpExchange& ex, const WebSocketSettings& settings) {
  // Hijack comes first, so the HTTP server neither reads nor writes the socket again; Run blocks
  // until the io_context stops, and closing the mailbox afterwards keeps later call events from
  // being posted.
  ex.Hijack();
  auto session = std::make_shared<Session>(ex, settings);
  session->Run();
  session->CloseMailbox();
}

}  // namespace grpcweb
