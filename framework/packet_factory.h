#ifndef FRAMEWORK_PACKET_FACTORY_H_
#define FRAMEWORK_PACKET_FACTORY_H_

#include <memory>

#include "absl/status/status.h"
#include "framework/deps/registration.h"
#include "framework/packet.h"
#include "framework/packet_factory.pb.h"
#include "framework/packet_type.h"

namespace kavemi {
namespace internal {

// What the packet factory registry holds per factory name. A factory class
// provides the two operations as static functions:
//   static absl::Status FillExpectations(
//       const kavemi::PacketFactoryOptions& options,
//       orvanta::PacketType* output_side_packet);
//   static absl::Status CreatePacket(const kavemi::PacketFactoryOptions&
//   options,
//                                    orvanta::Packet* output_side_packet);
// Graphs reach factories only through the wrapper generator.
class StaticAccessToFactory {
 public:
  virtual ~StaticAccessToFactory() = default;
  virtual absl::Status FillExpectations(
      const PacketFactoryOptions& extendable_options,
      orvanta::PacketType* output_side_packet) = 0;
  virtual absl::Status CreatePacket(
      const PacketFactoryOptions& extendable_options,
      orvanta::Packet* output_side_packet) = 0;
};

template <class T>
class StaticAccessToFactoryTyped : public StaticAccessToFactory {
 public:
  absl::Status FillExpectations(const PacketFactoryOptions& extendable_options,
                                orvanta::PacketType* output_side_packet) final {
    return T::FillExpectations(extendable_options, output_side_packet);
  }
  absl::Status CreatePacket(const PacketFactoryOptions& extendable_options,
                            orvanta::Packet* output_side_packet) final {
    return T::CreatePacket(extendable_options, output_side_packet);
  }
};

}  // namespace internal

using PacketFactoryRegistry = orvanta::GlobalFactoryRegistry<
    std::unique_ptr<internal::StaticAccessToFactory>>;

}  // namespace kavemi

// Registers a packet factory class under its name as written, at load.
#define REGISTER_PACKET_FACTORY(name)                                      \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(                                     \
      ::kavemi::PacketFactoryRegistry, factory_registration, name, [] {    \
        return std::unique_ptr<::kavemi::internal::StaticAccessToFactory>( \
            new ::kavemi::internal::StaticAccessToFactoryTyped<name>);     \
      })

#endif  // FRAMEWORK_PACKET_FACTORY_H_
