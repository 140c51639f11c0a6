#ifndef CALCULATORS_TFLITE_OP_RESOLVER_SIDE_PACKET_H_
#define CALCULATORS_TFLITE_OP_RESOLVER_SIDE_PACKET_H_

// The side packet through which resolver calculators hand an op resolver to
// the inference calculators: tagged "OP_RESOLVER" it holds a
// tflite::OpResolver, untagged (index 0) a
// tflite::ops::builtin::BuiltinOpResolver.

#include <memory>

#include "compat/tflite/builtin_op_resolver.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"

namespace orvanta {

inline constexpr char kOpResolverTag[] = "OP_RESOLVER";

void DeclareOpResolverSidePacket(CalculatorContract* cc);

// The packet owns `resolver` and deletes it with its last copy.
void OutputOpResolverSidePacket(
    CalculatorContext* cc,
    std::unique_ptr<tflite::ops::builtin::BuiltinOpResolver> resolver);

}  // namespace orvanta

#endif  // CALCULATORS_TFLITE_OP_RESOLVER_SIDE_PACKET_H_
