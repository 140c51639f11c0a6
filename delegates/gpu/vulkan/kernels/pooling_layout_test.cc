// The pooling, unpooling, LSTM, reduction, layout and resampling node
// shaders: their text where it is fixed, the variant each shape takes, their
// refusals, and every variant through the code generator and the Vulkan
// GLSL compiler at both precisions, in buffers and textures, for Vulkan 1.0
// and 1.1. Results on the device are the delegate road's tests.

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/data_type.h"
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"
#include "delegates/gpu/vulkan/kernels/compile_for_test.h"
#include "delegates/gpu/vulkan/kernels/lstm.h"
#include "delegates/gpu/vulkan/kernels/mean.h"
#include "delegates/gpu/vulkan/kernels/pad.h"
#include "delegates/gpu/vulkan/kernels/pooling.h"
#include "delegates/gpu/vulkan/kernels/resampler.h"
#include "delegates/gpu/vulkan/kernels/reshape.h"
#include "delegates/gpu/vulkan/kernels/resize.h"
#include "delegates/gpu/vulkan/kernels/slice.h"
#include "delegates/gpu/vulkan/kernels/softmax.h"
#include "delegates/gpu/vulkan/kernels/tile.h"
#include "delegates/gpu/vulkan/shader_compiler.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/operations.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace pooling_layout_test {
namespace {

using ::sorvane::Axis;
using ::sorvane::BHWC;
using ::sorvane::HW;
using ::sorvane::MaxUnpooling2DAttributes;
using ::sorvane::MeanAttributes;
using ::sorvane::PadAttributes;
using ::sorvane::PaddingContentType;
using ::sorvane::Pooling2DAttributes;
using ::sorvane::PoolingType;
using ::sorvane::ReshapeAttributes;
using ::sorvane::Resize2DAttributes;
using ::sorvane::SamplingType;
using ::sorvane::SliceAttributes;
using ::sorvane::SoftmaxAttributes;
using ::testing::HasSubstr;
using ::testing::Not;
using Shape = std::array<int64_t, 4>;

// One node for a shader.
struct Form {
  // Names the case in traces and failures and is also passed to the generator as the node type.
  std::string label;
  // A factory, so each generation runs on a fresh shader.
  std::function<std::unique_ptr<NodeShader>()> shader;
  // Read by each shader with any_cast; forms for shaders that take no attributes pass an empty
  // any.
  std::any attr;
  // Shapes in batch, height, width, channels order, one per input; outputs below are the same.
  std::vector<Shape> inputs;
  std::vector<Shape> outputs;
};

absl::Status Generate(const Form& form, const GpuInfo& gpu_info,
                      GeneratedCode* code) {
  const std::string type = form.label;
  // The context is built field by field in this order: device, default compile options, type name,
  // attributes, input shapes, output shapes.
  const GenerationContext ctx = {&gpu_info,   CompilationOptions(),
                                 type,        form.attr,
                                 form.inputs, form.outputs};
  // The status is returned as is so the refusal tests can compare its code and message.
  return form.shader()->GenerateCode(ctx, code);
}

GeneratedCode Code(const Form& form, const GpuInfo& gpu_info = GpuInfo()) {
  GeneratedCode code;
  const absl::Status status = Generate(form, gpu_info, &code);
  // EXPECT rather than ASSERT: a failing form reports its label and status and the test goes on
  // with whatever code the generator left.
  EXPECT_TRUE(status.ok()) << form.label << ": " << status;
  return code;
}

Pooling2DAttributes Pool(PoolingType type, int k, int s, int pad,
                         bool indices = false) {
  // Square kernel and stride, with equal padding before and after on both axes; the pooling shader
  // reads only the prepended part.
  Pooling2DAttributes attr;
  attr.type = type;
  attr.kernel = HW(k, k);
  attr.strides = HW(s, s);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  attr.output_indices = indices;
  return attr;
}

MaxUnpooling2DAttributes Unpool(int k, int s) {
  // No padding, so the offset is (0, 0) and each window starts at a multiple of the stride.
  MaxUnpooling2DAttributes attr;
  attr.kernel = HW(k, k);
  attr.strides = HW(s, s);
  attr.padding.prepended = HW(0, 0);
  attr.padding.appended = HW(0, 0);
  return attr;
}

MeanAttributes MeanOver(std::set<Axis> axes) {
  MeanAttributes attr;
  attr.dims = std::move(axes);
  return attr;
}

SoftmaxAttributes Channels() {
  SoftmaxAttributes attr;
  attr.axis = Axis::CHANNELS;
  return attr;
}

PadAttributes Padding(PaddingContentType type, BHWC prepended,
                      BHWC appended) {
  PadAttributes attr;
  attr.type = type;
  attr.prepended = prepended;
  attr.appended = appended;
  return attr;
}

Resize2DAttributes ResizeTo(int h, int w, SamplingType type, bool align,
                            bool half) {
  Resize2DAttributes attr;
  attr.new_shape = HW(h, w);
  attr.type = type;
  attr.align_corners = align;
  attr.half_pixel_centers = half;
  return attr;
}

SliceAttributes Strided(BHWC starts, BHWC ends, BHWC strides) {
  SliceAttributes attr;
  attr.starts = starts;
  attr.ends = ends;
  attr.strides = strides;
  return attr;
}

ReshapeAttributes NewShape(int b, int h, int w, int c) {
  ReshapeAttributes attr;
  attr.new_shape = BHWC(b, h, w, c);
  return attr;
}

// A Vulkan 1.1 device with subgroup arithmetic and limits of 1024.
GpuInfo SubgroupDevice(uint32_t subgroup) {
  // Both the packed version and the major and minor fields are set; the Vulkan 1.0 check in the
  // mean test lowers only the minor field. 32768 bytes of shared memory leave room for 64 tile
  // sums of 16 bytes each.
  GpuInfo gpu_info;
  gpu_info.gpu_api = GpuApi::kVulkan;
  gpu_info.vulkan_info.api_version = VK_MAKE_API_VERSION(0, 1, 1, 0);
  gpu_info.vulkan_info.api_version_major = 1;
  gpu_info.vulkan_info.api_version_minor = 1;
  gpu_info.vulkan_info.subgroup_size = subgroup;
  gpu_info.vulkan_info.supports_subgroup_arithmetic = true;
  gpu_info.vulkan_info.max_compute_work_group_invocations = 1024;
  gpu_info.vulkan_info.max_compute_work_group_size[0] = 1024;
  gpu_info.vulkan_info.max_compute_work_group_size[1] = 1024;
  gpu_info.vulkan_info.max_compute_work_group_size[2] = 64;
  gpu_info.vulkan_info.max_compute_shared_memory_size = 32768;
  return gpu_info;
}

// Function names decay to pointers, which fit Form::shader's std::function.
const auto kPool = NewPoolingNodeShader;
const auto kUnpool = NewMaxUnpoolingNodeShader;
const auto kMean = NewMeanNodeShader;
const auto kSoftmax = NewSoftmaxNodeShader;

TEST(PoolingTextTest, AverageWindowsInsideOrCounted) {
  // A 4 x 4 input with kernel 2, stride 2 and no padding keeps every window inside, so the fixed
  // divisor is expected and no counter.
  const Shape in = {1, 4, 4, 8};
  const std::string free_text =
      Code({"pool", kPool, Pool(PoolingType::AVERAGE, 2, 2, 0), {in},
            {{1, 2, 2, 8}}})
          .source_code;
  EXPECT_THAT(free_text, HasSubstr("value_0 /= float($window_h$ * "
                                   "$window_w$);"));
  EXPECT_THAT(free_text, Not(HasSubstr("window_size")));
  // Padding 1 with kernel 2, stride 2 (output 3) and with kernel 3, stride 1 (output 4) both put
  // windows over the border, so the counted body is expected.
  for (const auto& [k, s, pad, out] :
       {std::tuple{2, 2, 1, 3}, std::tuple{3, 1, 1, 4}}) {
    SCOPED_TRACE(absl::StrCat("k", k, " pad ", pad));
    const GeneratedCode code =
        Code({"pool", kPool, Pool(PoolingType::AVERAGE, k, s, pad), {in},
              {{1, out, out, 8}}});
    EXPECT_THAT(code.source_code, HasSubstr("window_size++;"));
    // A window over nothing gives 0, never 0 / 0.
    EXPECT_THAT(code.source_code,
                HasSubstr("value_0 = window_size > 0 ? value_0 / "
                          "float(window_size) : vec4(0.0);"));
    EXPECT_EQ(code.input, IoMode::DECLARE_ONLY);
    EXPECT_EQ(code.output, IoMode::AUTO);
    // Six parameters in build order; the offset holds the prepended padding, here (pad, pad).
    ASSERT_EQ(code.parameters.size(), 6u);
    EXPECT_EQ(code.parameters[2].name, "stride");
    EXPECT_EQ(std::get<Vec2<int32_t>>(code.parameters[3].value),
              Vec2<int32_t>(pad, pad));
  }
}

TEST(PoolingTextTest, MaxStartsAtTheLowestFloatAndIndicesAreFloats) {
  const Shape in = {1, 4, 4, 8};
  const Shape out = {1, 2, 2, 8};
  const std::string plain =
      Code({"pool", kPool, Pool(PoolingType::MAX, 2, 2, 0), {in}, {out}})
          .source_code;
  // The lowest finite float is expected as the start, and no infinity expression appears in the
  // text.
  EXPECT_THAT(plain, HasSubstr("value_0 = vec4(-3.402823466e+38);"));
  EXPECT_THAT(plain, HasSubstr("bvec4 greater = greaterThan(input_, "
                               "value_0);"));
  EXPECT_THAT(plain, Not(HasSubstr("value_1")));
  EXPECT_THAT(plain, Not(HasSubstr("1.0f / 0.0f")));
  // Two outputs are given because indices need a second one.
  const std::string indexed =
      Code({"pool", kPool, Pool(PoolingType::MAX, 2, 2, 0, true), {in},
            {out, out}})
          .source_code;
  EXPECT_THAT(indexed, HasSubstr("highp vec4 value_1 = vec4(0.1);"));
  EXPECT_THAT(indexed, HasSubstr("float window_index = float(a * $window_w$ "
                                 "+ b) + 0.1;"));
  EXPECT_THAT(indexed, HasSubstr("value_1 = mix(value_1, vec4(window_index), "
                                 "greater);"));
  // Indices stay floats throughout the max text: no integer vector appears.
  EXPECT_THAT(indexed, Not(HasSubstr("ivec4")));
}

TEST(PoolingTextTest, UnpoolingReadsTheWindowItsPositionIsIn) {
  // Two 2 x 2 inputs (values, indices) are unpooled to 4 x 4 with kernel and stride 2.
  const GeneratedCode code =
      Code({"unpool", kUnpool, Unpool(2, 2), {{1, 2, 2, 4}, {1, 2, 2, 4}},
            {{1, 4, 4, 4}}});
  // Output (3, 1): pooled element (1, 0), offset (1, 1), index 1 * 2 + 1.
  EXPECT_THAT(code.source_code,
              HasSubstr("ivec2 coord = (gid.xy + $offset$) / $stride$;"));
  EXPECT_THAT(code.source_code,
              HasSubstr("int t_index = t.y * $window_w$ + t.x;"));
  EXPECT_THAT(code.source_code,
              HasSubstr("ivec4 indices = ivec4($input_data_1[coord.x, "
                        "coord.y, gid.z]$);"));
  // This guard zeroes positions that fall past a kernel smaller than its stride.
  EXPECT_THAT(code.source_code, HasSubstr("t.x < $window_w$ && t.y < "
                                          "$window_h$"));
  EXPECT_EQ(code.output, IoMode::AUTO);
}

TEST(PoolingTextTest, Refusals) {
  struct Row {
    Form form;
    absl::StatusCode code;
    const char* message;
  };
  const Shape in = {1, 4, 4, 8};
  const Shape out = {1, 2, 2, 8};
  // Kernel 2 under padding 3 fails the max check; UNDEFINED reaches the final else; kernel 3 over
  // stride 2 overlaps; LSTM gates of 20 channels are not four times a state of 6, which would be
  // 24.
  const Row rows[] = {
      {{"max padding 3 over kernel 2", kPool,
        Pool(PoolingType::MAX, 2, 2, 3), {in}, {out}},
       absl::StatusCode::kInvalidArgument, "Padding is bigger than kernel."},
      {{"undefined type", kPool, Pool(PoolingType::UNDEFINED, 2, 2, 0), {in},
        {out}},
       absl::StatusCode::kInvalidArgument, "Incorrect attributes' type."},
      {{"unpooling 3x3 stride 2", kUnpool, Unpool(3, 2), {out, out}, {in}},
       absl::StatusCode::kUnimplemented,
       "Max unpooling with a kernel larger than its stride is not "
       "supported."},
      {{"lstm state of 6, gates of 20", NewLstmNodeShader, std::any(),
        {{1, 1, 1, 20}, {1, 1, 1, 6}}, {{1, 1, 1, 6}, {1, 1, 1, 6}}},
       absl::StatusCode::kInvalidArgument,
       "LSTM gates must have four times the state's channels, and both "
       "outputs the state's."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form.label);
    GeneratedCode code;
    // A preset text shows whether a refused form wrote into the caller's code.
    code.source_code = "untouched";
    const absl::Status status = Generate(row.form, GpuInfo(), &code);
    EXPECT_EQ(status.code(), row.code) << status;
    EXPECT_EQ(status.message(), row.message);
    EXPECT_EQ(code.source_code, "untouched");
  }
}

TEST(LstmTextTest, WholeSlicesOrChannelByChannel) {
  // A state of 4 channels gives gates of 16 = 4 x 4, one whole slice per gate, and the text is
  // expected to step by $workload_z$ with no parameters.
  const GeneratedCode four =
      Code({"lstm", NewLstmNodeShader, std::any(),
            {{1, 2, 2, 16}, {1, 2, 2, 4}}, {{1, 2, 2, 4}, {1, 2, 2, 4}}});
  EXPECT_THAT(four.source_code, HasSubstr("int c3 = 3 * $workload_z$;"));
  EXPECT_TRUE(four.parameters.empty());
  // A state of 6 splits gates across slices, so the text reads lane by lane and carries 6 as its
  // only parameter.
  const GeneratedCode six =
      Code({"lstm", NewLstmNodeShader, std::any(),
            {{1, 2, 2, 24}, {1, 2, 2, 6}}, {{1, 2, 2, 6}, {1, 2, 2, 6}}});
  EXPECT_THAT(six.source_code, Not(HasSubstr("workload_z")));
  EXPECT_THAT(six.source_code,
              HasSubstr("gate_2[i] = $input_data_0[gid.x, gid.y, g2 / 4]$[g2 "
                        "% 4];"));
  ASSERT_EQ(six.parameters.size(), 1u);
  EXPECT_EQ(std::get<int32_t>(six.parameters[0].value), 6);
}

TEST(MeanTextTest, VariantsByDeviceAndShape) {
  // Shape and device pick the variant: the 32-lane device takes subgroups for a 64 x 64 plane, the
  // 16-lane device tiles it, and other shapes take the trivial mean.
  const MeanAttributes plane = MeanOver({Axis::HEIGHT, Axis::WIDTH});
  const GpuInfo wide = SubgroupDevice(32);
  const GpuInfo narrow = SubgroupDevice(16);
  {
    SCOPED_TRACE("64x64x8 on 32 lanes: subgroups");
    const GeneratedCode code =
        Code({"mean", kMean, plane, {{1, 64, 64, 8}}, {{1, 1, 1, 8}}}, wide);
    // 8 channels make 2 slices, hence a workload z of 2; 1024 invocations in the 32 x 32 group
    // over 32-lane subgroups give the 32 expected subgroup sums.
    EXPECT_EQ(code.workgroup, Vec3<uint32_t>(32, 32, 1));
    EXPECT_EQ(code.workload, Vec3<uint32_t>(32, 32, 2));
    ASSERT_EQ(code.shared_variables.size(), 1u);
    EXPECT_EQ(code.shared_variables[0].name, "subgroup_sums");
    EXPECT_EQ(std::get<std::vector<Vec4<float>>>(
                  code.shared_variables[0].value)
                  .size(),
              32u);
    EXPECT_THAT(code.source_code, HasSubstr("subgroupAdd(value)"));
    EXPECT_THAT(code.source_code,
                HasSubstr("i < gl_NumSubgroups; i += gl_SubgroupSize"));
    EXPECT_EQ(code.output, IoMode::DECLARE_ONLY);
  }
  {
    SCOPED_TRACE("16x16x8 on 32 lanes: the plane is the work group");
    const GeneratedCode code =
        Code({"mean", kMean, plane, {{1, 16, 16, 8}}, {{1, 1, 1, 8}}}, wide);
    // A plane smaller than the 32 x 32 group is expected to get one group of its own size.
    EXPECT_EQ(code.workgroup, Vec3<uint32_t>(16, 16, 1));
    EXPECT_EQ(code.workload, Vec3<uint32_t>(16, 16, 2));
  }
  {
    SCOPED_TRACE("64x64x8 on 16 lanes: tiles");
    const GeneratedCode code =
        Code({"mean", kMean, plane, {{1, 64, 64, 8}}, {{1, 1, 1, 8}}}, narrow);
    // An 8 x 8 group with one shared sum per invocation: 64 sums, each stored at its tile's place
    // in the grid.
    EXPECT_EQ(code.workload, Vec3<uint32_t>(8, 8, 2));
    EXPECT_EQ(code.workgroup, Vec3<uint32_t>(8, 8, 1));
    ASSERT_EQ(code.shared_variables.size(), 1u);
    EXPECT_EQ(code.shared_variables[0].name, "tile_sum");
    EXPECT_EQ(std::get<std::vector<Vec4<float>>>(
                  code.shared_variables[0].value)
                  .size(),
              64u);
    EXPECT_THAT(code.source_code,
                HasSubstr("$tile_sum$[num_tiles.x * gid.y + gid.x] = "
                          "partial_sum;"));
  }
  // None of these is expected to tile on the 16-lane device: 12 x 8, 128 x 128 and 512 x 512 are
  // not 64 x 64 planes, and 6 channels leave the last slice partial.
  for (const Shape& in : {Shape{1, 12, 8, 8}, Shape{1, 128, 128, 8},
                          Shape{1, 512, 512, 32}, Shape{1, 64, 64, 6},
                          Shape{1, 64, 64, 256}}) {
    SCOPED_TRACE(absl::StrCat(in[1], "x", in[2], "x", in[3], ": trivial"));
    const GeneratedCode code =
        Code({"mean", kMean, plane, {in}, {{1, 1, 1, in[3]}}}, narrow);
    EXPECT_TRUE(code.shared_variables.empty());
    EXPECT_EQ(code.workgroup, Vec3<uint32_t>(1, 1, 4));
    // The trivial mean leaves the workload at zero and writes its output through AUTO.
    EXPECT_EQ(code.workload, Vec3<uint32_t>(0, 0, 0));
    EXPECT_EQ(code.output, IoMode::AUTO);
  }
  {
    SCOPED_TRACE("a device without the shared memory for tiles");
    GpuInfo small = narrow;
    // 512 bytes cannot hold 64 sums of 16 bytes, 1024 bytes, so the tiled mean is not chosen and
    // no shared variables appear.
    small.vulkan_info.max_compute_shared_memory_size = 512;
    EXPECT_TRUE(
        Code({"mean", kMean, plane, {{1, 64, 64, 8}}, {{1, 1, 1, 8}}}, small)
            .shared_variables.empty());
  }
  {
    SCOPED_TRACE("Vulkan 1.0 takes no subgroups");
    GpuInfo old = wide;
    old.vulkan_info.api_version_minor = 0;
    // Lowering only the minor version is expected to turn subgroups off, and 16 lanes are below
    // the 32 the subgroup variant needs.
    EXPECT_FALSE(UseSubgroupBasedImpl(old));
    EXPECT_TRUE(UseSubgroupBasedImpl(wide));
    EXPECT_FALSE(UseSubgroupBasedImpl(narrow));
  }
}

TEST(MeanTextTest, ChannelMeanAddsOnlyRealLanes) {
  // 6 channels make src_depth 2; the mask compares lanes 0 to 3 with 6 - 4 * (2 - 1) = 2, so only
  // lanes 0 and 1 of the last slice are added.
  const GeneratedCode code =
      Code({"mean", kMean, MeanOver({Axis::CHANNELS}), {{1, 5, 7, 6}},
            {{1, 5, 7, 1}}});
  ASSERT_EQ(code.parameters.size(), 2u);
  EXPECT_EQ(code.parameters[0].name, "src_depth");
  EXPECT_EQ(std::get<int32_t>(code.parameters[0].value), 2);
  EXPECT_EQ(code.parameters[1].name, "src_channels");
  EXPECT_EQ(std::get<int32_t>(code.parameters[1].value), 6);
  EXPECT_THAT(code.source_code,
              HasSubstr("lessThan(ivec4(0, 1, 2, 3), ivec4($src_channels$ - 4 "
                        "* ($src_depth$ - 1)))"));
  EXPECT_EQ(code.output, IoMode::AUTO);
}

TEST(MeanTextTest, Refusals) {
  struct Row {
    Form form;
    const char* message;
  };
  // Every row is invalid-argument: mean over batch, a plane mean into 2 x 1, and a channel mean
  // into 2 channels.
  const Row rows[] = {
      {{"over batch", kMean, MeanOver({Axis::BATCH}), {{1, 4, 4, 8}},
        {{1, 4, 4, 8}}},
       "Mean calculation is supported only for channels, or for height and "
       "width."},
      {{"plane into 2x1", kMean, MeanOver({Axis::HEIGHT, Axis::WIDTH}),
        {{1, 4, 4, 8}}, {{1, 2, 1, 8}}},
       "Mean calculation is supported for one input and one 1x1 output with "
       "the same channel count."},
      {{"channels into 2", kMean, MeanOver({Axis::CHANNELS}), {{1, 4, 4, 8}},
        {{1, 4, 4, 2}}},
       "For channelwise mean, output must have same size but channel 1."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form.label);
    GeneratedCode code;
    const absl::Status status = Generate(row.form, GpuInfo(), &code);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), row.message);
  }
}

