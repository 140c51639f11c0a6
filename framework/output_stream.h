#ifndef FRAMEWORK_OUTPUT_STREAM_H_
#define FRAMEWORK_OUTPUT_STREAM_H_

#include <string>
#include <utility>

#include "framework/packet.h"
#include "framework/timestamp.h"

namespace orvanta {

// What a calculator writes to one output stream during one invocation.
// Errors (a closed stream, a bad timestamp or type, a header or offset set
// too late) are reported to the node, not returned: Process goes on and the
// run fails afterwards.
class OutputStream {
 public:
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  virtual const std::string& Name() const = 0;
  virtual void AddPacket(const Packet& packet) = 0;
  virtual void AddPacket(Packet&& packet) = 0;
  virtual void SetNextTimestampBound(Timestamp timestamp) = 0;
  virtual Timestamp NextTimestampBound() const = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Only from Open().
  virtual void SetOffset(TimestampDiff offset) = 0;
  virtual bool OffsetEnabled() const = 0;
  virtual TimestampDiff Offset() const = 0;
  // Only from Open(), before the stream is closed.
  virtual void SetHeader(const Packet& header) = 0;
  virtual const Packet& Header() const = 0;
  virtual ~OutputStream() = default;

  // Takes ownership of `value` and adds it at `timestamp`.
  template <typename T>
  void Add(T* value, Timestamp timestamp) {
    AddPacket(Adopt(value).At(timestamp));
  }
};

}  // namespace orvanta

#endif  // FRAMEWORK_OUTPUT_STREAM_H_
