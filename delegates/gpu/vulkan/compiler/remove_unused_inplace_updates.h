#ifndef DELEGATES_GPU_VULKAN_COMPILER_REMOVE_UNUSED_INPLACE_UPDATES_H_
#define DELEGATES_GPU_VULKAN_COMPILER_REMOVE_UNUSED_INPLACE_UPDATES_H_

#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_transformer.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Drops the inplace-update elements no fusion used, so none reaches the
// code generator.
class RemoveUnusedInplaceUpdates : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_REMOVE_UNUSED_INPLACE_UPDATES_H_
