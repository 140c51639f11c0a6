#ifndef COMPAT_TFLITE_GPU_OPERATION_PARSER_H_
#define COMPAT_TFLITE_GPU_OPERATION_PARSER_H_

// The TFLite GPU names of the engine's types: aliases, one type under two
// names.

#include "sorvane/common/operation_parser.h"

namespace tflite {
namespace gpu {

using ::sorvane::TFLiteOperationParser;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_OPERATION_PARSER_H_
