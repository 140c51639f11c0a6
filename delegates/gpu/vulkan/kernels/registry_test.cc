// The registry: which operation types it knows, the order it tries a type's
// shaders in, and the statuses of an unknown type and of a node every shader
// refuses.

#include "delegates/gpu/vulkan/kernels/registry.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "delegates/gpu/vulkan/kernels/conv.h"
#include "gtest/gtest.h"
#include "operations/gpu/roi_to_transform_matrix.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tensor.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace registry_test {
namespace {

using ::sorvane::Axis;
using ::sorvane::ConcatAttributes;
using ::sorvane::Convolution2DAttributes;
using ::sorvane::HW;
using ::sorvane::Linear;
using ::sorvane::OHWI;
using ::sorvane::Tensor;
using Shape = std::array<int64_t, 4>;

// Builds a GenerationContext from a default GpuInfo, default CompilationOptions, the given type,
// payload, input shapes and one output shape, then returns the shader's own status. Whatever the
// shader writes lands in code.
absl::Status Generate(const NodeShader& shader, const std::string& type,
                      const std::any& attr, std::vector<Shape> inputs,
                      Shape output, GeneratedCode* code) {
  // ctx stores the address of this local, so the context must not outlive this call.
  const GpuInfo gpu_info;
  const GenerationContext ctx = {&gpu_info, CompilationOptions(), type, attr,
                                 std::move(inputs), {output}};
  return shader.GenerateCode(ctx, code);
}

// The table's keys: built-in rows in order, then the custom operations.
const char* const kKeys[] = {
    "add", "concat", "convolution_2d", "convolution_transposed",
    "depthwise_convolution", "fully_connected", "lstm", "mean", "mul", "pad",
    "pooling_2d", "prelu", "quantize_and_dequantize", "relu", "resampler",
    "resize", "reshape", "slice", "softmax", "tile", "abs", "copy", "cos",
    "div", "elu", "exp", "floor", "floor_div", "floor_mod", "gelu",
    "hard_swish", "log", "neg", "maximum", "minimum", "pow", "rsqrt",
    "sigmoid", "sin", "sqrt", "square", "squared_diff", "subtract", "tanh",
    "max_unpooling", "alignment_points_to_transform_matrix",
    "keep_if_max_2d_pt2", "landmarks_to_transform_matrix",
    "roi_to_transform_matrix", "transform_landmarks",
    "transform_tensor_bilinear"};

// Every key in kKeys must reach some shader, meaning any status except NotFound. Ten other strings
// must come back NotFound with the exact message. "Add" and the empty string show that the lookup
// matches case and length exactly.
TEST(RegistryTest, KnowsEveryRowsTypeAndNoOther) {
  const std::unique_ptr<NodeShader> registry = NewNodeShaderRegistry();
  for (const char* key : kKeys) {
    // Without a payload most shaders refuse; none may say "not found".
    GeneratedCode code;
    // A 1x2x2x4 tensor goes in and out with an empty payload. Only the status kind is checked, so
    // a refusal such as InvalidArgument or Unknown still passes.
    const absl::Status status = Generate(*registry, key, std::any(),
                                         {{1, 2, 2, 4}}, {1, 2, 2, 4}, &code);
    EXPECT_FALSE(absl::IsNotFound(status)) << key << ": " << status;
  }
  for (const char* key :
       {"transpose", "batch_to_space", "cast", "gather", "split", "const",
        "reduce_sum", "space_to_depth", "Add", ""}) {
    GeneratedCode code;
    const absl::Status status = Generate(*registry, key, std::any(),
                                         {{1, 2, 2, 4}}, {1, 2, 2, 4}, &code);
    EXPECT_TRUE(absl::IsNotFound(status)) << key << ": " << status;
    // The key is appended unchanged, so for "" the expected message ends in "for ".
    EXPECT_EQ(status.message(), std::string("No shader implementation for ") +
                                    key);
  }
}

// Builds an 8-in, 8-out convolution with a square kernel filled with 0.5, bias 0.25 and unit
// strides and dilations. Padding of kernel/2 on every side keeps a 4x4 input at 4x4: kernel 3 pads
// 1 and kernel 1 pads 0.
Convolution2DAttributes Conv(int kernel) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(8, kernel, kernel, 8);
  attr.weights.data.assign(attr.weights.shape.DimensionsProduct(), 0.5f);
  attr.bias.shape = Linear(8);
  attr.bias.data.assign(8, 0.25f);
  attr.strides = HW(1, 1);
  attr.dilations = HW(1, 1);
  attr.padding.prepended = HW(kernel / 2, kernel / 2);
  attr.padding.appended = HW(kernel / 2, kernel / 2);
  return attr;
}