TEST(SoftmaxTextTest, OnePixelAndPerPixel) {
  {
    // 1001 channels in one pixel: 251 slices, 250 full and one with a single real lane, so the
    // mask is (1, 0, 0, 0); the slices spread over a 32-wide group with a shared partial sum.
    const GeneratedCode code = Code(
        {"softmax", kSoftmax, Channels(), {{1, 1, 1, 1001}}, {{1, 1, 1, 1001}}});
    ASSERT_EQ(code.parameters.size(), 2u);
    EXPECT_EQ(code.parameters[0].name, "depth");
    EXPECT_EQ(std::get<int32_t>(code.parameters[0].value), 251);
    EXPECT_EQ(std::get<Vec4<float>>(code.parameters[1].value),
              Vec4<float>(1, 0, 0, 0));
    EXPECT_EQ(code.workload, Vec3<uint32_t>(251, 1, 1));
    EXPECT_EQ(code.workgroup, Vec3<uint32_t>(32, 1, 1));
    ASSERT_EQ(code.shared_variables.size(), 1u);
    EXPECT_EQ(code.shared_variables[0].name, "partial_sum");
  }
  {
    // 8 channels fill both slices, so every lane of the mask is 1.
    const GeneratedCode code = Code(
        {"softmax", kSoftmax, Channels(), {{1, 1, 1, 8}}, {{1, 1, 1, 8}}});
    EXPECT_EQ(std::get<Vec4<float>>(code.parameters[1].value),
              Vec4<float>(1, 1, 1, 1));
  }
  {
    // Per pixel: 6 channels give 2 slices and mask (1, 1, 0, 0), one invocation per pixel and no
    // shared memory.
    const GeneratedCode code = Code(
        {"softmax", kSoftmax, Channels(), {{1, 4, 4, 6}}, {{1, 4, 4, 6}}});
    EXPECT_EQ(code.parameters[0].name, "src_depth");
    EXPECT_EQ(std::get<int32_t>(code.parameters[0].value), 2);
    EXPECT_EQ(std::get<Vec4<float>>(code.parameters[1].value),
              Vec4<float>(1, 1, 0, 0));
    EXPECT_EQ(code.workload, Vec3<uint32_t>(4, 4, 1));
    EXPECT_TRUE(code.shared_variables.empty());
    // Masked lanes are written as 0.
    EXPECT_THAT(code.source_code,
                HasSubstr("mix(vec4(0.0), exp(src) / sum,"));
  }
  GeneratedCode code;
  SoftmaxAttributes width;
  width.axis = Axis::WIDTH;
  // Only the channel axis is accepted, and the output must match the input exactly, here 6
  // channels against 5.
  absl::Status status = Generate(
      {"softmax", kSoftmax, width, {{1, 4, 4, 6}}, {{1, 4, 4, 6}}}, GpuInfo(),
      &code);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "Softmax is only supported for channels axis.");
  status = Generate(
      {"softmax", kSoftmax, Channels(), {{1, 4, 4, 6}}, {{1, 4, 4, 5}}},
      GpuInfo(), &code);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Input and output shapes do not match.");
}

