#ifndef FRAMEWORK_OUTPUT_STREAM_SHARD_H_
#define FRAMEWORK_OUTPUT_STREAM_SHARD_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/output_stream.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"

namespace orvanta {

// The description of one output stream, owned by its manager and read by
// every shard of it.
struct OutputStreamSpec {
  // Reports an error of this stream to the node; set for each run.
  void TriggerErrorCallback(const absl::Status& status) const;

  std::string name;
  const PacketType* packet_type = nullptr;  // borrowed
  std::function<void(absl::Status)> error_callback;
  // Set once the node has opened; the header and offset are then fixed.
  bool locked_intro_data = false;
  bool offset_enabled = false;
  TimestampDiff offset;
  Packet header;
};

// The per-context buffer of one output stream: the packets, bound and close
// request of one invocation, which the node's output stream handler then
// propagates. Used by one invocation at a time.
class OutputStreamShard : public OutputStream {
 public:
  OutputStreamShard() = default;

  // Once, when the handler connects the shard; `spec` is borrowed.
  void SetSpec(OutputStreamSpec* output_stream_spec);

  const std::string& Name() const override;
  void AddPacket(const Packet& packet) override;
  void AddPacket(Packet&& packet) override;
  void SetNextTimestampBound(Timestamp timestamp) override;
  Timestamp NextTimestampBound() const override {
    return next_timestamp_bound_;
  }
  void Close() override;
  bool IsClosed() const override { return closed_; }
  void SetOffset(TimestampDiff offset) override;
  bool OffsetEnabled() const override;
  TimestampDiff Offset() const override;
  void SetHeader(const Packet& header) override;
  const Packet& Header() const override;

  // Unset() when nothing was added in this invocation.
  Timestamp LastAddedPacketTimestamp() const;

 private:
  // The manager reads the queue and bounds and resets the shard.
  friend class OutputStreamManager;
  // The tracer logs the queued packets of an invocation.
  friend class GraphTracer;
  friend class GraphProfiler;
  // The trace scope draws flows to the calls that consume the packets.
  friend class PerfettoTraceScope;

  // Starts an invocation from the manager's published state.
  void Reset(Timestamp next_timestamp_bound, bool close);

  template <typename T>
  absl::Status AddPacketInternal(T&& packet);

  OutputStreamSpec* output_stream_spec_ = nullptr;
  // Cleared after every invocation, keeping its storage: adding a packet
  // allocates nothing once the node has run.
  std::vector<Packet> output_queue_;
  bool closed_ = false;
  Timestamp next_timestamp_bound_ = Timestamp::Unset();
  // The bound set by this invocation, Unset() when it set none; a bound
  // inherited from an earlier invocation must not be published again.
  Timestamp updated_next_timestamp_bound_ = Timestamp::Unset();
};

}  // namespace orvanta

#endif  // FRAMEWORK_OUTPUT_STREAM_SHARD_H_
