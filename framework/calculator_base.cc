/*
 * Supplies the out-of-line destructors and the default source ordering, which takes the smallest
 * next timestamp bound over the context's output shards.
 */
#include "framework/calculator_base.h"

#include <algorithm>

#include "framework/calculator_context.h"

namespace orvanta {

CalculatorBase::~CalculatorBase() = default;

Timestamp CalculatorBase::SourceProcessOrder(
    const CalculatorContext* cc) const {
  Timestamp order = Timestamp::Max();
  for (const OutputStreamShard& output : cc->Outputs()) {
    // Bounds of 7 and 3 give 3.
    order = std::min(order, output.NextTimestampBound());
  }
  return order;
}

namespace internal {
CalculatorBaseFactory::~CalculatorBaseFactory() = default;
}  // namespace internal

}  // namespace orvanta