TEST(LayoutTextTest, PadForms) {
  const Shape in = {1, 4, 4, 8};
  const auto pad = [&](PaddingContentType type, BHWC pre, BHWC post,
                       Shape input) {
    // The output is the input plus both amounts on each axis, so every form is consistent and only
    // the padding picks the body.
    const Shape out = {1, input[1] + pre.h + post.h, input[2] + pre.w + post.w,
                       input[3] + pre.c + post.c};
    return Code({"pad", NewPadNodeShader, Padding(type, pre, post), {input},
                 {out}});
  };
  const PaddingContentType zeros = PaddingContentType::ZEROS;
  const PaddingContentType reflect = PaddingContentType::REFLECT;
  // Height and width only: four parameters and the bounded whole-slice read.
  GeneratedCode code =
      pad(zeros, BHWC(0, 1, 1, 0), BHWC(0, 1, 1, 0), in);
  EXPECT_EQ(code.parameters.size(), 4u);
  EXPECT_THAT(code.source_code,
              HasSubstr("  if (src_x >= 0 && src_x < $input_data_0_w$ && "
                        "src_y >= 0 && src_y < $input_data_0_h$) {\n    "
                        "value_0 = $input_data_0[src_x, src_y, gid.z]$;\n  "
                        "}\n"));
  // 4 prepended channels over an 8-channel input shift whole slices and add src_slices as a fifth
  // parameter; 3 prepended need the per-lane body.
  code = pad(zeros, BHWC(0, 0, 0, 4), BHWC(0, 0, 0, 0), in);
  ASSERT_EQ(code.parameters.size(), 5u);
  EXPECT_EQ(code.parameters[4].name, "src_slices");
  code = pad(zeros, BHWC(0, 0, 0, 3), BHWC(0, 0, 0, 0), in);
  EXPECT_EQ(code.parameters.size(), 4u);
  EXPECT_THAT(code.source_code, HasSubstr("value_0[i] = "));
  // Whole slices of a 6-channel input would carry its padding lanes.
  code = pad(zeros, BHWC(0, 0, 0, 4), BHWC(0, 0, 0, 0), {1, 4, 4, 6});
  EXPECT_EQ(code.parameters.size(), 4u);
  // The match starts at the end of the src_y mirror line, so the whole-slice read must follow it
  // directly.
  code = pad(reflect, BHWC(0, 1, 1, 0), BHWC(0, 1, 1, 0), in);
  EXPECT_THAT(code.source_code,
              HasSubstr("1);\n  value_0 = $input_data_0[src_x, src_y, "
                        "gid.z]$;\n"));
  // Appended channels under reflect take the per-lane body with its clamp.
  code = pad(reflect, BHWC(0, 0, 0, 0), BHWC(0, 0, 0, 2), in);
  EXPECT_THAT(code.source_code,
              HasSubstr("src_z = clamp(src_z, 0, $input_data_0_c$ - 1);"));
}

