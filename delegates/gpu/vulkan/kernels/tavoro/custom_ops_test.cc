// The custom operations' node shaders: parameters and text where they are
// fixed, refusals, registration, and every form through the code generator
// and the Vulkan GLSL compiler. Results on the device are the delegate
// road's tests.

#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/kernels/compile_for_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "operations/gpu/alignment_points_to_transform_matrix.h"
#include "operations/gpu/keep_if_max_2d.h"
#include "operations/gpu/landmarks_to_transform_matrix.h"
#include "operations/gpu/roi_to_transform_matrix.h"
#include "operations/gpu/transform_landmarks.h"
#include "operations/gpu/transform_tensor_bilinear.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace custom_ops_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Shape = std::array<int64_t, 4>;

// One case to run through a shader. The label doubles as the operation type, the factory makes a
// fresh shader for each call, and shapes are {batch, height, width, channels}.
struct Form {
  std::string label;
  std::function<std::unique_ptr<NodeShader>()> shader;
  // The payload as the shader receives it; an empty or wrongly typed one exercises the refusal
  // path.
  std::any attr;
  // One shape per input, in input order; there is always exactly one output shape.
  std::vector<Shape> inputs;
  Shape output;
};

// Builds the generation context from a default GpuInfo and default options, with the label as the
// type and the single output shape. It then runs a new shader made by the form's factory.
absl::Status Generate(const Form& form, GeneratedCode* code) {
  const GpuInfo gpu_info;
  const std::string type = form.label;
  const GenerationContext ctx = {&gpu_info,   CompilationOptions(),
                                 type,        form.attr,
                                 form.inputs, {form.output}};
  return form.shader()->GenerateCode(ctx, code);
}

// For generation that must succeed. A failure is reported with the form's label, and the record is
// still returned, so later checks run on an empty one.
GeneratedCode Code(const Form& form) {
  GeneratedCode code;
  const absl::Status status = Generate(form, &code);
  EXPECT_TRUE(status.ok()) << form.label << ": " << status;
  return code;
}

// The refusal's message; the record stays as it was.
std::string Refusal(const Form& form) {
  GeneratedCode code;
  // A marker text shows whether a refused call wrote into the record. The shown shaders fill a
  // local record and move it out only on success.
  code.source_code = "untouched";
  const absl::Status status = Generate(form, &code);
  EXPECT_TRUE(absl::IsInvalidArgument(status)) << form.label << ": " << status;
  EXPECT_EQ(code.source_code, "untouched") << form.label;
  return std::string(status.message());
}

