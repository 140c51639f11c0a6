#ifndef COMPAT_TFLITE_GPU_OBJECT_READER_H_
#define COMPAT_TFLITE_GPU_OBJECT_READER_H_

// The TFLite GPU names of the engine's import reader: aliases.

#include "sorvane/common/object_reader.h"

namespace tflite {
namespace gpu {

using ::sorvane::ObjectReader;
using ::sorvane::ReadTensorFlags;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_OBJECT_READER_H_
