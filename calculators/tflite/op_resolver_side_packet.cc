/*
 * Declares and fills the resolver side packet, choosing the tagged OpResolver form or the untagged
 * BuiltinOpResolver form by whether an OP_RESOLVER output side packet exists.
 */
#include "calculators/tflite/op_resolver_side_packet.h"

#include "framework/packet.h"

namespace orvanta {

void DeclareOpResolverSidePacket(CalculatorContract* cc) {
  if (cc->OutputSidePackets().HasTag(kOpResolverTag)) {
    cc->OutputSidePackets().Get(kOpResolverTag, 0).Set<tflite::OpResolver>();
  } else {
    cc->OutputSidePackets()
        .Get("", 0)
        .Set<tflite::ops::builtin::BuiltinOpResolver>();
  }
}

void OutputOpResolverSidePacket(
    CalculatorContext* cc,
    std::unique_ptr<tflite::ops::builtin::BuiltinOpResolver> resolver) {
  if (cc->OutputSidePackets().HasTag(kOpResolverTag)) {
    // Released as the base pointer, so the packet's type is tflite::OpResolver, matching what
    // DeclareOpResolverSidePacket declared for the tag.
    const tflite::OpResolver* base = resolver.release();
    cc->OutputSidePackets().Get(kOpResolverTag, 0).Set(Adopt(base));
  } else {
    const tflite::ops::builtin::BuiltinOpResolver* builtin = resolver.release();
    cc->OutputSidePackets().Get("", 0).Set(Adopt(builtin));
  }
}

}  // namespace orvanta
