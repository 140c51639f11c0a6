/*
 * Implements the shard's name lookup, where an unconnected shard reports an empty name, and its
 * packet append.
 */
#include "framework/input_stream_shard.h"

#include <utility>

#include "compat/log/check.h"

namespace orvanta {

const std::string& InputStreamShard::Name() const {
  static const std::string* const kNoName = new std::string();
  return name_ != nullptr ? *name_ : *kNoName;
}

void InputStreamShard::AddPacket(Packet&& value, bool is_done) {
  // A non-empty packet after a done one fails the CHECK and aborts.
  CHECK(!is_done_ || value.IsEmpty());
  packet_queue_.push_back(std::move(value));
  is_done_ = is_done;
}

}  // namespace orvanta
