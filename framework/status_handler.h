#ifndef FRAMEWORK_STATUS_HANDLER_H_
#define FRAMEWORK_STATUS_HANDLER_H_

#include <memory>

#include "absl/status/status.h"
#include "framework/deps/registration.h"
#include "framework/kavemi_options.pb.h"
#include "framework/packet_type.h"

namespace orvanta {
namespace internal {

// What the status handler registry holds per handler name. A handler class
// declares the side packets it reads with
//   static absl::Status FillExpectations(
//       const kavemi::KavemiOptions& options, PacketTypeSet*
//       input_side_packets);
class StaticAccessToStatusHandler {
 public:
  virtual ~StaticAccessToStatusHandler() = default;
  virtual absl::Status FillExpectations(
      const kavemi::KavemiOptions& extendable_options,
      PacketTypeSet* input_side_packets) = 0;
};

template <class T>
class StaticAccessToStatusHandlerTyped : public StaticAccessToStatusHandler {
 public:
  absl::Status FillExpectations(const kavemi::KavemiOptions& extendable_options,
                                PacketTypeSet* input_side_packets) final {
    return T::FillExpectations(extendable_options, input_side_packets);
  }
};

}  // namespace internal

using StatusHandlerRegistry = GlobalFactoryRegistry<
    std::unique_ptr<internal::StaticAccessToStatusHandler>>;

}  // namespace orvanta

// Registers a status handler class under its name as written, at load.
#define REGISTER_STATUS_HANDLER(name)                                         \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(                                        \
      ::orvanta::StatusHandlerRegistry, status_handler_registration, name,    \
      [] {                                                                    \
        return std::unique_ptr<                                               \
            ::orvanta::internal::StaticAccessToStatusHandler>(                \
            new ::orvanta::internal::StaticAccessToStatusHandlerTyped<name>); \
      })

#endif  // FRAMEWORK_STATUS_HANDLER_H_
