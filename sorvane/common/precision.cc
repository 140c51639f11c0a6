/*
 * Maps a calculation precision to a tensor element type: float32 only for F32, float16 otherwise.
 */
#include "sorvane/common/precision.h"

namespace sorvane {

DataType DeduceDataTypeFromPrecision(CalculationsPrecision precision) {
  return precision == CalculationsPrecision::F32 ? DataType::FLOAT32
                                                 : DataType::FLOAT16;
}

}  // namespace sorvane
