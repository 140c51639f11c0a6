#ifndef OPERATIONS_GPU_CUSTOM_PARSERS_H_
#define OPERATIONS_GPU_CUSTOM_PARSERS_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "sorvane/common/custom_parsers.h"

namespace tflite {
namespace gpu {

using ::sorvane::NewCustomOperationParser;
using ::sorvane::UnimplementedOperationParser;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_CUSTOM_PARSERS_H_
