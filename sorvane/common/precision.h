#ifndef SORVANE_COMMON_PRECISION_H_
#define SORVANE_COMMON_PRECISION_H_

#include <cstdint>

#include "sorvane/common/data_type.h"

namespace sorvane {

// The precision a GPU model computes in.
enum class CalculationsPrecision : int32_t {
  F32 = 0,      // float32 throughout
  F32_F16 = 1,  // float16 storage with float32 accumulation where it matters
  F16 = 2,      // float16 throughout
};

// The element type of tensors that hold data in `precision`: float32 for F32,
// float16 for anything else.
DataType DeduceDataTypeFromPrecision(CalculationsPrecision precision);

}  // namespace sorvane

#endif  // SORVANE_COMMON_PRECISION_H_
