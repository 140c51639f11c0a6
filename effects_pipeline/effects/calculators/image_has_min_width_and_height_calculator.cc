// Tells for every frame whether it reaches a minimum size: 1 when both its
// width and height are at least the minimums, else 0. The effect graph uses
// it to send only frames at least as large as the segmentation input through
// the downscaler, which can only shrink. Registered as
// "ImageHasMinWidthAndHeightCalculator".

#include <cstdint>

#include "absl/status/status.h"
#include "effects_pipeline/effects/calculators/image_has_min_width_and_height_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gpu/gpu_buffer.h"
#include "util/task/status_macros.h"

namespace quelvin {

using ::orvanta::CalculatorContext;
using ::orvanta::CalculatorContract;
using ::orvanta::GpuBuffer;
using ::quelvin::ml::effects::ImageHasMinWidthAndHeightCalculatorOptions;

namespace {

constexpr char kInputImageTag[] = "INPUT_IMAGE";
constexpr char kHasRequiredDimsTag[] = "HAS_REQUIRED_DIMS";

}  // namespace

class ImageHasMinWidthAndHeightCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK(cc->Inputs().HasTag(kInputImageTag));
    RET_CHECK(cc->Inputs().NumEntries() == 1);
    RET_CHECK(cc->Outputs().NumEntries() == 1);
    const auto& calculator_options =
        cc->Options<ImageHasMinWidthAndHeightCalculatorOptions>();
    RET_CHECK_GE(calculator_options.min_image_width(), 0);
    RET_CHECK_GE(calculator_options.min_image_height(), 0);
    cc->Inputs().Get(kInputImageTag, 0).Set<GpuBuffer>();
    // An output under another tag stays untyped and fails validation.
    if (cc->Outputs().HasTag(kHasRequiredDimsTag)) {
      cc->Outputs().Get(kHasRequiredDimsTag, 0).Set<int>();
    }
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    cc->SetOffset(orvanta::TimestampDiff(0));
    const auto& options =
        cc->Options<ImageHasMinWidthAndHeightCalculatorOptions>();
    min_width_ = options.min_image_width();
    min_height_ = options.min_image_height();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    // A buffer without storage reads as 0 x 0.
    const GpuBuffer& frame =
        cc->Inputs().Get(kInputImageTag, 0).Get<GpuBuffer>();
    const int has_required_dims =
        frame.width() >= min_width_ && frame.height() >= min_height_ ? 1 : 0;
    cc->Outputs()
        .Get(kHasRequiredDimsTag, 0)
        .AddPacket(orvanta::MakePacket<int>(has_required_dims)
                       .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

 private:
  int32_t min_width_ = 0;
  int32_t min_height_ = 0;
};
REGISTER_CALCULATOR(ImageHasMinWidthAndHeightCalculator);

}  // namespace quelvin
