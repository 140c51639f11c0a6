/*
 * Registers the node that decides which half of an HDR light probe holds more bright pixels. It
 * counts pixels whose luminance exceeds 1 in the left and right halves of the probe's top-left 32
 * x 32 region, then turns the ratio of the two counts into a side, using the breakpoint to decide
 * when to report kCenter.
 */
#include "relighting/dominant_light_side_calculator.h"

#include <cmath>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_context.h"
#include "relighting/dominant_light_side_calculator.pb.h"

namespace lumora {
namespace {

// Only the top-left 32 x 32 pixels are read, even from a larger probe.
constexpr int kSideProbeSize = 32;
constexpr int kHalf = kSideProbeSize / 2;

}  // namespace

class DominantLightSideCalculatorImpl
    : public orvanta::api2::NodeImpl<DominantLightSideCalculator> {
 public:
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // With no probe at this timestamp, nothing is sent.
    if (kHdrProbeImage(cc).IsEmpty()) return absl::OkStatus();
    const cv::Mat_<cv::Vec3f>& probe = *kHdrProbeImage(cc);
    // A Mat_ can hold another element type after assignment through its
    // base, and its own type() reports the template's: ask the base.
    const int type = static_cast<const cv::Mat&>(probe).type();
    if (probe.rows < kSideProbeSize || probe.cols < kSideProbeSize ||
        type != CV_32FC3) {
      return absl::InvalidArgumentError(
          absl::StrCat("The light probe must be at least ", kSideProbeSize, "x",
                       kSideProbeSize, " pixels of three floats; got ",
                       probe.cols, "x", probe.rows, " of type ", type, "."));
    }
    // Started above zero so that the ratio's divisor never is zero.
    float left = 1e-7f;
    float right = 1e-7f;
    for (int y = 0; y < kSideProbeSize; ++y) {
      const cv::Vec3f* row = probe[y];
      for (int x = 0; x < kSideProbeSize; ++x) {
        const cv::Vec3f& p = row[x];
        // BT.709 weights, with channel 0 taken as red and channel 2 as blue.
        const float luminance =
            std::fma(0.0722f, p[2], std::fma(0.2126f, p[0], 0.7152f * p[1]));
        // Columns 0 to 15 count towards left and columns 16 to 31 towards right.
        if (luminance > 1.0f) (x < kHalf ? left : right) += 1.0f;
      }
    }
    // A tie goes to kRight, and its ratio is 1, so any breakpoint above 1 turns a tie into
    // kCenter.
    DominantLightSide side = left > right ? kLeft : kRight;
    // 30 bright pixels on the left and 10 on the right give a ratio of about 3: breakpoint 2 keeps
    // kLeft, and breakpoint 4 gives kCenter. With no bright pixels, both counts stay at 1e-7 and
    // the ratio is 1.
    const float ratio = left > right ? left / right : right / left;
    // A breakpoint packet at this timestamp takes precedence over the node option.
    const float breakpoint =
        kRatioBreakpoint(cc).IsEmpty()
            ? cc->Options<kavemi::DominantLightSideCalculatorOptions>()
                  .ratio_breakpoint()
            : *kRatioBreakpoint(cc);
    if (breakpoint > ratio) side = kCenter;
    kDominantLightSide(cc).Send(side);
    return absl::OkStatus();
  }
};

ORV_REGISTER_NODE(DominantLightSideCalculatorImpl);

}  // namespace lumora
