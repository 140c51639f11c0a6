#ifndef DELEGATES_GPU_VULKAN_TESTING_GRAPH_BUFFER_H_
#define DELEGATES_GPU_VULKAN_TESTING_GRAPH_BUFFER_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "compat/tflite/gpu/data_type.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Moves floats into and out of a device buffer of a built model (a graph
// input or output, found with the context's graph object manager) through
// a host-visible staging buffer of its own. `data_type` is the buffer's
// element type: FLOAT32, or FLOAT16 (converted on the way). The buffer may
// live in device-local memory. Each call submits one command buffer and
// waits for it; the copies are ordered against compute shaders on both
// sides, so a write may follow and a read may follow a submission of the
// model without further synchronisation.
absl::Status WriteGraphBuffer(ExecutionEnvironment& environment,
                              vk::Buffer buffer, DataType data_type,
                              absl::Span<const float> values);
// Reads `count` values from the start of `buffer`.
absl::Status ReadGraphBuffer(ExecutionEnvironment& environment,
                             vk::Buffer buffer, DataType data_type,
                             size_t count, std::vector<float>* values);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_GRAPH_BUFFER_H_
