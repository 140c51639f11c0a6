#ifndef GPU_GL_CALCULATOR_HELPER_H_
#define GPU_GL_CALCULATOR_HELPER_H_

#include <memory>
#include <type_traits>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/packet_set.h"
#include "framework/packet_type.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"

namespace orvanta {

class GpuResources;

// The road by which a GL calculator reaches the GPU: the contract asks for
// the GPU service, Open binds the helper to the graph's GPU resources and the
// node's context, and RunInGlContext runs the calculator's GL work there.
// Inside it the helper turns inputs into textures to sample, hands out pooled
// textures to render into and binds them as the render target.
//
// Texture operations have no error result, as their callers expect; when one
// fails it returns a texture without buffer (GetFrame gives an empty
// GpuBuffer) and the enclosing RunInGlContext returns the failure.
//
// Used by one node, on the thread that runs its Open, Process and Close.
class GlCalculatorHelper {
 public:
  GlCalculatorHelper() = default;
  GlCalculatorHelper(const GlCalculatorHelper&) = delete;
  GlCalculatorHelper& operator=(const GlCalculatorHelper&) = delete;
  ~GlCalculatorHelper() = default;

  // Requests the GPU service (optional when asked; an optional request is
  // never made required again) and types a "GPU_SHARED" side packet.
  static absl::Status UpdateContract(CalculatorContract* cc,
                                     bool request_gpu_as_optional = false);
  // The same for calculators on the legacy base, given the side packets of
  // the contract being filled.
  static absl::Status SetupInputSidePackets(PacketTypeSet* input_side_packets);

  absl::Status Open(CalculatorContext* cc);
  // Legacy form: the input side packets of the current calculator context.
  absl::Status Open(const PacketSet& input_side_packets);

  // Runs `gl_func` with the node's context current and waits; its status,
  // or the failure of a texture operation made inside it.
  absl::Status RunInGlContext(absl::AnyInvocable<absl::Status()> gl_func);
  // For clean-up: does nothing before a successful Open; errors are dropped.
  template <typename F>
  std::enable_if_t<std::is_void_v<std::invoke_result_t<F&>>> RunInGlContext(
      F&& gl_func) {
    RunInGlContext([&gl_func]() -> absl::Status {
      gl_func();
      return absl::OkStatus();
    }).IgnoreError();
  }

  // The node's context after a successful Open; null before.
  const std::shared_ptr<GlContext>& GetSharedGlContext() const {
    return gl_context_;
  }

  // The calls below issue GL commands: only inside RunInGlContext.
  GlTexture CreateSourceTexture(const GpuBuffer& gpu_buffer);
  GlTexture CreateSourceTexture(const GpuBuffer& gpu_buffer, int plane);
  // Uploads a copy on every call.
  GlTexture CreateSourceTexture(const ImageFrame& image_frame);
  // Moves the image to the GPU side first when needed.
  GlTexture CreateSourceTexture(const Image& image);
  // A pooled buffer of that size and format.
  GlTexture CreateDestinationTexture(
      int width, int height,
      GpuBufferFormat format = GpuBufferFormat::kBGRA32);
  // A new texture that starts with the frame's pixels.
  GlTexture CreateDestinationTexture(const ImageFrame& image_frame);
  // A new texture buffer holding a copy of the frame; empty on failure.
  GpuBuffer GpuBufferCopyingImageFrame(const ImageFrame& image_frame);

  // Makes `dst` the render target of the context's utility framebuffer and
  // the viewport its size. The framebuffer stays bound.
  void BindFramebuffer(const GlTexture& dst);

 private:
  // Depth test off and the framebuffer name cached, once per helper.
  void InitializeFramebuffer();
  GlTexture MapGpuBuffer(const GpuBuffer& gpu_buffer, GlTextureView view);
  // Keeps the first failure of a texture operation for RunInGlContext.
  GlTexture TextureError(absl::Status status);

  std::shared_ptr<GlContext> gl_context_;
  GLuint framebuffer_ = 0;
  // Borrowed; the graph's GPU service keeps it alive.
  GpuResources* gpu_resources_ = nullptr;
  // Only touched by GL work of this helper, which runs while the calling
  // thread waits in RunInGlContext.
  absl::Status texture_error_;
};

}  // namespace orvanta

#endif  // GPU_GL_CALCULATOR_HELPER_H_
