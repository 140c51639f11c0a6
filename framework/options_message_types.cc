// The options messages that packets may carry by name although nothing in
// the graph runtime puts one in a packet itself: the effect framework's
// asset-options generator makes them from their type names.
#include "framework/asset_calculator.pb.h"
#include "framework/calculator_options.pb.h"
#include "framework/packet.h"

namespace orvanta::packet_internal {
namespace {

[[maybe_unused]] const RegistrationToken* const kRegistrations[] = {
    &InternalMessageRegistrator<kavemi::CalculatorOptions>::registration,
    &InternalMessageRegistrator<kavemi::AssetCalculatorOptions>::registration,
};

}  // namespace
}  // namespace orvanta::packet_internal
