#ifndef FRAMEWORK_INPUT_STREAM_SHARD_H_
#define FRAMEWORK_INPUT_STREAM_SHARD_H_

#include <deque>
#include <string>

#include "framework/input_stream.h"
#include "framework/packet.h"

namespace orvanta {

// The per-context copy of one input stream: the packets the handler chose
// for this context (one per batched timestamp, front first), the header and
// the done flag. Used by one invocation at a time.
class InputStreamShard : public InputStream {
 public:
  InputStreamShard() = default;

  const Packet& Value() const override {
    return packet_queue_.empty() ? empty_packet_ : packet_queue_.front();
  }
  Packet& Value() override {
    return packet_queue_.empty() ? empty_packet_ : packet_queue_.front();
  }
  bool IsDone() const override { return is_done_; }

  // The stream's name; empty until the handler connects the shard.
  const std::string& Name() const;

  // Appends the packet chosen for the next timestamp. Only empty packets may
  // follow a packet that marked the stream done.
  void AddPacket(Packet&& value, bool is_done);

 private:
  // The input stream handler connects shards, refreshes headers and pops
  // consumed packets.
  friend class InputStreamHandler;

  std::deque<Packet> packet_queue_;
  // Never given a payload: returned by Value() when nothing is queued.
  Packet empty_packet_;
  const std::string* name_ = nullptr;  // the manager's; borrowed
  bool is_done_ = false;
};

}  // namespace orvanta

#endif  // FRAMEWORK_INPUT_STREAM_SHARD_H_
