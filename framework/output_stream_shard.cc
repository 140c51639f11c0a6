/*
 * Implements the per-invocation output buffer of one stream. During an invocation, packets are
 * queued and the timestamp bound moves. The name, type, header, offset and error callback live in
 * the shared OutputStreamSpec attached by SetSpec. The void OutputStream methods do not return
 * misuse; they report it through the spec's error callback, and both AddPacket overloads forward
 * AddPacketInternal's status there. Reset empties the queue between invocations and seeds the
 * bound and closed state, while Close marks the shard done.
 */
#include "framework/output_stream_shard.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "util/task/status_builder.h"

namespace orvanta {
namespace {

// Wraps a stream name in double quotes for error messages, so foo appears as "foo".
std::string Quoted(const std::string& name) {
  return absl::StrCat("\"", name, "\"");
}

}  // namespace

// Aborts through CHECK when error_callback is empty; every misuse reported in this file ends up
// here.
void OutputStreamSpec::TriggerErrorCallback(const absl::Status& status) const {
  CHECK(error_callback);
  error_callback(status);
}

void OutputStreamShard::SetSpec(OutputStreamSpec* output_stream_spec) {
  CHECK(output_stream_spec);
  output_stream_spec_ = output_stream_spec;
}

const std::string& OutputStreamShard::Name() const {
  return output_stream_spec_->name;
}

void OutputStreamShard::SetNextTimestampBound(Timestamp bound) {
  // These three values are not real bounds, and Done is reached through Close instead; after
  // reporting, the existing bound is left unchanged.
  if (bound == Timestamp::Unset() || bound == Timestamp::Unstarted() ||
      bound == Timestamp::Done()) {
    output_stream_spec_->TriggerErrorCallback(
        util::InvalidArgumentErrorBuilder(ABSL_LOC)
        << "In stream " << Quoted(Name())
        << ", timestamp bound set to illegal value: " << bound.DebugString());
    return;
  }
  next_timestamp_bound_ = bound;
  // Also recording it as the updated bound marks it as set by this invocation.
  updated_next_timestamp_bound_ = bound;
}

void OutputStreamShard::Close() {
  // Both bounds become Done, so the closing counts as a bound set in this invocation.
  closed_ = true;
  next_timestamp_bound_ = Timestamp::Done();
  updated_next_timestamp_bound_ = Timestamp::Done();
}

void OutputStreamShard::SetOffset(TimestampDiff offset) {
  // The lock is on the shared spec, so once it is set no shard of the stream can change the
  // offset.
  if (output_stream_spec_->locked_intro_data) {
    output_stream_spec_->TriggerErrorCallback(
        util::FailedPreconditionErrorBuilder(ABSL_LOC)
        << "SetOffset must be called from Calculator::Open(). Stream: "
        << Quoted(Name()) << ".");
    return;
  }
  output_stream_spec_->offset_enabled = true;
  output_stream_spec_->offset = offset;
}

bool OutputStreamShard::OffsetEnabled() const {
  return output_stream_spec_->offset_enabled;
}

TimestampDiff OutputStreamShard::Offset() const {
  return output_stream_spec_->offset;
}

void OutputStreamShard::SetHeader(const Packet& header) {
  // The closed check runs first, so a closed, locked stream reports the close error.
  if (closed_) {
    output_stream_spec_->TriggerErrorCallback(
        util::FailedPreconditionErrorBuilder(ABSL_LOC)
        << "SetHeader must be called before the stream is closed. Stream: "
        << Quoted(Name()) << ".");
    return;
  }
  if (output_stream_spec_->locked_intro_data) {
    output_stream_spec_->TriggerErrorCallback(
        util::FailedPreconditionErrorBuilder(ABSL_LOC)
        << "SetHeader must be called from Calculator::Open(). Stream: "
        << Quoted(Name()) << ".");
    return;
  }
  output_stream_spec_->header = header;
}

const Packet& OutputStreamShard::Header() const {
  return output_stream_spec_->header;
}

template <typename T>
absl::Status OutputStreamShard::AddPacketInternal(T&& packet) {
  if (closed_) {
    return util::FailedPreconditionErrorBuilder(ABSL_LOC)
           << "Packet sent to closed stream " << Quoted(Name()) << ".";
  }
  // An empty packet only advances the bound past its timestamp and queues nothing; an illegal
  // resulting bound goes to the callback while this still returns OK.
  if (packet.IsEmpty()) {
    SetNextTimestampBound(packet.Timestamp().NextAllowedInStream());
    return absl::OkStatus();
  }
  const Timestamp timestamp = packet.Timestamp();
  if (!timestamp.IsAllowedInStream()) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC)
           << "In stream " << Quoted(Name())
           << ", timestamp not specified or set to illegal value: "
           << timestamp.DebugString();
  }
  // With no packet_type on the spec, any payload type is accepted.
  if (output_stream_spec_->packet_type != nullptr) {
    absl::Status status = output_stream_spec_->packet_type->Validate(packet);
    if (!status.ok()) {
      // Prepend style puts the stream context before the validator's own message.
      return util::StatusBuilder(status, ABSL_LOC).UsePrependStyle()
             << "Packet type mismatch on calculator outputting to stream "
             << Quoted(Name()) << ": ";
    }
  }
  output_queue_.push_back(std::forward<T>(packet));
  // Later packets must be at or after this bound.
  next_timestamp_bound_ = timestamp.NextAllowedInStream();
  updated_next_timestamp_bound_ = next_timestamp_bound_;
  return absl::OkStatus();
}

void OutputStreamShard::AddPacket(const Packet& packet) {
  absl::Status status = AddPacketInternal(packet);
  // The status is not returned to the caller; it reaches the node only through the callback.
  if (!status.ok()) output_stream_spec_->TriggerErrorCallback(status);
}

void OutputStreamShard::AddPacket(Packet&& packet) {
  absl::Status status = AddPacketInternal(std::move(packet));
  if (!status.ok()) output_stream_spec_->TriggerErrorCallback(status);
}

Timestamp OutputStreamShard::LastAddedPacketTimestamp() const {
  // Only packets queued since the last Reset count.
  return output_queue_.empty() ? Timestamp::Unset()
                               : output_queue_.back().Timestamp();
}

void OutputStreamShard::Reset(Timestamp next_timestamp_bound, bool close) {
  output_queue_.clear();
  next_timestamp_bound_ = next_timestamp_bound;
  // An inherited bound is not marked as updated, so it is not published again; clear() keeps the
  // queue's storage.
  updated_next_timestamp_bound_ = Timestamp::Unset();
  closed_ = close;
}

}  // namespace orvanta
