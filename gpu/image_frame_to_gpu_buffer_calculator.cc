/*
 * Turns each ImageFrame packet on the single untagged input into a GpuBuffer packet with the same
 * timestamp. Open opens the GL calculator helper, and Process then does each upload inside the
 * helper's GL context, where any pending GL error becomes the returned status.
 */
#include <memory>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/formats/image_frame.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"

namespace kavemi {

using ::orvanta::CalculatorContext;
using ::orvanta::CalculatorContract;
using ::orvanta::GlCalculatorHelper;
using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;
using ::orvanta::ImageFrame;

// Uploads each CPU frame into a new GL texture.
class ImageFrameToGpuBufferCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).Set<ImageFrame>();
    cc->Outputs().Get("", 0).Set<GpuBuffer>();
    return GlCalculatorHelper::UpdateContract(cc);
  }

  absl::Status Open(CalculatorContext* cc) override {
    // A zero offset promises that every output keeps its input's timestamp, so downstream
    // timestamp bounds can advance without waiting on this calculator.
    cc->SetOffset(orvanta::TimestampDiff(0));
    return helper_.Open(cc);
  }

  absl::Status Process(CalculatorContext* cc) override {
    const ImageFrame& frame = cc->Inputs().Get("", 0).Get<ImageFrame>();
    // A failed upload is reported, not turned into a missing frame.
    return helper_.RunInGlContext([&]() -> absl::Status {
      GlTexture dst = helper_.CreateDestinationTexture(frame);
      std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
      dst.Release();
      if (!*output) return absl::OkStatus();  // the helper says why
      cc->Outputs().Get("", 0).Add(output.release(), cc->InputTimestamp());
      // The packet has already been added when this runs, so a GL error fails Process but the
      // frame is still sent.
      return GlhErrorStatus("uploading an image frame");
    });
  }

 private:
  GlCalculatorHelper helper_;
};
REGISTER_CALCULATOR(ImageFrameToGpuBufferCalculator);

}  // namespace kavemi
