#ifndef SEGMENTATION_SEGMENTER_POST_PROCESSOR_GL_H_
#define SEGMENTATION_SEGMENTER_POST_PROCESSOR_GL_H_

#include <memory>
#include <utility>

#include "absl/status/statusor.h"
#include "framework/calculator_context.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_texture.h"
#include "segmentation/gl_utils.h"
#include "segmentation/segmenter_post_processor.h"
#include "segmentation/segmenter_postprocessing_calculator.pb.h"

namespace kavemi::nubrix {

// The post-processor on OpenGL ES: one render pass, plus one to resize when
// the output size differs from the tensor's. Masks are 'L00h' buffers, or
// 'BGRA' with the value in the first component on OpenGL ES 2. Used by one
// node at a time.
class SegmenterPostProcessorGl : public SegmenterPostProcessor {
 public:
  static absl::StatusOr<std::unique_ptr<SegmenterPostProcessorGl>> Create(
      orvanta::CalculatorContext* cc);
  ~SegmenterPostProcessorGl() override;

  absl::StatusOr<std::unique_ptr<orvanta::GpuBuffer>> Process(
      const TfLiteTensor& tensor, const orvanta::GpuBuffer* mix,
      const std::pair<int, int>* output_size) override;
  absl::StatusOr<std::unique_ptr<orvanta::GpuBuffer>> Process(
      const orvanta::Tensor& tensor, const orvanta::GpuBuffer* mix,
      const std::pair<int, int>* output_size) override;

 private:
  SegmenterPostProcessorGl() = default;
  absl::Status Initialize(orvanta::CalculatorContext* cc);
  absl::Status InitializeInGlContext();

  // Uploads CPU data into the kept texture, then runs the texture path.
  // Call in the GL context.
  absl::StatusOr<std::unique_ptr<orvanta::GpuBuffer>> Run(
      const float* data, int width, int height, int channels,
      const orvanta::GpuBuffer* mix, const std::pair<int, int>* output_size);
  absl::StatusOr<std::unique_ptr<orvanta::GpuBuffer>> Run(
      GLuint tensor_texture, int width, int height,
      const orvanta::GpuBuffer* mix, const std::pair<int, int>* output_size);
  absl::Status RunPostProcessing(GLuint tensor_texture,
                                 const orvanta::GlTexture& destination);
  absl::Status RunPostProcessingAndMix(GLuint tensor_texture,
                                       const orvanta::GlTexture& mix,
                                       const orvanta::GlTexture& destination);
  absl::Status Resize(const orvanta::GlTexture& source,
                      const orvanta::GlTexture& destination);

  orvanta::GlCalculatorHelper helper_;
  bool helper_opened_ = false;
  SegmenterPostProcessingCalculatorOptions options_;
  bool is_gles2_ = false;
  GLuint program_post_processing_and_mix_ = 0;
  GLuint program_post_processing_ = 0;
  GLuint program_resize_ = 0;
  std::unique_ptr<GlRenderer> renderer_;
  // Texture that CPU tensors are uploaded into, kept while their size stays.
  orvanta::GlTexture upload_texture_;
  int upload_width_ = 0;
  int upload_height_ = 0;
  int upload_channels_ = 0;
};

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_SEGMENTER_POST_PROCESSOR_GL_H_
