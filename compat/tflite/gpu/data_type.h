#ifndef COMPAT_TFLITE_GPU_DATA_TYPE_H_
#define COMPAT_TFLITE_GPU_DATA_TYPE_H_

// The TFLite GPU names of the engine's types: aliases, one type under two
// names.

#include "sorvane/common/data_type.h"

namespace tflite {
namespace gpu {

using ::sorvane::DataType;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_DATA_TYPE_H_
