#ifndef SORVANE_COMMON_ADD_QUANT_ADJUSTMENTS_H_
#define SORVANE_COMMON_ADD_QUANT_ADJUSTMENTS_H_

// Every consumer of a quantized intermediate value reads it through a
// quantize-and-dequantize node carrying the value's parameters.

#include <memory>

#include "sorvane/common/model_transformer.h"

namespace sorvane {

std::unique_ptr<NodeTransformation> NewAddQuantAdjustments();

}  // namespace sorvane

#endif  // SORVANE_COMMON_ADD_QUANT_ADJUSTMENTS_H_
