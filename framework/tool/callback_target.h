#ifndef FRAMEWORK_TOOL_CALLBACK_TARGET_H_
#define FRAMEWORK_TOOL_CALLBACK_TARGET_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/packet.h"

namespace orvanta {
namespace tool {

// What a callback target address designates.
enum class CallbackTargetType {
  kVectorPacket,      // a std::vector<Packet>
  kPostStreamPacket,  // a Packet
};

// Makes a container of library code addressable from the options of the
// callback packet factory and calculator, which name their target by
// address. Only registered addresses are accepted there, so a graph
// configuration from outside the library cannot make them write anywhere
// else. Register before building the configuration and keep the
// registration until every graph using it is done. Thread-safe.
class CallbackTargetRegistration {
 public:
  explicit CallbackTargetRegistration(std::vector<Packet>* target);
  explicit CallbackTargetRegistration(Packet* target);
  CallbackTargetRegistration(const CallbackTargetRegistration&) = delete;
  CallbackTargetRegistration& operator=(const CallbackTargetRegistration&) =
      delete;
  ~CallbackTargetRegistration();

  // The address in the "%p" text form the options carry.
  std::string PointerText() const;

 private:
  const void* address_;
  CallbackTargetType type_;
};

// The address in a "%p" text; InvalidArgument "Stored pointer value in
// options is invalid." unless it reads as exactly one pointer.
absl::StatusOr<void*> ParsePointerText(absl::string_view text);

// A callback storing packets into the registered target at `address`:
// appending every packet to a vector, or keeping the packet stamped
// Timestamp::PostStream() (others are ignored). Fails unless the address is
// registered as a target of `type`. Callbacks writing to one target are
// serialised among themselves; the library code that owns the target reads
// it only once the graphs using it are done.
absl::StatusOr<std::function<void(const Packet&)>> CallbackToTarget(
    void* address, CallbackTargetType type);

// The callback that the `pointer` and `type` of the callback packet factory's
// or calculator's options name. The pointer text is checked first; a type
// other than VECTOR_PACKET or POST_STREAM_PACKET is InvalidArgument "Invalid
// type to dump into.".
template <typename Options>
absl::StatusOr<std::function<void(const Packet&)>> CallbackFromOptions(
    const Options& options) {
  absl::StatusOr<void*> address = ParsePointerText(options.pointer());
  if (!address.ok()) return address.status();
  switch (options.type()) {
    case Options::POST_STREAM_PACKET:
      return CallbackToTarget(*address, CallbackTargetType::kPostStreamPacket);
    case Options::VECTOR_PACKET:
      return CallbackToTarget(*address, CallbackTargetType::kVectorPacket);
    default:
      return absl::InvalidArgumentError("Invalid type to dump into.");
  }
}

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_CALLBACK_TARGET_H_
