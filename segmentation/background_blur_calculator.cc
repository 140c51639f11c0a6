// Blurs what lies behind the person in the camera frame.

#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/background_blur_calculator.pb.h"
#include "segmentation/background_blurrer.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

// Graph node that blurs the background of the IMAGE frame under MASK and sends the result on
// OUTPUT; RESOLUTION and RADIUS are optional per-frame overrides.
class BackgroundBlurCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<orvanta::GpuBuffer> kImage{"IMAGE"};
  static constexpr orvanta::api2::Input<orvanta::GpuBuffer> kMask{"MASK"};
  static constexpr orvanta::api2::Input<int>::Optional kResolution{
      "RESOLUTION"};
  static constexpr orvanta::api2::Input<int>::Optional kRadius{"RADIUS"};
  static constexpr orvanta::api2::Output<orvanta::GpuBuffer> kOutput{"OUTPUT"};
  ORV_NODE_INTERFACE(BackgroundBlurCalculator, kImage, kMask, kResolution,
                     kRadius, kOutput);

  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    return orvanta::GlCalculatorHelper::UpdateContract(cc);
  }

  // The options are checked before any frame, so that a bad one fails the
  // graph's start.
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    const auto& options = cc->Options<BackgroundBlurCalculatorOptions>();
    // num_samples is the radius handed to the blurrer; it must lie in 1..kMaxBlurSamples, so 0 and
    // 65 are refused.
    const int blur_radius = options.num_samples();
    if (blur_radius < 1) {
      return absl::InvalidArgumentError(
          absl::StrCat("num_samples must be at least 1, it is ", blur_radius));
    }
    if (blur_radius > kMaxBlurSamples) {
      return absl::InvalidArgumentError(
          absl::StrCat("num_samples must be at most ", kMaxBlurSamples,
                       ", it is ", blur_radius));
    }
    // A NaN scale is refused too.
    if (options.has_blur_scale() && !(options.blur_scale() > kMinScale)) {
      return absl::InvalidArgumentError(
          absl::StrFormat("blur_scale must be greater than %g, it is %g",
                          kMinScale, options.blur_scale()));
    }
    // An unset resolution is allowed and reaches the blurrer as no value.
    if (options.has_blur_resolution() && options.blur_resolution() <= 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("blur_resolution must be greater than 0, it is ",
                       options.blur_resolution()));
    }
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // The graphs send both together; a mask without its frame is skipped.
    if (kImage(cc).IsEmpty()) return absl::OkStatus();
    if (kMask(cc).IsEmpty()) {
      // Without a mask, the incoming image packet goes out as it is, at the same timestamp.
      kOutput(cc).Send(
          static_cast<const orvanta::api2::PacketBase&>(kImage(cc)));
      return absl::OkStatus();
    }
    // The blurrer is built on the first frame that has both packets and is kept for later frames;
    // if creation fails, the pointer stays null and the error ends this call.
    if (blurrer_ == nullptr) {
      // Checked in Open.
      const auto& options = cc->Options<BackgroundBlurCalculatorOptions>();
      const int blur_radius = options.num_samples();
      std::optional<float> blur_scale;
      // Presence is kept, so unset options reach the blurrer as empty optionals rather than as
      // their defaults.
      if (options.has_blur_scale()) blur_scale = options.blur_scale();
      std::optional<int> blur_resolution;
      if (options.has_blur_resolution()) {
        blur_resolution = options.blur_resolution();
      }
      ASSIGN_OR_RETURN(blurrer_, CreateBackgroundBlurrerGl(
                                     cc, blur_radius, blur_scale,
                                     blur_resolution, options.debug_mode()));
    }
    std::optional<int> resolution;
    // A stream that is not connected, or has no packet at this timestamp, leaves the value empty,
    // and the blurrer keeps its current resolution or radius.
    if (kResolution(cc).IsConnected() && !kResolution(cc).IsEmpty()) {
      resolution = *kResolution(cc);
    }
    std::optional<int> radius;
    if (kRadius(cc).IsConnected() && !kRadius(cc).IsEmpty()) {
      radius = *kRadius(cc);
    }
    // Blur errors gain this calculator's name before they fail the frame.
    ASSIGN_OR_RETURN(
        orvanta::GpuBuffer output,
        blurrer_->Blur(*kImage(cc), *kMask(cc), resolution, radius),
        _ << "in BackgroundBlurCalculator");
    kOutput(cc).Send(std::move(output));
    return absl::OkStatus();
  }

 private:
  // Null until the first frame that carries both an image and a mask.
  std::unique_ptr<BackgroundBlurrer> blurrer_;
};
ORV_REGISTER_NODE(BackgroundBlurCalculator);

}  // namespace kavemi::nubrix
