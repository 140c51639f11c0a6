// "LowLightSubgraph": brightens a dark frame from the brightness statistics
// of the person and the background, measured on 128 x 72 CPU copies of the
// frame and the mask, with the correction applied at full resolution.

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "google/protobuf/text_format.h"

namespace kavemi {
namespace {

// The same graph for every node; the node's options are not read. The
// average brightness avg_br is measured but nothing reads it.
constexpr char kLowLightGraph[] = R"pb(
  input_stream: "IMAGE:input_frames_gpu"
  input_stream: "MASK:mask"
  output_stream: "OUTPUT:output_video_gpu"
  node {
    calculator: "GlScalerCalculator"
    input_stream: "VIDEO:mask"
    output_stream: "VIDEO:mask_frames_gpu_small"
    options {
      [kavemi.GlScalerCalculatorOptions.ext] {
        output_width: 128
        output_height: 72
      }
    }
  }
  node {
    calculator: "GpuBufferToImageFrameCalculator"
    input_stream: "mask_frames_gpu_small"
    output_stream: "mask_frames_cpu_small"
  }
  node {
    calculator: "GlScalerCalculator"
    input_stream: "VIDEO:input_frames_gpu"
    output_stream: "VIDEO:input_frames_gpu_small"
    options {
      [kavemi.GlScalerCalculatorOptions.ext] {
        output_width: 128
        output_height: 72
      }
    }
  }
  node {
    calculator: "GpuBufferToImageFrameCalculator"
    input_stream: "input_frames_gpu_small"
    output_stream: "input_frames_cpu_small"
  }
  node {
    calculator: "FgBgExposureCalculator"
    input_stream: "IMAGE:input_frames_cpu_small"
    input_stream: "MASK:mask_frames_cpu_small"
    output_stream: "AVG_BRIGHTNESS:avg_br"
    output_stream: "AVG_BRIGHTNESS_FG_BG:avg_br_fg_bg"
    output_stream: "PERCENTILES:per_lo_hi"
    options {
      [kavemi.FgBgExposureCalculatorOptions.ext] {
        smoothing_factor: 1.0
        lower_brightness_percentile: 0.03
        upper_brightness_percentile: 0.94
      }
    }
  }
  node {
    calculator: "GlContrastBlendCalculator"
    input_stream: "IMAGE:input_frames_gpu"
    input_stream: "PERCENTILES:per_lo_hi"
    input_stream: "MASK:mask"
    input_stream: "AVG_BRIGHTNESS_FG_BG:avg_br_fg_bg"
    output_stream: "IMAGE:output_video_gpu"
    options {
      [kavemi.GlContrastBlendCalculatorOptions.ext] {
        lower_target_brightness: 0.03
        upper_target_brightness: 0.97
        bg_blend_strength: 0.5
        max_allowed_gain: 2.04
        luminosity_blend_strength: 0.5
        s_curve_strength: 0.4
        shadow_saturation_strength: 0.9
        lower_percentile_weight: 0.27
      }
    }
  }
)pb";

}  // namespace

class LowLightSubgraph : public orvanta::Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& /*node*/) override {
    CalculatorGraphConfig config;
    if (!google::protobuf::TextFormat::ParseFromString(kLowLightGraph,
                                                       &config)) {
      return absl::InternalError("Could not parse subgraph.");
    }
    return config;
  }
};
REGISTER_SUBGRAPH(LowLightSubgraph);

}  // namespace kavemi
