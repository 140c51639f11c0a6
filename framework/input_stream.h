#ifndef FRAMEWORK_INPUT_STREAM_H_
#define FRAMEWORK_INPUT_STREAM_H_

#include "framework/packet.h"

namespace orvanta {

// What a calculator reads of one input stream during one invocation.
class InputStream {
 public:
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The current packet; empty when the stream has none at this timestamp.
  virtual const Packet& Value() const = 0;
  virtual Packet& Value() = 0;
  // True once the stream will carry no more packets in this run.
  virtual bool IsDone() const = 0;
  virtual ~InputStream() = default;

  const Packet& Header() const { return header_; }
  bool IsEmpty() const { return Value().IsEmpty(); }
  // The current value as T; a wrong type is a programming error.
  template <typename T>
  const T& Get() const {
    return Value().Get<T>();
  }

 protected:
  Packet header_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_INPUT_STREAM_H_
