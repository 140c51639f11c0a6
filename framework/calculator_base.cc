#include "framework/calculator_base.h"

namespace orvanta {

CalculatorBase::~CalculatorBase() = default;

namespace internal {
CalculatorBaseFactory::~CalculatorBaseFactory() = default;
}  // namespace internal

}  // namespace orvanta
