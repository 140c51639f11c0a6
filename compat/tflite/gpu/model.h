#ifndef COMPAT_TFLITE_GPU_MODEL_H_
#define COMPAT_TFLITE_GPU_MODEL_H_

// The TFLite GPU names of the engine's types: aliases, one type under two
// names.

#include "sorvane/common/model.h"

namespace tflite {
namespace gpu {

using ::sorvane::CopyGraph;
using ::sorvane::GraphFloat32;
using ::sorvane::Node;
using ::sorvane::NodeId;
using ::sorvane::RemoveFollowingNode;
using ::sorvane::RemoveSimpleNodeKeepInput;
using ::sorvane::RemoveSimpleNodeKeepOutput;
using ::sorvane::Value;
using ::sorvane::ValueId;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_MODEL_H_
