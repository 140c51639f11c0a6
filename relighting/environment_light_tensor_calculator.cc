/*
 * Turns the environment-light network's output into a masked high-dynamic-range probe image.
 * Process takes the log radiances from TENSORS, after ProbeTensorData has checked the tensor
 * count, shape, type and byte size. Failing that, it takes them from a FLOATS vector of exactly
 * 3072 values. It exponentiates each value in row-major order and passes the image through
 * BallMask before sending it.
 */
#include "relighting/environment_light_tensor_calculator.h"

#include <cmath>
#include <cstddef>

#include "absl/status/status.h"
#include "framework/calculator_context.h"

namespace lumora {
namespace {

constexpr int kProbeSize = 32;
constexpr int kChannels = 3;
// 32 x 32 x 3 = 3072 floats.
constexpr size_t kProbeValues = kProbeSize * kProbeSize * kChannels;

// The log radiances of one [1, 32, 32, 3] float32 tensor, or null.
const float* ProbeTensorData(const std::vector<TfLiteTensor>& tensors) {
  if (tensors.size() != 1) return nullptr;
  const TfLiteTensor& tensor = tensors[0];
  const TfLiteIntArray* dims = tensor.dims;
  if (dims == nullptr || dims->size != 4 || dims->data[0] != 1 ||
      dims->data[1] != kProbeSize || dims->data[2] != kProbeSize ||
      dims->data[3] != kChannels) {
    return nullptr;
  }
  // Read as floats only what holds floats, and only as much as there is.
  if (tensor.type != kTfLiteFloat32 || tensor.data.raw == nullptr ||
      tensor.bytes < kProbeValues * sizeof(float)) {
    return nullptr;
  }
  return tensor.data.f;
}

}  // namespace

void BallMask(cv::Mat_<cv::Vec3f>& probe) {
  const int rows = probe.rows;
  const int cols = probe.cols;
  for (int y = 0; y < rows; ++y) {
    // Pixel centres fall in [-0.5, 0.5). In a 32-pixel probe, row 0 has v = -0.484, so corner
    // pixel (0, 0) lies at radius 0.685 and is zeroed, while the centre pixels stay.
    const float v = (y + 0.5f) / rows - 0.5f;
    for (int x = 0; x < cols; ++x) {
      const float u = (x + 0.5f) / cols - 0.5f;
      if (std::sqrt(u * u + v * v) >= 0.5f) probe(y, x) = cv::Vec3f(0, 0, 0);
    }
  }
}

class EnvironmentLightTensorCalculatorImpl
    : public orvanta::api2::NodeImpl<EnvironmentLightTensorCalculator> {
 public:
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    const float* log_radiance = nullptr;
    if (kTensors(cc).IsConnected() && !kTensors(cc).IsEmpty()) {
      log_radiance = ProbeTensorData(*kTensors(cc));
      if (log_radiance == nullptr) {
        return absl::InternalError(
            "Tensor passed did not have the expected size");
      }
    } else if (kFloats(cc).IsConnected() && !kFloats(cc).IsEmpty()) {
      const std::vector<float>& floats = *kFloats(cc);
      // A vector of any other length is dropped without an error.
      if (floats.size() != kProbeValues) return absl::OkStatus();
      log_radiance = floats.data();
    } else {
      return absl::OkStatus();
    }
    cv::Mat_<cv::Vec3f> probe(kProbeSize, kProbeSize);
    for (int r = 0; r < kProbeSize; ++r) {
      for (int c = 0; c < kProbeSize; ++c) {
        // Channels are innermost: pixel (1, 2) starts at value (1·32 + 2)·3 = 102.
        const float* in = log_radiance + (r * kProbeSize + c) * kChannels;
        probe(r, c) =
            cv::Vec3f(std::exp(in[0]), std::exp(in[1]), std::exp(in[2]));
      }
    }
    BallMask(probe);
    kHdrProbeImage(cc).Send(std::move(probe));
    return absl::OkStatus();
  }
};

ORV_REGISTER_NODE(EnvironmentLightTensorCalculatorImpl);

}  // namespace lumora