TEST(LayoutTextTest, ResizeReshapeSliceTileText) {
  // A 1 x 1 input resized is expected to read (0, 0) for every output, with no parameters.
  GeneratedCode code =
      Code({"resize", NewResizeNodeShader,
            ResizeTo(8, 8, SamplingType::UNKNOWN, false, false),
            {{1, 1, 1, 8}}, {{1, 8, 8, 8}}});
  EXPECT_EQ(code.source_code, "value_0 = $input_data_0[0, 0, gid.z]$;");
  EXPECT_TRUE(code.parameters.empty());
  code = Code({"resize", NewResizeNodeShader,
               ResizeTo(8, 8, SamplingType::NEAREST, true, true),
               {{1, 4, 4, 8}}, {{1, 8, 8, 8}}});
  EXPECT_THAT(code.source_code,
              HasSubstr("  coord.x = int((float(gid.x) + 0.5) * "
                        "$scale_factor.x$ + 0.5);\n"));
  code = Code({"resize", NewResizeNodeShader,
               ResizeTo(8, 8, SamplingType::BILINEAR, false, true),
               {{1, 4, 4, 8}}, {{1, 8, 8, 8}}});
  // rfind from position 0 checks that the text starts with the half-pixel coordinate line.
  EXPECT_EQ(code.source_code.rfind(
                "vec2 coord = (vec2(gid.xy) + 0.5) * $scale_factor$ - 0.5;",
                0),
            0u);
  ASSERT_EQ(code.parameters.size(), 3u);
  EXPECT_EQ(std::get<Vec2<float>>(code.parameters[2].value),
            Vec2<float>(0.5f, 0.5f));

  // 2 x 3 x 4 into 4 x 3 x 2 keeps 24 elements, but channels no longer line up with slices, so the
  // text gathers by lane.
  code = Code({"reshape", NewReshapeNodeShader, NewShape(1, 4, 3, 2),
               {{1, 2, 3, 4}}, {{1, 4, 3, 2}}});
  EXPECT_EQ(code.parameters.size(), 4u);
  EXPECT_THAT(code.source_code,
              HasSubstr("value_0[i] = $input_data_0[src_x, src_y, "
                        "src_layer]$[src_channel];"));

  // Steps of 2 in height and width over 4 x 4 give the 2 x 2 output; channels step by 1.
  code = Code({"slice", NewSliceNodeShader,
               Strided(BHWC(0, 0, 0, 0), BHWC(1, 4, 4, 8), BHWC(1, 2, 2, 1)),
               {{1, 4, 4, 8}}, {{1, 2, 2, 8}}});
  EXPECT_THAT(code.source_code, HasSubstr("      offset.x = $widths.x$;\n"));
  EXPECT_THAT(code.source_code, HasSubstr("      offset.y = $heights.x$;\n"));
  EXPECT_THAT(code.source_code, Not(HasSubstr("src_size")));
  // The text is expected to end with the fourth lane's guarded read.
  const std::string last_block =
      "      if (step < $dst_size$) {\n        value_0[3] = "
      "$input_data_0[coord.x, coord.y, addr / 4]$[addr % 4];\n      }\n";
  ASSERT_GE(code.source_code.size(), last_block.size());
  EXPECT_EQ(code.source_code.substr(code.source_code.size() -
                                    last_block.size()),
            last_block);

  // 2 x 3 x 3 tiled into 4 x 6 x 6 repeats each axis twice; the third parameter is the input's 3
  // channels, which dst_c wraps by.
  code = Code({"tile", NewTileNodeShader, std::any(), {{1, 2, 3, 3}},
               {{1, 4, 6, 6}}});
  EXPECT_THAT(code.source_code,
              HasSubstr("int src_c = dst_c % $input_data_c$;"));
  EXPECT_EQ(std::get<int32_t>(code.parameters[2].value), 3);
}

