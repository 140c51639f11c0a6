#ifndef FRAMEWORK_PACKET_GENERATOR_H_
#define FRAMEWORK_PACKET_GENERATOR_H_

#include <memory>

#include "absl/status/status.h"
#include "framework/deps/registration.h"
#include "framework/packet_generator.pb.h"
#include "framework/packet_set.h"
#include "framework/packet_type.h"

namespace orvanta {
namespace internal {

// What the packet generator registry holds per generator name. A generator
// class provides the two operations as static functions:
//   static absl::Status FillExpectations(
//       const kavemi::PacketGeneratorOptions& options,
//       PacketTypeSet* input_side_packets, PacketTypeSet* output_side_packets);
//   static absl::Status Generate(const kavemi::PacketGeneratorOptions& options,
//                                const PacketSet& input_side_packets,
//                                PacketSet* output_side_packets);
class StaticAccessToGenerator {
 public:
  virtual ~StaticAccessToGenerator() = default;
  virtual absl::Status FillExpectations(
      const kavemi::PacketGeneratorOptions& extendable_options,
      PacketTypeSet* input_side_packets,
      PacketTypeSet* output_side_packets) = 0;
  virtual absl::Status Generate(
      const kavemi::PacketGeneratorOptions& extendable_options,
      const PacketSet& input_side_packets, PacketSet* output_side_packets) = 0;
};

template <class T>
class StaticAccessToGeneratorTyped : public StaticAccessToGenerator {
 public:
  absl::Status FillExpectations(
      const kavemi::PacketGeneratorOptions& extendable_options,
      PacketTypeSet* input_side_packets,
      PacketTypeSet* output_side_packets) final {
    return T::FillExpectations(extendable_options, input_side_packets,
                               output_side_packets);
  }
  absl::Status Generate(
      const kavemi::PacketGeneratorOptions& extendable_options,
      const PacketSet& input_side_packets,
      PacketSet* output_side_packets) final {
    return T::Generate(extendable_options, input_side_packets,
                       output_side_packets);
  }
};

}  // namespace internal

using PacketGeneratorRegistry =
    GlobalFactoryRegistry<std::unique_ptr<internal::StaticAccessToGenerator>>;

}  // namespace orvanta

// Registers a generator class under its name as written, at load.
#define REGISTER_PACKET_GENERATOR(name)                                       \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(                                        \
      ::orvanta::PacketGeneratorRegistry, generator_registration, name, [] {  \
        return std::unique_ptr<::orvanta::internal::StaticAccessToGenerator>( \
            new ::orvanta::internal::StaticAccessToGeneratorTyped<name>);     \
      })

#endif  // FRAMEWORK_PACKET_GENERATOR_H_
