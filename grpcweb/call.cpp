/*
 * Wraps one generic bidirectional gRPC client call as a reactor that reports each completion to a
 * Sink as a CallEvent. Start creates the call on the heap, adds the metadata and any deadline, and
 * starts it; the caller then drives it with Write, WritesDone and Read, and each result arrives as
 * a kHeaders, kRead, kWriteDone or kDone event. The call deletes itself in OnDone, so it must not
 * be touched after kDone.
 */
#include "grpcweb/call.h"

namespace grpcweb {

namespace {

MetadataList Copy(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  MetadataList out;
  out.reserve(md.size());
  for (const auto& [k, v] : md) out.emplace_back(std::string(k.data(), k.size()),
                                                 std::string(v.data(), v.size()));
  return out;
}

}  // namespace

GenericCall* GenericCall::Start(grpc::GenericStub& stub, const std::string& method,
                                const MetadataList& metadata,
                                std::chrono::system_clock::time_point deadline, Sink sink) {
  auto* call = new GenericCall(std::move(sink));
  for (const auto& [k, v] : metadata) call->ctx_.AddMetadata(k, v);
  // time_point::max() means no deadline, so none is set.
  if (deadline != std::chrono::system_clock::time_point::max()) call->ctx_.set_deadline(deadline);
  stub.PrepareBidiStreamingCall(&call->ctx_, method, grpc::StubOptions(), call);
  call->AddHold();  // released by FinishOps
  call->StartCall();
  return call;
}

void GenericCall::Write(std::string data, bool last) {
  grpc::Slice slice(std::move(data));
  // wbuf_ must live until OnWriteDone clears it, so only one write may be in flight at a time.
  wbuf_ = grpc::ByteBuffer(&slice, 1);
  if (last) {
    StartWriteLast(&wbuf_, grpc::WriteOptions());
  } else {
    StartWrite(&wbuf_);
  }
}

void GenericCall::WritesDone() { StartWritesDone(); }

void GenericCall::Read() { StartRead(&rbuf_); }

void GenericCall::OnReadInitialMetadataDone(bool ok) {
  CallEvent ev{CallEvent::kHeaders};
  ev.ok = ok;
  // ok is also false when the in-process transport already holds the status
  // (a handler that answered in one batch); a message may still follow, and
  // whatever initial metadata came is kept for it.
  ev.metadata = Copy(ctx_.GetServerInitialMetadata());
  sink_(std::move(ev));
}

void GenericCall::OnReadDone(bool ok) {
  CallEvent ev{CallEvent::kRead};
  ev.ok = ok;
  if (ok) {
    grpc::Slice single;
    // A single-slice message is copied once; otherwise Dump collects every slice, and they are
    // appended in order.
    if (rbuf_.TrySingleSlice(&single).ok()) {
      ev.data.assign(reinterpret_cast<const char*>(single.begin()), single.size());
    } else {
      std::vector<grpc::Slice> slices;
      (void)rbuf_.Dump(&slices);
      ev.data.reserve(rbuf_.Length());
      for (const auto& s : slices)
        ev.data.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    rbuf_.Clear();
  }
  sink_(std::move(ev));
}

void GenericCall::OnWriteDone(bool ok) {
  wbuf_.Clear();
  CallEvent ev{CallEvent::kWriteDone};
  ev.ok = ok;
  sink_(std::move(ev));
}

// The half-close also reports as kWriteDone, so the sink tells it from a write completion only by
// its own bookkeeping.
void GenericCall::OnWritesDoneDone(bool ok) {
  CallEvent ev{CallEvent::kWriteDone};
  ev.ok = ok;
  sink_(std::move(ev));
}

void GenericCall::OnDone(const grpc::Status& s) {
  CallEvent ev{CallEvent::kDone};
  ev.ok = true;
  ev.status = s;
  ev.metadata = Copy(ctx_.GetServerTrailingMetadata());
  // The sink is moved out before delete this, which destroys sink_; it runs last, after the call
  // is gone.
  Sink sink = std::move(sink_);
  delete this;
  sink(std::move(ev));
}

}  // namespace grpcweb