TEST(LayoutTextTest, Refusals) {
  struct Row {
    Form form;
    absl::StatusCode code;
    const char* message;
  };
  const Shape in = {1, 4, 4, 8};
  const absl::StatusCode unimplemented = absl::StatusCode::kUnimplemented;
  const absl::StatusCode invalid = absl::StatusCode::kInvalidArgument;
  PadAttributes other = Padding(PaddingContentType::ZEROS, BHWC(0, 1, 1, 0),
                                BHWC(0, 1, 1, 0));
  // A type value that is neither ZEROS nor REFLECT.
  other.type = static_cast<PaddingContentType>(2);
  // Batch -1 passes the sign check, which skips batch, and meets the batch check; a reflect of 4
  // over height 4 is as large as the input; resize down fails on size before the new-shape
  // mismatch is looked at; 4 x 3 x 3 is 36 elements against 24.
  const Row rows[] = {
      {{"pad type 2", NewPadNodeShader, other, {in}, {{1, 6, 6, 8}}},
       unimplemented, "Only ZERO and REFLECT padding types are supported."},
      {{"pad reflect w -1", NewPadNodeShader,
        Padding(PaddingContentType::REFLECT, BHWC(0, 0, 0, 0),
                BHWC(0, 0, -1, 0)),
        {in}, {{1, 4, 3, 8}}},
       unimplemented, "Negative padding is not supported."},
      {{"pad batch -1", NewPadNodeShader,
        Padding(PaddingContentType::ZEROS, BHWC(-1, 0, 0, 0),
                BHWC(0, 0, 0, 0)),
        {in}, {in}},
       unimplemented, "Padding for BATCH is not supported."},
      {{"pad reflect 4 of 4", NewPadNodeShader,
        Padding(PaddingContentType::REFLECT, BHWC(0, 4, 0, 0),
                BHWC(0, 0, 0, 0)),
        {in}, {{1, 8, 4, 8}}},
       unimplemented,
       "Reflect padding must be smaller than the input on its axis."},
      {{"reshape 24 into 36", NewReshapeNodeShader, NewShape(1, 4, 3, 3),
        {{1, 2, 3, 4}}, {{1, 4, 3, 3}}},
       invalid, "Number of elements in input & output tensors don't match."},
      {{"reshape other new shape", NewReshapeNodeShader, NewShape(1, 3, 4, 2),
        {{1, 2, 3, 4}}, {{1, 4, 3, 2}}},
       invalid, "Dimensions for output does not match new_shape attribute"},
      {{"resize down, new shape also wrong", NewResizeNodeShader,
        ResizeTo(9, 9, SamplingType::BILINEAR, false, false), {in},
        {{1, 2, 2, 8}}},
       invalid, "Output size is less than input size."},
      {{"resize to other than new shape", NewResizeNodeShader,
        ResizeTo(9, 9, SamplingType::BILINEAR, false, false), {in},
        {{1, 8, 8, 8}}},
       invalid, "Output size does not match new_size in attributes."},
      {{"resize channels", NewResizeNodeShader,
        ResizeTo(8, 8, SamplingType::BILINEAR, false, false), {in},
        {{1, 8, 8, 4}}},
       invalid, "Input/output channels mismatch."},
      {{"resize unknown", NewResizeNodeShader,
        ResizeTo(8, 8, SamplingType::UNKNOWN, false, false), {in},
        {{1, 8, 8, 8}}},
       invalid, "Unknown sampling type"},
      {{"slice stride -1", NewSliceNodeShader,
        Strided(BHWC(0, 3, 0, 0), BHWC(1, 0, 4, 8), BHWC(1, -1, 1, 1)), {in},
        {{1, 3, 4, 8}}},
       unimplemented, "Slice with a non-positive stride is not supported."},
      {{"slice past the input", NewSliceNodeShader,
        Strided(BHWC(0, 2, 0, 0), BHWC(1, 6, 4, 8), BHWC(1, 1, 1, 1)), {in},
        {{1, 4, 4, 8}}},
       invalid, "Slice reads outside its input."},
      {{"slice the batch", NewSliceNodeShader,
        Strided(BHWC(1, 0, 0, 0), BHWC(2, 4, 4, 8), BHWC(1, 1, 1, 1)),
        {{2, 4, 4, 8}}, {in}},
       unimplemented, "Slicing the batch is not supported."},
      {{"tile the batch", NewTileNodeShader, std::any(), {in},
        {{2, 4, 4, 8}}},
       unimplemented, "Tiling the batch is not supported."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form.label);
    GeneratedCode code;
    code.source_code = "untouched";
    const absl::Status status = Generate(row.form, GpuInfo(), &code);
    EXPECT_EQ(status.code(), row.code) << status;
    EXPECT_EQ(status.message(), row.message);
    EXPECT_EQ(code.source_code, "untouched");
  }
}

