/*
 * Checks that TensorDescriptor::PerformSelector turns selector names such as Read, Write and
 * WriteLinear into exact shader source text, for a given storage type, layout, data type and GPU
 * API. The Gpu helper builds the GpuInfo. Expand and ExpandStatus wrap PerformSelector, and Expand
 * also fails the test on a non-OK status. The tests cover per-storage addressing, half packing and
 * fp16 extensions, OpenCL and bool conversions, constant expressions, error codes and texts, write
 * linking contexts, multi-line read blocks and border-read queries. Setters such as SetStateVar
 * and set_write_only_image_buffer_as_buffer change the text of later expansions on the same
 * descriptor, so call order inside a test matters.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {
namespace {

using ::testing::HasSubstr;
using S = TensorStorageType;

// Sets only the API; every other GpuInfo field keeps its default, so tests see the selectors'
// baseline behaviour for that API.
GpuInfo Gpu(GpuApi api, bool explicit_fp16 = false) {
  GpuInfo info;
  info.gpu_api = api;
  // The two 16-bit extensions are stored even when the API is not Vulkan; only Vulkan tests pass
  // true, and HalfTexturesOnVulkan shows their effect.
  if (explicit_fp16) {
    info.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                   "VK_KHR_shader_float16_int8"};
  }
  return info;
}

// Returns the expansion text. On failure it still returns whatever was written to result, so a
// failing case reports both the status and a string mismatch.
std::string Expand(const TensorDescriptor &desc, const GpuInfo &gpu,
                   const std::string &selector,
                   const std::vector<std::string> &args,
                   const std::vector<std::string> &template_args = {}) {
  std::string result;
  const absl::Status status =
      desc.PerformSelector(gpu, selector, args, template_args, &result);
  // EXPECT rather than ASSERT, so a looped table keeps checking its remaining cases after one
  // expansion fails.
  EXPECT_TRUE(status.ok()) << status;
  return result;
}

// For error cases: the generated text is discarded and no template arguments are passed, so only
// the status code and message are compared.
absl::Status ExpandStatus(const TensorDescriptor &desc, const GpuInfo &gpu,
                          const std::string &selector,
                          const std::vector<std::string> &args) {
  std::string result;
  return desc.PerformSelector(gpu, selector, args, {}, &result);
}

// Pins the index arithmetic for each storage on GLSL: slice is the outermost buffer dimension and
// X is the innermost, with B added inside X for BHWC.
TEST(TensorSelectorsTest, GlslReadsAndWritesPerStorage) {
  const GpuInfo vulkan = Gpu(GpuApi::kVulkan);
  struct Case {
    S storage;
    Layout layout;
    std::string read;
    std::string write;
  };
  // Example: for a 2-slice, 3-row, 4-wide HWC buffer, X=1, Y=2, S=1 gives ((1*3+2)*4+1)=21.
  // TEXTURE_2D stacks slices along rows (y = Y*slices+S), and TEXTURE_ARRAY interleaves batch into
  // x (X*batch+B).
  for (const Case &c : std::vector<Case>{
           {S::BUFFER, Layout::HWC,
            "ucl::Convert<float4>(buffer[(((S) * height + (Y)) * width + "
            "(X))])",
            "buffer[(((S) * height + (Y)) * width + (X))] = r"},
           {S::IMAGE_BUFFER, Layout::HWC,
            "ucl::Convert<float4>(texelFetch(image_buffer, (((S) * height + "
            "(Y)) * width + (X))))",
            "buffer[(((S) * height + (Y)) * width + (X))] = r"},
           {S::TEXTURE_2D, Layout::HWC,
            "ucl::Convert<float4>(texelFetch(image2d, ivec2((X), ((Y) * "
            "slices + (S))), 0))",
            "imageStore(image2d, ivec2((X), ((Y) * slices + (S))), r)"},
           {S::TEXTURE_3D, Layout::HWC,
            "ucl::Convert<float4>(texelFetch(image3d, ivec3((X), (Y), (S)), "
            "0))",
            "imageStore(image3d, ivec3((X), (Y), (S)), r)"},
           {S::TEXTURE_ARRAY, Layout::BHWC,
            "ucl::Convert<float4>(texelFetch(image2d_array, ivec3(((X) * "
            "batch + (B)), (Y), (S)), 0))",
            "imageStore(image2d_array, ivec3(((X) * batch + (B)), (Y), (S)), "
            "r)"},
           {S::BUFFER, Layout::BHWC,
            "ucl::Convert<float4>(buffer[((((S) * height + (Y)) * width + "
            "(X)) * batch + (B))])",
            "buffer[((((S) * height + (Y)) * width + (X)) * batch + (B))] = "
            "r"},
       }) {
    // Labels each failure with its expected read text, since all cases run through the same loop
    // body.
    SCOPED_TRACE(c.read);
    TensorDescriptor desc(DataType::FLOAT32, c.storage, c.layout);
    std::vector<std::string> coords = {"X", "Y", "S"};
    // BHWC takes B as a fourth coordinate; ErrorsCarryTheirTexts shows that a BHWC Read given only
    // three coordinates fails.
    if (c.layout == Layout::BHWC) coords.push_back("B");
    EXPECT_EQ(Expand(desc, vulkan, "Read", coords), c.read);
    std::vector<std::string> write_args = {"r"};
    // Write takes the value first, then the same coordinates in the same order as Read.
    write_args.insert(write_args.end(), coords.begin(), coords.end());
    EXPECT_EQ(Expand(desc, vulkan, "Write", write_args), c.write);
  }
}

TEST(TensorSelectorsTest, HalfTexturesOnVulkan) {
  TensorDescriptor desc(DataType::FLOAT16, S::TEXTURE_2D, Layout::BHWC);
  // SetBatchRef emits no text but records B on the descriptor, so the next three-coordinate Read
  // still folds batch into x as X*batch+B.
  EXPECT_EQ(Expand(desc, Gpu(GpuApi::kVulkan), "SetBatchRef", {"B"}), "");
  EXPECT_EQ(Expand(desc, Gpu(GpuApi::kVulkan), "Read", {"X", "Y", "S"}),
            "ucl::Convert<half4>(texelFetch(image2d, ivec2(((X) * batch + "
            "(B)), ((Y) * slices + (S))), 0))");
  // With both fp16 extensions present, the fetched texel is first turned into f16vec4 and only
  // then converted to half4.
  EXPECT_EQ(
      Expand(desc, Gpu(GpuApi::kVulkan, true), "Read", {"X", "Y", "S"}),
      "ucl::Convert<half4>(f16vec4(texelFetch(image2d, ivec2(((X) * batch + "
      "(B)), ((Y) * slices + (S))), 0)))");
}

// FLOAT16 buffers on GLSL hold four halves packed into a uvec2: a read unpacks .x and .y into two
// floats each, and a write packs xy and zw.
TEST(TensorSelectorsTest, PackedHalfBuffersOnGlsl) {
  TensorDescriptor desc(DataType::FLOAT16, S::BUFFER, Layout::LINEAR);
  const GpuInfo vulkan = Gpu(GpuApi::kVulkan);
  EXPECT_EQ(Expand(desc, vulkan, "Read", {"i"}),
            "ucl::Convert<half4>(vec4(unpackHalf2x16(buffer[(i)].x), "
            "unpackHalf2x16(buffer[(i)].y)))");
  TensorDescriptor out(DataType::FLOAT16, S::BUFFER, Layout::HWC);
  EXPECT_EQ(Expand(out, vulkan, "Write", {"v", "X", "Y", "S"}),
            "buffer[(((S) * height + (Y)) * width + (X))] = "
            "uvec2(packHalf2x16(v.xy), packHalf2x16(v.zw))");
}

TEST(TensorSelectorsTest, OpenClAndBoolConversions) {
  const GpuInfo cl = Gpu(GpuApi::kOpenCl);
  TensorDescriptor half_texture(DataType::FLOAT16, S::TEXTURE_2D, Layout::HWC);
  // The template argument float selects read_imagef and drops the conversion. Without it, a
  // FLOAT16 texture uses read_imageh wrapped in Convert<half4>. Both read through the zero-border
  // sampler smp_zero.
  EXPECT_EQ(Expand(half_texture, cl, "Read", {"X", "Y", "S"}, {"float"}),
            "read_imagef(image2d, smp_zero, (int2)((X), ((Y) * slices + "
            "(S))))");
  EXPECT_EQ(Expand(half_texture, cl, "Read", {"X", "Y", "S"}),
            "ucl::Convert<half4>(read_imageh(image2d, smp_zero, (int2)((X), "
            "((Y) * slices + (S)))))");

  // BOOL tensors are stored as uchar4, so the written value goes through nested Convert<uchar4>
  // calls before the buffer store.
  TensorDescriptor flags(DataType::BOOL, S::BUFFER, Layout::HWC);
  EXPECT_EQ(Expand(flags, Gpu(GpuApi::kVulkan), "Write", {"v", "X", "Y", "S"}),
            "buffer[(((S) * height + (Y)) * width + (X))] = "
            "ucl::Convert<uchar4>(ucl::Convert<uchar4>(v))");

  TensorDescriptor image_buffer(DataType::FLOAT32, S::IMAGE_BUFFER,
                                Layout::LINEAR);
  // By default a linear image buffer is written by plain buffer indexing with the raw index c,
  // which gets no added parentheses.
  EXPECT_EQ(Expand(image_buffer, cl, "WriteLinear", {"v", "c"}),
            "buffer[c] = v");
  // Clearing the flag makes the same selector emit an OpenCL image write instead of buffer
  // indexing.
  image_buffer.set_write_only_image_buffer_as_buffer(false);
  EXPECT_EQ(Expand(image_buffer, cl, "WriteLinear", {"v", "c"}),
            "write_imagef(image_buffer, c, v)");
}

TEST(TensorSelectorsTest, SmallSelectorsAndConstantExpressions) {
  const GpuInfo vulkan = Gpu(GpuApi::kVulkan);
  TensorDescriptor hwc(DataType::FLOAT32, S::TEXTURE_2D, Layout::HWC);
  // Batch is the literal 1 for layouts without B and the symbol batch for BHWC. Depth and
  // SliceStride return plain symbol names even for HWC.
  EXPECT_EQ(Expand(hwc, vulkan, "Batch", {}), "1");
  EXPECT_EQ(Expand(hwc, vulkan, "Depth", {}), "depth");
  EXPECT_EQ(Expand(hwc, vulkan, "SliceStride", {}), "slice_stride");
  EXPECT_EQ(Expand(hwc, vulkan, "GetHandle", {}), "image2d");
  // GetAddress yields the same coordinate expression that Read uses for TEXTURE_2D, in (int2) cast
  // form, even though the GPU is Vulkan.
  EXPECT_EQ(Expand(hwc, vulkan, "GetAddress", {"X", "Y", "S"}),
            "(int2)((X), ((Y) * slices + (S)))");
  TensorDescriptor batched(DataType::FLOAT16, S::BUFFER, Layout::BHWC);
  EXPECT_EQ(Expand(batched, vulkan, "Batch", {}), "batch");
  std::string result;
  // result is reused across calls; each successful call overwrites it. For FLOAT16, type gives
  // half4 and scalar_type gives half.
  ASSERT_TRUE(batched.PerformConstExpr(vulkan, "type", &result).ok());
  EXPECT_EQ(result, "half4");
  ASSERT_TRUE(batched.PerformConstExpr(vulkan, "scalar_type", &result).ok());
  EXPECT_EQ(result, "half");
  const absl::Status unknown =
      batched.PerformConstExpr(vulkan, "size", &result);
  // An unknown constant-expression name fails with kUnimplemented and a message that names the
  // unresolved expression.
  EXPECT_EQ(unknown.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(unknown.message(), "Can not resolve constant expression - size");
}

// A wrong argument count yields kNotFound, while a selector used with an unsuitable storage yields
// kInvalidArgument. GetHandle on UNKNOWN storage yields kUnavailable, and an unknown selector name
// is reported with that name.
TEST(TensorSelectorsTest, ErrorsCarryTheirTexts) {
  const GpuInfo vulkan = Gpu(GpuApi::kVulkan);
  struct Case {
    S storage;
    Layout layout;
    std::string selector;
    std::vector<std::string> args;
    absl::StatusCode code;
    std::string message;
  };
  for (const Case &c : std::vector<Case>{
           {S::BUFFER,
            Layout::BHWC,
            "Read",
            {"X", "Y", "S"},
            absl::StatusCode::kNotFound,
            "Unrecognized Read selector"},
           {S::BUFFER,
            Layout::HW,
            "Read",
            {"X"},
            absl::StatusCode::kInvalidArgument,
            "Read selector for HW tensor require two arguments"},
           {S::BUFFER,
            Layout::LINEAR,
            "Read",
            {"X", "Y"},
            absl::StatusCode::kInvalidArgument,
            "Read selector for LINEAR tensor require single argument"},
           {S::TEXTURE_2D,
            Layout::HWC,
            "Read",
            {"i"},
            absl::StatusCode::kInvalidArgument,
            "Read selector with single argument can be used only with linear "
            "storage types(BUFFER or IMAGE_BUFFER)"},
           {S::BUFFER,
            Layout::HWC,
            "Write",
            {"v", "X"},
            absl::StatusCode::kNotFound,
            "Unrecognized Write selector"},
           {S::TEXTURE_2D,
            Layout::HWC,
            "WriteLinear",
            {"v", "i"},
            absl::StatusCode::kInvalidArgument,
            "WriteLinear selector can be used only with linear "
            "storages(BUFFER/IMAGE_BUFFER)"},
           {S::BUFFER,
            Layout::HWC,
            "WriteLinear",
            {"v"},
            absl::StatusCode::kNotFound,
            "Unrecognized WriteLinear selector"},
           {S::BUFFER,
            Layout::HWC,
            "Write2D",
            {"v", "x", "y"},
            absl::StatusCode::kInvalidArgument,
            "Write2D selector can be used only with 2d storages(TEXTURE_2D)"},
           {S::TEXTURE_2D,
            Layout::HWC,
            "Write2D",
            {"v", "x"},
            absl::StatusCode::kNotFound,
            "Unrecognized Write2D selector"},
           {S::BUFFER,
            Layout::HWC,
            "SetBatchRef",
            {},
            absl::StatusCode::kInvalidArgument,
            "Unsupported arguments in SetBatchRef selector"},
           {S::BUFFER,
            Layout::HWC,
            "GetHandle",
            {"a", "b"},
            absl::StatusCode::kNotFound,
            "GetHandle does not require arguments, but 2 was passed"},
           {S::UNKNOWN,
            Layout::HWC,
            "GetHandle",
            {},
            absl::StatusCode::kUnavailable,
            "Unknown type"},
           {S::BUFFER,
            Layout::HWC,
            "GetAddress",
            {"X"},
            absl::StatusCode::kNotFound,
            "Unrecognized GetAddress selector"},
           {S::BUFFER,
            Layout::HWC,
            "ReadNearest",
            {"r", "x", "y"},
            absl::StatusCode::kNotFound,
            "Unrecognized ReadNearest selector"},
           {S::BUFFER,
            Layout::HWC,
            "ReadBilinear",
            {"r", "x", "y"},
            absl::StatusCode::kNotFound,
            "Unrecognized ReadBilinear selector"},
           {S::BUFFER,
            Layout::LINEAR,
            "ReadPerChannel",
            {"r", "a", "b"},
            absl::StatusCode::kNotFound,
            "Wrong number of coordinates in ReadPerChannel for "
            "Layout::LINEAR."},
           {S::BUFFER,
            Layout::HWC,
            "ReadPerChannel",
            {"r", "x", "y"},
            absl::StatusCode::kNotFound,
            "Wrong number of coordinates in ReadPerChannel."},
           {S::BUFFER,
            Layout::HWC,
            "Fetch",
            {},
            absl::StatusCode::kNotFound,
            "TensorDescriptor don't have selector with name - Fetch"},
       }) {
    SCOPED_TRACE(c.message);
    // Every case uses FLOAT32 on Vulkan, so only storage, layout, selector and arguments vary the
    // outcome.
    TensorDescriptor desc(DataType::FLOAT32, c.storage, c.layout);
    const absl::Status status = ExpandStatus(desc, vulkan, c.selector, c.args);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

// Splits write arguments into a value and per-axis coordinates. Each coordinate is wrapped in
// parentheses, and an axis the layout lacks becomes "()" rather than an empty string; the value
// stays unwrapped.
TEST(TensorSelectorsTest, LinkingContextParenthesisesEveryCoordinate) {
  TensorDescriptor hwc(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  std::string value, x, y, z, s, b;
  ASSERT_TRUE(hwc.GetLinkingContextFromWriteSelector({"r", "X", "Y", "S"},
                                                     &value, &x, &y, &z, &s, &b)
                  .ok());
  EXPECT_EQ(value, "r");
  EXPECT_EQ(x, "(X)");
  EXPECT_EQ(y, "(Y)");
  EXPECT_EQ(z, "()");
  EXPECT_EQ(s, "(S)");
  EXPECT_EQ(b, "()");
  TensorDescriptor batched(DataType::FLOAT32, S::BUFFER, Layout::BHWC);
  // BHWC needs a batch coordinate. With three coordinates and no recorded batch, the same error as
  // a malformed Write selector is returned.
  EXPECT_EQ(batched
                .GetLinkingContextFromWriteSelector({"r", "X", "Y", "S"},
                                                    &value, &x, &y, &z, &s, &b)
                .message(),
            "Unrecognized Write selector");
  // After batch_id is set as state, the missing batch comes from that state, so b becomes (B).
  batched.SetStateVar("batch_id", "B");
  ASSERT_TRUE(batched
                  .GetLinkingContextFromWriteSelector(
                      {"r", "X", "Y", "S"}, &value, &x, &y, &z, &s, &b)
                  .ok());
  EXPECT_EQ(b, "(B)");
}

TEST(TensorSelectorsTest, ReadBlocks) {
  const GpuInfo vulkan = Gpu(GpuApi::kVulkan);
  TensorDescriptor hwc(DataType::FLOAT32, S::TEXTURE_2D, Layout::HWC);
  // ReadPerChannel emits a braced block with _TMP-suffixed temporaries. Channel C is split into a
  // slice and a component, e.g. C=6 gives slice 6/4=1 and component 6%4=2, which indexes the
  // fetched vector.
  EXPECT_EQ(Expand(hwc, vulkan, "ReadPerChannel", {"v", "X", "Y", "C"}),
            "  {\n"
            "  int slice_coord_TMP = (C) / 4;\n"
            "  int sub_ch_coord_TMP = (C) % 4;\n"
            "  v = ucl::Convert<float4>(texelFetch(image2d, ivec2((X), ((Y) * "
            "slices + (slice_coord_TMP))), 0))[sub_ch_coord_TMP];\n"
            "  }");
  const std::string nearest =
      Expand(hwc, vulkan, "ReadNearest", {"r", "fx", "fy", "S"});
  // ReadNearest clamps the x coordinate to width - 1 before fetching, so a coordinate at the right
  // edge never indexes past the tensor.
  EXPECT_THAT(nearest,
              HasSubstr("  coord_x_TMP = min(coord_x_TMP, width - 1);\n"));
  EXPECT_THAT(nearest,
              HasSubstr("  r = ucl::Convert<float4>(texelFetch(image2d, "
                        "ivec2((coord_x_TMP), ((coord_y_TMP) * slices "
                        "+ (S))), 0));\n  }"));
  TensorDescriptor volume(DataType::FLOAT16, S::TEXTURE_3D, Layout::HWDC);
  const std::string bilinear =
      Expand(volume, vulkan, "ReadBilinear", {"r", "fx", "fy", "fz", "S"});
  // A 3D bilinear read declares eight corner taps, src0 through src7, and blends them along x, y
  // and z.
  EXPECT_THAT(bilinear, HasSubstr("float4 src7_TMP = "));
  // A tap of weight 0 is left out, not multiplied by it: it may hold an Inf.
  EXPECT_THAT(bilinear,
              HasSubstr("float4 result_TMP = (z_scale_TMP == 0.0f ? t0_TMP : "
                        "z_scale_TMP == 1.0f ? t1_TMP : "
                        "mix(t0_TMP, t1_TMP, z_scale_TMP));"));
  // The same rule applies on x: weight 0 takes src0 and weight 1 takes src1 outright, so mix runs
  // only for weights strictly between them.
  EXPECT_THAT(bilinear,
              HasSubstr("(x_scale_TMP == 0.0f ? src0_TMP : x_scale_TMP == "
                        "1.0f ? src1_TMP : mix(src0_TMP, src1_TMP, "
                        "x_scale_TMP))"));
  // Interpolation runs in float4, and only the final result is converted to the FLOAT16 tensor's
  // half4.
  EXPECT_THAT(bilinear,
              HasSubstr("  r = ucl::Convert<half4>(result_TMP);\n  }"));
}

// On GLSL an out-of-range texel fetch or buffer index is undefined: kernels
// must clamp whatever the storage. Only OpenCL images, read through a
// zero-border sampler, may be read outside.
TEST(TensorSelectorsTest, OnlyOpenClImagesReadOutOfBorder) {
  // UNKNOWN and SINGLE_TEXTURE_2D are included, so the rule is checked for every listed storage on
  // every API.
  for (S storage : {S::UNKNOWN, S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D,
                    S::TEXTURE_3D, S::TEXTURE_ARRAY, S::SINGLE_TEXTURE_2D}) {
    SCOPED_TRACE(static_cast<int>(storage));
    TensorDescriptor desc(DataType::FLOAT32, storage, Layout::HWC);
    for (GpuApi api :
         {GpuApi::kVulkan, GpuApi::kOpenGl, GpuApi::kMetal, GpuApi::kWebGpu}) {
      EXPECT_FALSE(desc.CanReadOutOfBorder(Axis::WIDTH, Gpu(api)));
    }
    // Any storage other than UNKNOWN, BUFFER and IMAGE_BUFFER counts as an image here,
    // SINGLE_TEXTURE_2D included.
    const bool image = storage != S::UNKNOWN && storage != S::BUFFER &&
                       storage != S::IMAGE_BUFFER;
    EXPECT_EQ(desc.CanReadOutOfBorder(Axis::WIDTH, Gpu(GpuApi::kOpenCl)),
              image);
  }
  TensorDescriptor volume(DataType::FLOAT32, S::TEXTURE_3D, Layout::HWDC);
  // Zero clamping on the depth axis of a 3D texture is reported on OpenCL only, not on Vulkan.
  EXPECT_TRUE(volume.SupportsZeroClamp(Axis::DEPTH, Gpu(GpuApi::kOpenCl)));
  EXPECT_FALSE(volume.SupportsZeroClamp(Axis::DEPTH, Gpu(GpuApi::kVulkan)));
  TensorDescriptor image_buffer(DataType::FLOAT32, S::IMAGE_BUFFER,
                                Layout::HWC);
  // A read at index -1 from an image buffer is reported to return zero on OpenCL but not on
  // Vulkan.
  EXPECT_TRUE(image_buffer.ReturnsZeroForNegOneRead(Gpu(GpuApi::kOpenCl)));
  EXPECT_FALSE(image_buffer.ReturnsZeroForNegOneRead(Gpu(GpuApi::kVulkan)));
}

}  // namespace
}  // namespace sorvane