// Linear search by name, returning null when the name is absent. Callers that dereference the
// result assume the parameter exists.
const Variable* Parameter(const GeneratedCode& code, const std::string& name) {
  for (const Variable& v : code.parameters) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Returns the names in declaration order. ElementsAre checks that order, so reordering a shader's
// parameter list breaks these tests.
std::vector<std::string> ParameterNames(const GeneratedCode& code) {
  std::vector<std::string> names;
  for (const Variable& v : code.parameters) names.push_back(v.name);
  return names;
}

// Shape of a transform matrix: one row of four pixels, each holding one matrix row in its four
// channels.
const Shape kMatrix = {1, 1, 4, 4};

// Defaults that pass the index check on 9 values: three landmarks of 3 values each, pairs (0, 1)
// and (1, 2), and rotation indices 0 and 1.
LandmarksToTransformMatrixV1Attributes V1(int dimensions = 3) {
  LandmarksToTransformMatrixV1Attributes attr;
  attr.dimensions = dimensions;
  attr.landmarks_range = 256;
  attr.left_rotation_idx = 0;
  attr.right_rotation_idx = 1;
  attr.bbox_size_multiplier = 1.5f;
  attr.input_hw = HW(256, 256);
  attr.output_hw = HW(128, 128);
  attr.subset = {{0, 1}, {1, 2}};
  return attr;
}

// Builds pairs (i, i + 1) for each i below `pairs`, with right index 2. The input therefore needs
// max(pairs + 1, 3) landmarks: 3 for the default, 11 for ten pairs.
LandmarksToTransformMatrixV2Attributes V2(int pairs = 2) {
  LandmarksToTransformMatrixV2Attributes attr;
  for (int i = 0; i < pairs; ++i) attr.subset_idxs.push_back({i, i + 1});
  attr.left_rotation_idx = 0;
  attr.right_rotation_idx = 2;
  attr.target_rotation_radians = 0.5f;
  attr.output_height = 192;
  attr.output_width = 256;
  attr.scale_x = 1.25f;
  attr.scale_y = 1.5f;
  return attr;
}

// Only the output size varies; a zero height or width is the refused case.
AlignmentPointsToTransformMatrixAttributes Alignment(int h, int w) {
  AlignmentPointsToTransformMatrixAttributes attr;
  attr.output_size = HW(h, w);
  attr.scale_x = 1.0f;
  attr.scale_y = 1.0f;
  return attr;
}

// Version 1 is the accepted one; the refusal cases use version 2 and a zero height.
RoIToTransformMatrixAttributes Roi(int h, int w, int version) {
  RoIToTransformMatrixAttributes attr;
  attr.output_size = HW(h, w);
  attr.version = version;
  return attr;
}

TransformLandmarksAttributes Landmarks(int dimensions, float scale) {
  TransformLandmarksAttributes attr;
  attr.dimensions = dimensions;
  attr.scale = scale;
  attr.version = 1;
  return attr;
}

// The 5x7 output size matches the {1, 5, 7, 3} output shapes used with it. The flag is stored in
// align_corners.
TransformTensorBilinearAttributes Bilinear(bool half_pixel, int version = 1) {
  TransformTensorBilinearAttributes attr;
  attr.output_size = HW(5, 7);
  attr.align_corners = half_pixel;
  attr.version = version;
  return attr;
}

// A 2x2 window; the replace value is the only parameter the shader emits.
KeepIfMax2dPt2Attributes Keep(float replace) {
  KeepIfMax2dPt2Attributes attr;
  attr.kernel_height = 2;
  attr.kernel_width = 2;
  attr.replace_value = replace;
  return attr;
}

// Factory functions, so a Form can take them as its shader and each Generate call gets a new
// instance.
const auto kLandmarksMatrix = NewLandmarksToTransformMatrixNodeShader;
const auto kAlignment = NewAlignmentPointsToTransformMatrixNodeShader;
const auto kRoi = NewRoIToTransformMatrixNodeShader;
const auto kKeep = NewKeepIfMax2dPt2NodeShader;
const auto kTransformLandmarks = NewTransformLandmarksNodeShader;
const auto kBilinear = NewTransformTensorBilinearNodeShader;

TEST(LandmarksMatrixTextTest, VersionsAndTheirParameters) {
  const GeneratedCode v1 =
      Code({"v1", kLandmarksMatrix, V1(), {{1, 1, 1, 9}}, kMatrix});
  // Names and order must match the v1 branch's list, including the two input-shape values that the
  // landmark reads divide by.
  EXPECT_THAT(ParameterNames(v1),
              ElementsAre("dimensions", "landmarks_range", "left_rotation_idx",
                          "right_rotation_idx", "bbox_size_multiplier",
                          "input_h", "input_w", "output_h", "output_w",
                          "subset", "subset_size", "input_data_0_w",
                          "input_data_0_c"));
  // The matrix builders run as a single invocation.
  EXPECT_EQ(v1.workload, Vec3<uint32_t>(1, 1, 1));
  EXPECT_EQ(v1.workgroup, Vec3<uint32_t>(1, 1, 1));
  // The CPU's atan of the slope, not a plain atan2.
  EXPECT_THAT(v1.source_code, HasSubstr("if (angle > 1.5707964) angle -= "));

  // Ten pairs over 478 landmarks, the count of a face mesh.
  const GeneratedCode v2 =
      Code({"v2", kLandmarksMatrix, V2(10), {{1, 1, 1, 1434}}, kMatrix});
  EXPECT_THAT(ParameterNames(v2),
              ElementsAre("dimensions", "scale_x", "scale_y",
                          "left_rotation_idx", "right_rotation_idx",
                          "target_rotation_radians", "output_width",
                          "output_height", "subset_idxs", "subset_idxs_size",
                          "multiplier", "input_data_0_w", "input_data_0_c"));
  // Both the array and its size follow the ten pairs of V2(10).
  EXPECT_EQ(std::get<int32_t>(Parameter(v2, "subset_idxs_size")->value), 10);
  EXPECT_EQ(std::get<std::vector<Vec2<int32_t>>>(
                Parameter(v2, "subset_idxs")->value)
                .size(),
            10u);
  EXPECT_EQ(std::get<float>(Parameter(v2, "output_width")->value), 256.0f);
  // "dimensions" is 3 whatever the payload: version 2 has none.
  EXPECT_EQ(std::get<int32_t>(Parameter(v2, "dimensions")->value), 3);
  // The box starts from the first point, not from +-100000.
  EXPECT_THAT(v2.source_code, Not(HasSubstr("100000")));
  // The multiplier is applied to each landmark as it is read.
  EXPECT_THAT(v2.source_code, HasSubstr("*= $multiplier$"));

  // The unfolded [1, N, 3] form reads by flat index too.
  Code({"v2 unfolded", kLandmarksMatrix, V2(), {{1, 1, 5, 3}}, kMatrix});
  // Twelve values in a 3x2 grid with 2 channels. Landmark 1 starts at element 3, channel 1 of
  // pixel (1, 0), and ends at channel 0 of pixel (0, 1), so one landmark can span two pixels.
  Code({"v2 spread", kLandmarksMatrix, V2(), {{1, 3, 2, 2}}, kMatrix});
}

// Each refusal is matched by its exact message. 1000 values are not a multiple of 3, a second
// input is refused, index 5 needs element 16 of 15, -1 fails the lower bound, and an empty subset
// fails on its own. The landmark count in the message is values / 3.
TEST(LandmarksMatrixTextTest, Refusals) {
  LandmarksToTransformMatrixV2Attributes far = V2();
  far.subset_idxs.push_back({1, 5});
  LandmarksToTransformMatrixV1Attributes negative = V1();
  negative.left_rotation_idx = -1;
  LandmarksToTransformMatrixV2Attributes empty = V2();
  empty.subset_idxs.clear();
  const struct {
    Form form;
    std::string message;
  } kCases[] = {
      {{"v1 dimensions 2", kLandmarksMatrix, V1(2), {{1, 1, 1, 9}}, kMatrix},
       "This case is not supported by LandmarksToTransformMatrix v1"},
      {{"v2 1000", kLandmarksMatrix, V2(), {{1, 1, 1, 1000}}, kMatrix},
       "This case is not supported by LandmarksToTransformMatrixV2"},
      {{"v2 two inputs",
        kLandmarksMatrix,
        V2(),
        {{1, 1, 1, 9}, {1, 1, 1, 9}},
        kMatrix},
       "This case is not supported by LandmarksToTransformMatrixV2"},
      {{"v2 index 5 of 5", kLandmarksMatrix, far, {{1, 1, 1, 15}}, kMatrix},
       "LandmarksToTransformMatrix: a landmark index is outside the 5 "
       "landmarks of the input, or the subset is empty"},
      {{"v1 negative", kLandmarksMatrix, negative, {{1, 1, 1, 9}}, kMatrix},
       "LandmarksToTransformMatrix: a landmark index is outside the 3 "
       "landmarks of the input, or the subset is empty"},
      {{"v2 empty subset", kLandmarksMatrix, empty, {{1, 1, 1, 9}}, kMatrix},
       "LandmarksToTransformMatrix: a landmark index is outside the 3 "
       "landmarks of the input, or the subset is empty"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Refusal(c.form), c.message) << c.form.label;
  }
}

// The alignment and RoI builders pass their sizes as float parameters and run once.
TEST(CustomTextTest, MatrixBuildersParameters) {
  const GeneratedCode alignment =
      Code({"alignment", kAlignment, Alignment(256, 256), {{1, 1, 1, 4}},
            kMatrix});
  EXPECT_THAT(ParameterNames(alignment),
              ElementsAre("_output_size_h", "_output_size_w",
                          "_target_rotation", "_scale_x", "_scale_y",
                          "_shift_x", "_shift_y"));
  EXPECT_EQ(std::get<float>(Parameter(alignment, "_output_size_h")->value),
            256.0f);
  EXPECT_EQ(std::get<float>(Parameter(alignment, "_output_size_w")->value),
            256.0f);
  EXPECT_EQ(alignment.workload, Vec3<uint32_t>(1, 1, 1));

  const GeneratedCode roi =
      Code({"roi", kRoi, Roi(224, 224, 1), {{1, 1, 1, 4}}, kMatrix});
  // The RoI builder's only parameters are its two output sizes.
  EXPECT_THAT(ParameterNames(roi), ElementsAre("os_h", "os_w"));
  EXPECT_EQ(std::get<float>(Parameter(roi, "os_h")->value), 224.0f);
  EXPECT_EQ(std::get<float>(Parameter(roi, "os_w")->value), 224.0f);
  EXPECT_EQ(roi.workload, Vec3<uint32_t>(1, 1, 1));
}

// Two equal {1, 8, 6, 5} inputs. Unlike the matrix builders, the keep shader works per element
// with automatic input and output.
TEST(CustomTextTest, KeepIfMaxRunsPerElement) {
  const GeneratedCode keep =
      Code({"keep", kKeep, Keep(-1.0f), {{1, 8, 6, 5}, {1, 8, 6, 5}},
            {1, 8, 6, 5}});
  // Derived from the output: one invocation per slice of every pixel.
  EXPECT_EQ(keep.workload, Vec3<uint32_t>(0, 0, 0));
  ASSERT_THAT(ParameterNames(keep), ElementsAre("replace_value"));
  EXPECT_EQ(std::get<float>(keep.parameters[0].value), -1.0f);
  // With AUTO, the text sees value_0 and value_1 for each element and writes value_0 back.
  EXPECT_EQ(keep.input, IoMode::AUTO);
  EXPECT_EQ(keep.output, IoMode::AUTO);
  // The literal is the 2^-18 tolerance used by the comparison.
  EXPECT_THAT(keep.source_code, HasSubstr("keep_eps = 3.814697265625e-6"));
}

// A scale of 1 drops both the parameter and the multiply from the text. Any other scale adds the
// multiply to the w term of the x and y rows.
TEST(CustomTextTest, TransformLandmarksScaleAndBilinearHalfPixel) {
  const GeneratedCode unscaled =
      Code({"scale 1", kTransformLandmarks, Landmarks(2, 1.0f),
            {{1, 1, 1, 8}, kMatrix}, {1, 1, 1, 8}});
  EXPECT_THAT(unscaled.parameters, IsEmpty());
  EXPECT_THAT(unscaled.source_code, Not(HasSubstr("$scale$")));
  const GeneratedCode scaled =
      Code({"scale 0.5", kTransformLandmarks, Landmarks(2, 0.5f),
            {{1, 1, 1, 8}, kMatrix}, {1, 1, 1, 8}});
  ASSERT_THAT(ParameterNames(scaled), ElementsAre("scale"));
  EXPECT_EQ(std::get<float>(scaled.parameters[0].value), 0.5f);
  EXPECT_THAT(scaled.source_code, HasSubstr("x_transform.w *= $scale$;\n"));
  EXPECT_THAT(scaled.source_code, HasSubstr("y_transform.w *= $scale$;\n"));
  // Three values: the next slice is read only inside the tensor.
  const GeneratedCode three =
      Code({"dims 3", kTransformLandmarks, Landmarks(3, 1.0f),
            {{1, 1, 1, 3}, kMatrix}, {1, 1, 1, 3}});
  // With three values per landmark, the only parameter is the slice count of input 0, expected to
  // be 1 for three channels.
  ASSERT_THAT(ParameterNames(three), ElementsAre("input_data_0_s"));
  EXPECT_EQ(std::get<int32_t>(three.parameters[0].value), 1);

  const GeneratedCode plain =
      Code({"bilinear", kBilinear, Bilinear(false),
            {{1, 9, 11, 3}, kMatrix}, {1, 5, 7, 3}});
  // Without the flag, the input's height and width are the only parameters and no half-pixel
  // offset appears.
  EXPECT_THAT(ParameterNames(plain),
              ElementsAre("input_data_0_h", "input_data_0_w"));
  EXPECT_THAT(plain.source_code, Not(HasSubstr("- 0.5;")));
  // HasSubstr matches exactly, so the read of matrix row 1 must sit right before the coordinate is
  // built, with the blank line and indentation as shown.
  EXPECT_THAT(plain.source_code,
              HasSubstr("$input_data_1[1, 0, 0]$;\n      \n      vec4 "
                        "before_transform_coord_2d"));
  // The fourth corner is read only when both x1 + 1 and y1 + 1 lie inside input 0.
  EXPECT_THAT(plain.source_code,
              HasSubstr("        if (x1 + 1 >= 0 && x1 + 1 < "
                        "$input_data_0_w$ && y1 + 1 >= 0 && y1 + 1 < "
                        "$input_data_0_h$) {\n"
                        "          q_22 = $input_data_0[x1 + 1, y1 + 1, "
                        "gid.z]$;\n"));
  const GeneratedCode half =
      Code({"bilinear half", kBilinear, Bilinear(true),
            {{1, 9, 11, 3}, kMatrix}, {1, 5, 7, 3}});
  // With align_corners set, the first row's offset gains the 0.5 terms and the final - 0.5.
  EXPECT_THAT(half.source_code,
              HasSubstr("first_line.w += first_line.x * 0.5 + first_line.y * "
                        "0.5 - 0.5;\n"));
}

// Exact messages for each shader, trailing full stops included. The cases are zero sizes,
// unsupported versions, four dimensions for transform landmarks, a 4x3 matrix instead of 4x4, and
// pooled maxima whose shape differs from the input.
TEST(CustomTextTest, Refusals) {
  const struct {
    Form form;
    std::string message;
  } kCases[] = {
      {{"alignment 0", kAlignment, Alignment(0, 256), {{1, 1, 1, 4}}, kMatrix},
       "This case is not supported by AlignmentPointsToTransformMatrix"},
      {{"roi v2", kRoi, Roi(224, 224, 2), {{1, 1, 1, 4}}, kMatrix},
       "This case is not supported by ROI_TO_TRANSFORM_MATRIX"},
      {{"roi 0", kRoi, Roi(0, 224, 1), {{1, 1, 1, 4}}, kMatrix},
       "This case is not supported by ROI_TO_TRANSFORM_MATRIX"},
      {{"landmarks dims 4", kTransformLandmarks, Landmarks(4, 1.0f),
        {{1, 1, 1, 8}, kMatrix}, {1, 1, 1, 8}},
       "This case is not supported by TransformLandmarks"},
      {{"bilinear 4x3", kBilinear, Bilinear(false),
        {{1, 9, 11, 3}, {1, 1, 4, 3}}, {1, 5, 7, 3}},
       "This case is not supported by TransformTensorBilinear."},
      {{"bilinear v2", kBilinear, Bilinear(false, 2),
        {{1, 9, 11, 3}, kMatrix}, {1, 5, 7, 3}},
       "This case is not supported by TransformTensorBilinear."},
      {{"keep shapes", kKeep, Keep(0.0f), {{1, 8, 6, 4}, {1, 4, 3, 4}},
        {1, 8, 6, 4}},
       "KeepIfMax2D takes an input and its pooled maxima of the same shape."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Refusal(c.form), c.message) << c.form.label;
  }
  // A payload of another type, or none.
  for (const auto& shader : {kLandmarksMatrix, kAlignment, kRoi, kKeep,
                             kTransformLandmarks, kBilinear}) {
    // An empty payload, a value of the kernel width's type, and a string. None is any shader's
    // attribute type, so every shader must give the type message whatever the shapes.
    for (const std::any& attr : {std::any(), std::any(Keep(0.0f).kernel_width),
                                 std::any(std::string("attributes"))}) {
      EXPECT_EQ(Refusal({"wrong payload", shader, attr,
                         {{1, 1, 1, 4}, kMatrix}, kMatrix}),
                "Incorrect attributes' type.");
    }
  }
}

// Registering into an empty map creates one list per operation name, six in all, each holding one
// shader.
TEST(RegisterCustomOpsTest, AppendsOneShaderPerName) {
  NodeShaderMap empty;
  RegisterCustomOps(&empty);
  ASSERT_EQ(empty.size(), 6u);
  for (const char* name :
       {"alignment_points_to_transform_matrix", "keep_if_max_2d_pt2",
        "landmarks_to_transform_matrix", "roi_to_transform_matrix",
        "transform_landmarks", "transform_tensor_bilinear"}) {
    ASSERT_TRUE(empty.contains(name)) << name;
    EXPECT_EQ(empty.at(name).size(), 1u) << name;
  }
  // The bilinear one is the bilinear shader: it accepts its node.
  Form bilinear = {"bilinear", [] { return nullptr; }, Bilinear(false),
                   {{1, 9, 11, 3}, kMatrix}, {1, 5, 7, 3}};
  const GpuInfo gpu_info;
  const std::string type = "transform_tensor_bilinear";
  GeneratedCode code;
  // Calling the registered instance with its own type and a valid payload shows that the list
  // holds the bilinear shader, not some other shader.
  EXPECT_TRUE(empty.at(type)[0]
                  ->GenerateCode({&gpu_info, CompilationOptions(), type,
                                  bilinear.attr, bilinear.inputs,
                                  {bilinear.output}},
                                 &code)
                  .ok());

  // An existing list keeps its entries first; registration only appends, here after an unrelated
  // shader.
  NodeShaderMap existing;
  existing["roi_to_transform_matrix"].push_back(
      NewTransformLandmarksNodeShader());
  const NodeShader* first = existing["roi_to_transform_matrix"][0].get();
  RegisterCustomOps(&existing);
  ASSERT_EQ(existing.at("roi_to_transform_matrix").size(), 2u);
  EXPECT_EQ(existing.at("roi_to_transform_matrix")[0].get(), first);
}

// Each form goes through generation and then ExpectCompilesEveryWay, with both landmark versions
// included.
TEST(CustomCompileTest, EveryFormCompilesForVulkan) {
  // A multiplier of 2, combined with the unfolded {1, 1, 5, 3} layout.
  LandmarksToTransformMatrixV2Attributes folded = V2();
  folded.multiplier = 2.0f;
  const std::vector<Form> forms = {
      {"landmarks v1", kLandmarksMatrix, V1(), {{1, 1, 1, 9}}, kMatrix},
      {"landmarks v2", kLandmarksMatrix, folded, {{1, 1, 5, 3}}, kMatrix},
      {"alignment", kAlignment, Alignment(256, 256), {{1, 1, 1, 4}}, kMatrix},
      {"roi", kRoi, Roi(224, 224, 1), {{1, 1, 1, 4}}, kMatrix},
      {"keep", kKeep, Keep(-1.0f), {{1, 8, 6, 5}, {1, 8, 6, 5}}, {1, 8, 6, 5}},
      {"landmarks 2", kTransformLandmarks, Landmarks(2, 0.5f),
       {{1, 1, 1, 8}, kMatrix}, {1, 1, 1, 8}},
      {"landmarks 3", kTransformLandmarks, Landmarks(3, 1.0f),
       {{1, 1, 1, 15}, kMatrix}, {1, 1, 1, 15}},
      {"bilinear", kBilinear, Bilinear(true), {{1, 9, 11, 3}, kMatrix},
       {1, 5, 7, 3}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.label);
    GeneratedCode generated;
    ASSERT_TRUE(Generate(form, &generated).ok());
    // A zero workload, such as the keep form leaves, is replaced by a fixed 4x3x2 grid before
    // compiling.
    if (generated.workload == Vec3<uint32_t>(0, 0, 0)) {
      generated.workload = Vec3<uint32_t>(4, 3, 2);
    }
    ExpectCompilesEveryWay(generated, form.inputs, form.output);
  }
}

}  // namespace
}  // namespace custom_ops_test
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