// Every variant, with the device its selection needs.
std::vector<std::pair<Form, GpuInfo>> AllForms() {
  // Pairs each form with the device that selects its variant; most take a default GpuInfo.
  std::vector<std::pair<Form, GpuInfo>> forms;
  const GpuInfo none;
  // 5 channels, so every form using s5 has a partly filled last slice.
  const Shape s5 = {1, 3, 4, 5};
  const auto add = [&](Form form, GpuInfo gpu_info = GpuInfo()) {
    forms.emplace_back(std::move(form), std::move(gpu_info));
  };
  add({"average inside", kPool, Pool(PoolingType::AVERAGE, 2, 2, 0),
       {{1, 4, 4, 5}}, {{1, 2, 2, 5}}});
  // Kernel 3, stride 1, padding 1 over 3 x 4 keeps the size and puts windows over the border,
  // forcing the counted average.
  add({"average counted", kPool, Pool(PoolingType::AVERAGE, 3, 1, 1), {s5},
       {s5}});
  add({"max", kPool, Pool(PoolingType::MAX, 3, 1, 1), {s5}, {s5}});
  add({"max indices", kPool, Pool(PoolingType::MAX, 2, 2, 0, true),
       {{1, 4, 4, 5}}, {{1, 2, 2, 5}, {1, 2, 2, 5}}});
  add({"unpooling", kUnpool, Unpool(2, 2), {{1, 2, 2, 5}, {1, 2, 2, 5}},
       {{1, 4, 4, 5}}});
  add({"lstm 4", NewLstmNodeShader, std::any(), {{1, 2, 2, 16}, {1, 2, 2, 4}},
       {{1, 2, 2, 4}, {1, 2, 2, 4}}});
  add({"lstm 6", NewLstmNodeShader, std::any(), {{1, 2, 2, 24}, {1, 2, 2, 6}},
       {{1, 2, 2, 6}, {1, 2, 2, 6}}});
  add({"channel mean", kMean, MeanOver({Axis::CHANNELS}), {s5},
       {{1, 3, 4, 1}}});
  add({"trivial mean", kMean, MeanOver({Axis::HEIGHT, Axis::WIDTH}), {s5},
       {{1, 1, 1, 5}}});
  // The tiled and subgroup means need the 16-lane and 32-lane devices that select them.
  add({"tiled mean", kMean, MeanOver({Axis::HEIGHT, Axis::WIDTH}),
       {{1, 64, 64, 8}}, {{1, 1, 1, 8}}},
      SubgroupDevice(16));
  add({"subgroup mean", kMean, MeanOver({Axis::HEIGHT, Axis::WIDTH}),
       {{1, 64, 64, 8}}, {{1, 1, 1, 8}}},
      SubgroupDevice(32));
  add({"softmax one pixel", kSoftmax, Channels(), {{1, 1, 1, 13}},
       {{1, 1, 1, 13}}});
  add({"softmax per pixel", kSoftmax, Channels(), {s5}, {s5}});
  // Each padding type is built twice: spatial only, and channels 2 before and 1 after, taking 5 to
  // 8.
  for (auto type : {PaddingContentType::ZEROS, PaddingContentType::REFLECT}) {
    const std::string name =
        type == PaddingContentType::ZEROS ? "pad zeros" : "pad reflect";
    add({name, NewPadNodeShader,
         Padding(type, BHWC(0, 1, 1, 0), BHWC(0, 1, 1, 0)), {s5},
         {{1, 5, 6, 5}}});
    add({name + " channels", NewPadNodeShader,
         Padding(type, BHWC(0, 0, 0, 2), BHWC(0, 0, 0, 1)), {s5},
         {{1, 3, 4, 8}}});
  }
  add({"pad zero slices", NewPadNodeShader,
       Padding(PaddingContentType::ZEROS, BHWC(0, 0, 0, 4), BHWC(0, 0, 0, 0)),
       {{1, 3, 4, 4}}, {{1, 3, 4, 8}}});
  add({"reshape", NewReshapeNodeShader, NewShape(1, 4, 3, 5), {s5},
       {{1, 4, 3, 5}}});
  add({"resize one pixel", NewResizeNodeShader,
       ResizeTo(3, 4, SamplingType::BILINEAR, false, false), {{1, 1, 1, 5}},
       {s5}});
  for (auto type : {SamplingType::NEAREST, SamplingType::BILINEAR}) {
    // Three align and half-pixel combinations per sampling type; both set together is not among
    // them.
    for (auto [align, half] : {std::pair{false, false}, std::pair{true, false},
                               std::pair{false, true}}) {
      add({absl::StrCat("resize ", static_cast<int>(type), align, half),
           NewResizeNodeShader, ResizeTo(6, 8, type, align, half), {s5},
           {{1, 6, 8, 5}}});
    }
  }
  // The resampler takes a second, two-channel input over the same plane.
  add({"resampler", NewResamplerNodeShader, std::any(),
       {s5, {1, 3, 4, 2}}, {s5}});
  add({"slice", NewSliceNodeShader,
       Strided(BHWC(0, 1, 0, 1), BHWC(1, 3, 4, 5), BHWC(1, 1, 2, 2)), {s5},
       {{1, 2, 2, 2}}});
  add({"tile", NewTileNodeShader, std::any(), {s5}, {{1, 6, 8, 10}}});
  return forms;
}

TEST(PoolingLayoutCompileTest, EveryVariantCompilesForVulkan) {
  for (const auto& [form, gpu_info] : AllForms()) {
    SCOPED_TRACE(form.label);
    GeneratedCode generated;
    ASSERT_TRUE(Generate(form, gpu_info, &generated).ok());
    // The trivial means leave the workload at zero; a fixed 4 x 3 x 2 is given so the compile
    // check has a grid.
    if (generated.workload == Vec3<uint32_t>(0, 0, 0)) {
      generated.workload = Vec3<uint32_t>(4, 3, 2);
    }
    // Only the subgroup mean is compiled for Vulkan 1.1, which its subgroup arithmetic needs;
    // every other form targets 1.0.
    ExpectCompilesEveryWay(generated, form.inputs, form.outputs,
                           form.label == "subgroup mean"
                               ? VK_MAKE_API_VERSION(0, 1, 1, 0)
                               : VK_MAKE_API_VERSION(0, 1, 0, 0));
  }
}

}  // namespace
}  // namespace pooling_layout_test
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
