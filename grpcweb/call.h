// One generic (raw bytes) call on a gRPC channel, reported as events.
//
// The owner starts ops (one read and one write at a time) and receives every
// completion through the sink, on gRPC's threads. The last event is kDone;
// nothing follows it. The owner ends its part with FinishOps once it will
// start no more ops; only then can kDone arrive. After kDone the object is
// freed by itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

namespace grpcweb {

using MetadataList = std::vector<std::pair<std::string, std::string>>;

struct CallEvent {
  enum Kind { kHeaders, kRead, kWriteDone, kDone } kind;
  bool ok = false;
  std::string data;      // kRead: the message
  MetadataList metadata; // kHeaders: initial metadata; kDone: trailing metadata
  grpc::Status status;   // kDone
};

class GenericCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  using Sink = std::function<void(CallEvent)>;

  // metadata: lower-case keys, "-bin" values raw.
  static GenericCall* Start(grpc::GenericStub& stub, const std::string& method,
                            const MetadataList& metadata,
                            std::chrono::system_clock::time_point deadline, Sink sink);

  void Write(std::string data, bool last);
  void WritesDone();
  void Read();
  void Cancel() { ctx_.TryCancel(); }
  void FinishOps() { RemoveHold(); }

 private:
  explicit GenericCall(Sink sink) : sink_(std::move(sink)) {}
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;

  Sink sink_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer rbuf_;
  grpc::ByteBuffer wbuf_;
};

}  // namespace grpcweb
