#ifndef GPU_GPU_SHARED_DATA_H_
#define GPU_GPU_SHARED_DATA_H_

#include <memory>
#include <utility>

#include "gpu/gl_context.h"
#include "gpu/gl_texture_buffer_pool.h"
#include "gpu/gpu_resources.h"

namespace orvanta {

// The input side packet through which older GPU calculators get the graph's
// GPU resources, and the tag under which they declare it.
inline constexpr char kGpuSharedSidePacketName[] = "gpu_shared";
inline constexpr char kGpuSharedTagName[] = "GPU_SHARED";

// The legacy form of a graph's GPU resources, handed to calculators as a
// pointer in the "gpu_shared" side packet.
struct GpuSharedData {
  explicit GpuSharedData(std::shared_ptr<GpuResources> resources)
      : gpu_resources(std::move(resources)),
        gl_context(gpu_resources->gl_context(nullptr)),
        gpu_buffer_pool(&gpu_resources->gpu_buffer_pool()) {}

  std::shared_ptr<GpuResources> gpu_resources;
  // The resources' shared context.
  std::shared_ptr<GlContext> gl_context;
  // Owned by the resources.
  GlTextureBufferMultiPool* gpu_buffer_pool;
};

}  // namespace orvanta

#endif  // GPU_GPU_SHARED_DATA_H_
