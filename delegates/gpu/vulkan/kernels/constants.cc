/*
 * Helpers shared by the element-wise node shaders. They build GeneratedCode whose output is stored
 * automatically, convert a scalar constant to float, check that a constant tensor's shape fits an
 * output, and emit a broadcast read of an input. The checks return InvalidArgument with the shapes
 * and value counts in the message. ScalarAsFloat writes its result only on success.
 */
#include "delegates/gpu/vulkan/kernels/constants.h"

#include <cstdint>

#include "absl/strings/str_cat.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Visitor over the scalar variant that writes through `value` only when it returns OK.
struct ScalarToFloat {
  absl::Status operator()(float v) const {
    *value = v;
    return absl::OkStatus();
  }
  // Integers past 2^24 lose bits as floats: such a constant would compute
  // with another value than the model's.
  absl::Status operator()(int32_t v) const {
    const float f = static_cast<float>(v);
    // Every int32 and uint32 is exact as a double, so a difference means the float rounded:
    // 16777217 becomes 16777216.0f and is rejected, while 16777216 passes.
    if (static_cast<double>(f) != static_cast<double>(v)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Integer scalar ", v, " is not exactly representable as a float"));
    }
    *value = f;
    return absl::OkStatus();
  }
  absl::Status operator()(uint32_t v) const {
    const float f = static_cast<float>(v);
    if (static_cast<double>(f) != static_cast<double>(v)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Integer scalar ", v, " is not exactly representable as a float"));
    }
    *value = f;
    return absl::OkStatus();
  }

  float* value;
};

}  // namespace

GeneratedCode ElementwiseCode(
    std::string source, IoMode input, std::vector<Variable> parameters,
    std::vector<std::pair<std::string, Object>> objects,
    const Vec3<uint32_t>& workload) {
  GeneratedCode code;
  code.parameters = std::move(parameters);
  code.objects = std::move(objects);
  code.workload = workload;
  code.source_code = std::move(source);
  code.input = input;
  // Only the input mode varies between callers. The workload is passed as given,
  // default-constructed when omitted.
  code.output = IoMode::AUTO;
  return code;
}

absl::Status ScalarAsFloat(const std::variant<float, int32_t, uint32_t>& scalar,
                           float* value) {
  return std::visit(ScalarToFloat{value}, scalar);
}

absl::Status CheckHwcConstant(const Tensor<HWC, DataType::FLOAT32>& tensor,
                              const std::array<int64_t, 4>& shape) {
  // E.g. a 1x1x8 constant fits an output of (1, 4, 4, 8), but a 2x1x8 constant does not.
  const auto fits = [](int64_t dim, int64_t out) {
    return dim == 1 || dim == out;
  };
  if (!fits(tensor.shape.h, shape[1]) || !fits(tensor.shape.w, shape[2]) ||
      !fits(tensor.shape.c, shape[3]) ||
      static_cast<int64_t>(tensor.data.size()) !=
          tensor.shape.DimensionsProduct()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Constant of shape ", tensor.shape.h, "x", tensor.shape.w,
                     "x", tensor.shape.c, " (", tensor.data.size(),
                     " values) does not broadcast to the output ", shape[1],
                     "x", shape[2], "x", shape[3]));
  }
  return absl::OkStatus();
}

std::string BroadcastRead(const std::array<int64_t, 4>& shape,
                          const std::string& name) {
  // Shape (1, 1, W, 1) gives "$name[gid.x, 0, 0]$.xxxx": one channel read at lane x fills all four
  // lanes.
  return absl::StrCat("$", name, "[", shape[2] == 1 ? "0" : "gid.x", ", ",
                      shape[1] == 1 ? "0" : "gid.y", ", ",
                      shape[3] == 1 ? "0" : "gid.z", "]$",
                      shape[3] == 1 ? ".xxxx" : "");
}

absl::Status CheckLinearConstant(
    const Tensor<Linear, DataType::FLOAT32>& tensor,
    const std::array<int64_t, 4>& shape) {
  // Both the declared length and the actual value count must equal the output's channel count.
  if (tensor.shape.v != shape[3] ||
      static_cast<int64_t>(tensor.data.size()) != tensor.shape.v) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Per-channel constant of ", tensor.shape.v, " (", tensor.data.size(),
        " values) does not match the output's ", shape[3], " channels"));
  }
  return absl::OkStatus();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