TEST(RegistryTest, TriesAKeysShadersInOrder) {
  const std::unique_ptr<NodeShader> registry = NewNodeShaderRegistry();
  // A pointwise convolution goes to the pointwise shader, a 3x3 one past
  // its refusal to the general one.
  for (int kernel : {1, 3}) {
    GeneratedCode from_registry;
    ASSERT_TRUE(Generate(*registry, "convolution_2d", Conv(kernel),
                         {{1, 4, 4, 8}}, {1, 4, 4, 8}, &from_registry)
                    .ok());
    // Running the shader the registry is expected to pick, on its own, gives reference text. Equal
    // source code then shows which shader the registry chose for that kernel size.
    GeneratedCode direct;
    const std::unique_ptr<NodeShader> shader =
        kernel == 1 ? NewConvolution1x1NodeShader()
                    : NewConvolutionNodeShader();
    ASSERT_TRUE(Generate(*shader, "convolution_2d", Conv(kernel),
                         {{1, 4, 4, 8}}, {1, 4, 4, 8}, &direct)
                    .ok());
    EXPECT_EQ(from_registry.source_code, direct.source_code) << kernel;
  }

  // Concatenating along the batch axis is a case all three concat shaders are expected to refuse.
  ConcatAttributes batch;
  batch.axis = Axis::BATCH;
  const struct {
    std::string type;
    std::any attr;
    std::vector<Shape> inputs;
    Shape output;
    std::string message;
  } kRefused[] = {
      {"concat", batch, {{1, 2, 2, 4}, {1, 2, 2, 4}}, {2, 2, 2, 4},
       "This case is not supported by aligned concat, This case is not "
       "supported by flat concat, This case is not supported by concat"},
      {"convolution_2d", Conv(3), {{1, 4, 4, 8}, {8, 3, 3, 8}}, {1, 4, 4, 8},
       "Convolution does not support more than 1 runtime tensor, "
       "Convolution does not support more than 1 runtime tensor"},
  };
  // Each refused case must come back Unknown, with the shaders' messages in the order tried,
  // joined by ", ". The convolution case has two messages because both convolution shaders refuse
  // a second runtime input.
  for (const auto& c : kRefused) {
    GeneratedCode code;
    // The sentinel shows that a refused node writes nothing into the caller's GeneratedCode.
    code.source_code = "untouched";
    const absl::Status status =
        Generate(*registry, c.type, c.attr, c.inputs, c.output, &code);
    EXPECT_TRUE(absl::IsUnknown(status)) << c.type << ": " << status;
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(code.source_code, "untouched");
  }
}

// A custom operation resolves through the same registry. Given output_size 224x224, version 1, a
// 1x1x1x4 input and a 1x1x4x4 output, generation succeeds and yields exactly two parameters.
TEST(RegistryTest, CustomOperationsAreFound) {
  const std::unique_ptr<NodeShader> registry = NewNodeShaderRegistry();
  RoIToTransformMatrixAttributes roi;
  roi.output_size = HW(224, 224);
  roi.version = 1;
  GeneratedCode code;
  ASSERT_TRUE(Generate(*registry, "roi_to_transform_matrix", roi,
                       {{1, 1, 1, 4}}, {1, 1, 4, 4}, &code)
                  .ok());
  EXPECT_EQ(code.parameters.size(), 2u);
}

}  // namespace
}  // namespace registry_test
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
