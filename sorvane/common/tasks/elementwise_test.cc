// The elementwise kernels' texts and refusals, by direct call.

#include "sorvane/common/tasks/elementwise.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/add.h"
#include "sorvane/common/tasks/cast.h"
#include "sorvane/common/tasks/lstm.h"
#include "sorvane/common/tasks/prelu.h"
#include "sorvane/common/tasks/quantize_and_dequantize.h"
#include "sorvane/common/tasks/relu.h"
#include "sorvane/common/tasks/resampler.h"

namespace sorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using P = CalculationsPrecision;
using S = TensorStorageType;

// Every call parses the name, even an empty one, with the API given. The limits match
// CompileGpu's, but no work group sizes or extensions are set.
GpuInfo Gpu(const std::string& name, GpuApi api) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  // Limits as a back end would fill them.
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.vulkan_info.max_texel_buffer_elements = 1 << 27;
  gpu.vulkan_info.max_storage_buffer_range = 1 << 27;
  gpu.vulkan_info.max_uniform_buffer_range = 1 << 16;
  gpu.opengl_info.max_texture_size = 16384;
  gpu.opengl_info.max_ssbo_size = 1 << 27;
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  gpu.opencl_info.max_allocation_size = 1 << 27;
  gpu.opencl_info.buffer_max_size = 1 << 27;
  return gpu;
}

TensorDescriptor Tensor4(DataType type, const BHWC& shape,
                         S storage = S::BUFFER) {
  TensorDescriptor desc(type, storage, Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// A single destination. Every tensor gets the type deduced from the precision, in buffer storage.
OperationDef Def(P precision, const std::vector<BHWC>& sources,
                 const BHWC& dst) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  for (const BHWC& s : sources) def.src_tensors.push_back(Tensor4(type, s));
  def.dst_tensors.push_back(Tensor4(type, dst));
  return def;
}

// A failed generation is recorded as a non-fatal failure and yields an empty string, so the
// substring checks that follow fail too instead of dereferencing an error.
std::string OneInput(const GpuInfo& gpu, OperationType type, P precision) {
  absl::StatusOr<std::string> code =
      GetOneInputCode(gpu, type, precision, "in_value", "out_value");
  EXPECT_TRUE(code.ok()) << code.status();
  return code.ok() ? *code : "";
}

TEST(ElementwiseTextTest, FormByApiVendorAndPrecision) {
  const GpuInfo vulkan_adreno = Gpu("adreno (tm) 740", GpuApi::kVulkan);
  const GpuInfo cl_adreno = Gpu("adreno (tm) 740", GpuApi::kOpenCl);
  const GpuInfo cl_adreno5 = Gpu("adreno (tm) 540", GpuApi::kOpenCl);
  const GpuInfo cl_mali = Gpu("mali-g78", GpuApi::kOpenCl);
  struct Case {
    const GpuInfo* gpu;
    OperationType type;
    P precision;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // Each case names the texts the code must contain and the texts it must not. Together they pin
  // which API, vendor and precision choose native functions, expm1, the erf approximation and
  // mish's boundary.
  const std::vector<Case> cases = {
      // Portable on Vulkan whatever the precision.
      {&vulkan_adreno, OperationType::EXP, P::F16, {"out_value = exp(in_value);"},
       {"native"}},
      {&vulkan_adreno, OperationType::ELU, P::F32,
       {"out_value.w = in_value.w < float(0.0f) ? exp(in_value.w) - "
        "float(1.0f) : in_value.w;"},
       {"expm1"}},
      // Native only on OpenCL Adreno below F32.
      {&cl_adreno, OperationType::EXP, P::F16,
       {"out_value = convert_half4(native_exp(convert_float4(in_value)));"}, {}},
      {&cl_adreno, OperationType::EXP, P::F32_F16, {"native_exp"}, {}},
      {&cl_adreno, OperationType::EXP, P::F32, {"out_value = exp(in_value);"},
       {"native"}},
      {&cl_mali, OperationType::RSQRT, P::F16, {"rsqrt(in_value)"}, {"native"}},
      {&cl_adreno, OperationType::TANH, P::F16,
       {"half4 exp_val = convert_half4(native_exp(2.0f * "
        "convert_float4(in_value)));"},
       {}},
      {&cl_mali, OperationType::ELU, P::F32,
       {"out_value.x = in_value.x < float(0.0f) ? expm1(in_value.x) : "
        "in_value.x;"},
       {}},
      // erf: the approximation on Vulkan and OpenCL Adreno, the built-in on
      // OpenCL Mali.
      {&vulkan_adreno, OperationType::GELU, P::F32,
       {"exp(-abs_val*abs_val);", "float a5 = float(1.061405429f);",
        "erf_out = y * sign_val;"},
       {"erf(erf_in)"}},
      {&cl_mali, OperationType::GELU, P::F32, {"erf_out = erf(erf_in);"},
       {"abs_val"}},
      {&cl_adreno, OperationType::GELU, P::F16,
       {"native_exp(-abs_val*abs_val);"}, {"ucl::Convert"}},
      {&cl_adreno5, OperationType::GELU, P::F16,
       {"ucl::Convert<half4>(native_exp(convert_float4(-abs_val*abs_val)));"},
       {}},
      // mish: its boundary by precision, the portable e^x on Vulkan.
      {&vulkan_adreno, OperationType::MISH, P::F32,
       {"float large_boundary = float(8);", "float4 expx = exp(in_value);",
        "out_value.w = in_value.w > large_boundary ? in_value.w : mish.w;"},
       {}},
      {&vulkan_adreno, OperationType::MISH, P::F16,
       {"half large_boundary = half(3.7);", "half4 expx = exp(in_value);"},
       {"native"}},
      {&cl_adreno, OperationType::MISH, P::F32_F16,
       {"half large_boundary = half(3.7);",
        "half4 expx = convert_half4(native_exp(convert_float4(in_value)));"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(ToString(c.type), " precision ",
                              static_cast<int>(c.precision)));
    // The texts before the core resolves ucl::Init: compare the templates'
    // own words with Type written out.
    std::string code = OneInput(*c.gpu, c.type, c.precision);
    // ucl::Init<T>(…) becomes T(…), for example ucl::Init<float>(0.0f) becomes float(0.0f), so the
    // expected strings can be written as plain constructors.
    for (const char* t : {"float4", "float", "half4", "half"}) {
      code = absl::StrReplaceAll(
          code, {{absl::StrCat("ucl::Init<", t, ">("), absl::StrCat(t, "(")}});
    }
    for (const std::string& s : c.has) EXPECT_THAT(code, HasSubstr(s));
    for (const std::string& s : c.lacks) EXPECT_THAT(code, Not(HasSubstr(s)));
  }
}

TEST(ElementwiseTextTest, TypesWithoutCodeAreRefusedByName) {
  const GpuInfo gpu = Gpu("", GpuApi::kVulkan);
  // gelu and mish have one-operand code only; the two-operand group refuses
  // them, and every type outside the tables is refused as well.
  for (OperationType type : {OperationType::GELU, OperationType::MISH,
                             OperationType::CONCAT}) {
    // The messages are matched word for word, including the type name from ToString and the final
    // full stop.
    absl::StatusOr<std::string> two =
        GetTwoInputCode(type, "out_value", "in_value", "in2_value", false);
    EXPECT_EQ(two.status().code(), absl::StatusCode::kUnimplemented);
    EXPECT_EQ(two.status().message(),
              absl::StrCat("No two-operand code for operation type ",
                           ToString(type), "."));
  }
  for (OperationType type : {OperationType::ADD, OperationType::CONCAT}) {
    absl::StatusOr<std::string> one =
        GetOneInputCode(gpu, type, P::F32, "in_value", "out_value");
    EXPECT_EQ(one.status().code(), absl::StatusCode::kUnimplemented);
    EXPECT_EQ(one.status().message(),
              absl::StrCat("No one-operand code for operation type ",
                           ToString(type), "."));
  }
  const OperationDef def = Def(P::F32, {BHWC(1, 2, 2, 4)}, BHWC(1, 2, 2, 4));
  // The tensor-level factory refuses a type without one-operand code with the same status code as
  // GetOneInputCode.
  EXPECT_EQ(CreateElementwiseOneInput(gpu, def, OperationType::ADD)
                .status()
                .code(),
            absl::StatusCode::kUnimplemented);
  // The fuser's road: gelu and mish give their full code.
  for (OperationType type : {OperationType::GELU, OperationType::MISH}) {
    // The precision overload returns a descriptor for GELU and MISH even at F16, where the
    // two-operand lookup refuses them.
    absl::StatusOr<ElementwiseDescriptor> desc =
        CreateElementwiseOneInput(gpu, P::F16, type);
    ASSERT_TRUE(desc.ok()) << desc.status();
    EXPECT_THAT(desc->code, HasSubstr("out_value"));
  }
}

TEST(ElementwiseTextTest, ComparisonsConvertToTheResultType) {
  // The last argument being true reverses the operands, so the z lane compares in2_value <=
  // in_value. The 1 or 0 is built in the output's scalar type, not the inputs'.
  absl::StatusOr<std::string> code = GetTwoInputCode(
      OperationType::LESS_EQUAL, "out_value", "in_value", "in2_value", true);
  ASSERT_TRUE(code.ok());
  EXPECT_THAT(*code,
              HasSubstr("out_value.z = in2_value.z <= in_value.z ? "
                        "ucl::Init<out_value::scalar_type>(1) : "
                        "ucl::Init<out_value::scalar_type>(0);"));
}

// swap sets runtime_tensor_is_second, which moves the runtime tensor to the second operand.
ElementwiseAttributes Scalar(std::variant<float, int32_t, uint32_t> v,
                             bool swap = false) {
  ElementwiseAttributes attr;
  attr.param = v;
  attr.runtime_tensor_is_second = swap;
  return attr;
}

TEST(ElementwiseTextTest, PowCubeShortcutOnlyForAnExactFloatExponent) {
  const GpuInfo gpu = Gpu("", GpuApi::kVulkan);
  const BHWC shape(1, 2, 2, 4);
  const OperationDef def = Def(P::F32, {shape}, shape);
  struct Case {
    ElementwiseAttributes attr;
    bool cube;
    std::string pow;
  };
  const float next = std::nextafter(3.0f, 4.0f);  // 3.0000002
  // Only an exactly 3.0 float exponent with the tensor first takes the cube form, which needs no
  // float argument. The next float above 3, an int32 3 and a swapped 3.0 all keep pow.
  for (const Case& c : std::vector<Case>{
           {Scalar(3.0f), true, ""},
           {Scalar(next), false, "out_value = pow(in_value, second_val);"},
           {Scalar(int32_t{3}), false, "out_value = pow(in_value, second_val);"},
           {Scalar(3.0f, /*swap=*/true), false,
            "out_value = pow(second_val, in_value);"},
       }) {
    absl::StatusOr<ElementwiseDescriptor> desc =
        CreateElementwiseDesc(gpu, def, OperationType::POW, c.attr, shape);
    ASSERT_TRUE(desc.ok()) << desc.status();
    SCOPED_TRACE(desc->code);
    if (c.cube) {
      EXPECT_EQ(desc->code, "out_value = in_value * in_value * in_value;");
      EXPECT_TRUE(desc->args.float_values().empty());
      continue;
    }
    EXPECT_THAT(desc->code, HasSubstr(c.pow));
    // An integer exponent on a float tensor is converted to the tensor's
    // type: GLSL converts nothing implicitly.
    EXPECT_THAT(desc->code,
                HasSubstr("second_val.w = ucl::Convert<float>(args.scalar);"));
  }
}

TEST(ElementwiseTextTest, ConstantReadsAndRefusals) {
  const GpuInfo gpu = Gpu("", GpuApi::kVulkan);
  const BHWC out(1, 3, 5, 8);
  const OperationDef def = Def(P::F32, {out}, out);
  const auto hwc = [](int h, int w, int c) {
    ElementwiseAttributes attr;
    Tensor<HWC, DataType::FLOAT32> t;
    t.shape = HWC(h, w, c);
    t.data.assign(h * w * c, 0.5f);
    attr.param = t;
    return attr;
  };
  const auto linear = [](int v) {
    ElementwiseAttributes attr;
    Tensor<Linear, DataType::FLOAT32> t;
    t.shape = Linear(v);
    t.data.assign(v, 0.5f);
    attr.param = t;
    return attr;
  };
  struct Case {
    ElementwiseAttributes attr;
    std::string read;  // empty: refused
    bool replicated;
  };
  // The output is 1x3x5x8. An extent equal to the output's is read at its coordinate, and an
  // extent of 1 at 0. A single channel is copied from x into the other lanes. hwc(2, 5, 1) fails
  // on height 2 against 3, hwc(1, 1, 3) on 3 channels against 8, and linear(3) the same way.
  for (const Case& c : std::vector<Case>{
           {hwc(1, 5, 1), "Read(X_COORD, 0, 0)", true},
           {hwc(3, 5, 8), "Read(X_COORD, Y_COORD, S_COORD)", false},
           {hwc(1, 1, 8), "Read(0, 0, S_COORD)", false},
           {linear(1), "Read(0)", true},
           {linear(8), "Read(S_COORD)", false},
           {hwc(2, 5, 1), "", false},
           {hwc(1, 1, 3), "", false},
           {linear(3), "", false},
       }) {
    absl::StatusOr<ElementwiseDescriptor> desc =
        CreateElementwiseDesc(gpu, def, OperationType::SUBTRACT, c.attr, out);
    if (c.read.empty()) {
      EXPECT_EQ(desc.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(desc.status().message(), HasSubstr("subtract"));
      continue;
    }
    ASSERT_TRUE(desc.ok()) << desc.status();
    EXPECT_THAT(desc->code, HasSubstr(c.read));
    EXPECT_EQ(absl::StrContains(desc->code, "second_val.w = second_val.x;"),
              c.replicated);
    EXPECT_THAT(desc->code, HasSubstr("out_value = in_value - second_val;"));
  }
  absl::StatusOr<ElementwiseDescriptor> refused =
      CreateElementwiseDesc(gpu, def, OperationType::SUBTRACT, hwc(2, 5, 1), out);
  // The constant's shape is printed with a leading batch of 1 and the output's in full.
  EXPECT_EQ(refused.status().message(),
            "subtract: the constant of shape 1x2x5x1 can not be read at the "
            "coordinates of the output 1x3x5x8: each extent must be 1 or the "
            "output's");
  EXPECT_EQ(
      CreateElementwiseDesc(gpu, def, OperationType::SUBTRACT, linear(3), out)
          .status()
          .message(),
      "subtract: a per-channel constant of 3 values can not be read at the "
      "output's 8 channels");
  absl::StatusOr<ElementwiseDescriptor> swapped = CreateElementwiseDesc(
      gpu, def, OperationType::SUBTRACT, Scalar(2.0f, true), out);
  ASSERT_TRUE(swapped.ok());
  EXPECT_THAT(swapped->code, HasSubstr("out_value = second_val - in_value;"));
}

TEST(ElementwiseTextTest, BroadcastReadsAndKernel) {
  TensorDescriptor batched = Tensor4(DataType::FLOAT32, BHWC(2, 4, 4, 8));
  TensorDescriptor plain(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  // Extents of 1 are read at 0. The HWC-layout descriptor takes three coordinates, while the BHWC
  // one also takes the batch coordinate, and a single-channel read copies x into y, z and w.
  EXPECT_EQ(GetReadBroadcastedValueCode(BHWC(1, 1, 1, 8), plain,
                                        BHWC(1, 4, 4, 8)),
            "args.$0::type $1 = args.$0.Read(0, 0, S);\n");
  EXPECT_EQ(GetReadBroadcastedValueCode(BHWC(1, 4, 4, 1), batched,
                                        BHWC(2, 4, 4, 8)),
            "args.$0::type $1 = args.$0.Read(X, Y, 0, 0);\n"
            "$1.y = $1.x;\n$1.z = $1.x;\n$1.w = $1.x;\n");
  const std::string kernel = GetKernelBodyCode(batched);
  EXPECT_THAT(kernel, HasSubstr("MAIN_FUNCTION($$0) {"));
  // The kernel folds batch into its first grid axis: X is linear_id divided by the batch count and
  // B the remainder.
  EXPECT_THAT(kernel, HasSubstr("int X = linear_id / args.dst_tensor.Batch();"));
  EXPECT_THAT(kernel, HasSubstr("int B = linear_id % args.dst_tensor.Batch();"));
  EXPECT_THAT(kernel, HasSubstr("lanes_left = args.dst_tensor.Channels()"));

  const OperationDef def =
      Def(P::F32, {BHWC(1, 4, 4, 8), BHWC(1, 4, 5, 8)}, BHWC(1, 4, 4, 8));
  // A second input of width 5 against an output of width 4 is refused. In the plain two-input
  // factory, a first input of width 3 against 4 is refused as well.
  absl::StatusOr<GPUOperation> refused = CreateElementwiseTwoInputWithBroadcast(
      def, OperationType::DIV, BHWC(1, 4, 4, 8), BHWC(1, 4, 5, 8),
      BHWC(1, 4, 4, 8));
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(refused.status().message(),
              HasSubstr("div: the second input of shape 1x4x5x8"));
  EXPECT_EQ(CreateElementwiseTwoInput(def, OperationType::DIV,
                                      BHWC(1, 4, 3, 8), BHWC(1, 4, 4, 8))
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(ReLUTest, ArgumentsAndCode) {
  struct Case {
    ReLUAttributes attr;
    std::vector<std::string> args;
    std::string code;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The form follows the attributes. A zero alpha and zero max keep only the max with
  // activation_min, even for a minimum of −1. A nonzero max clamps. A nonzero alpha, NaN included,
  // takes the leaky form. The float arguments must be exactly the named ones.
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0},
            {"activation_min"},
            "out_value = max(in_value, ucl::Init<float4>(args.activation_min));"},
           {{0, 0, 0.1f},
            {"alpha"},
            "out_value = max(in_value, min(in_value * args.alpha, "
            "ucl::Init<float4>(0.0f)));"},
           {{0, 6, 0},
            {"activation_min", "activation_max"},
            "out_value = clamp(in_value, "
            "ucl::Init<float4>(args.activation_min), "
            "ucl::Init<float4>(args.activation_max));"},
           {{-1, 0, 0},
            {"activation_min"},
            "out_value = max(in_value, ucl::Init<float4>(args.activation_min));"},
           {{0, 0, nan},
            {"alpha"},
            "out_value = max(in_value, min(in_value * args.alpha, "
            "ucl::Init<float4>(0.0f)));"},
       }) {
    const ElementwiseDescriptor desc = CreateReLU(c.attr, DataType::FLOAT32);
    EXPECT_EQ(desc.code, c.code);
    for (const std::string& name : c.args) {
      EXPECT_EQ(desc.args.float_values().count(name), 1u) << name;
    }
    EXPECT_EQ(desc.args.float_values().size(), c.args.size()) << c.code;
  }
  // With FLOAT16 the two bounds move to half arguments and the code initialises half4.
  const ElementwiseDescriptor half =
      CreateReLU(ReLUAttributes{0, 6, 0}, DataType::FLOAT16);
  EXPECT_THAT(half.code, HasSubstr("ucl::Init<half4>(args.activation_max)"));
  EXPECT_EQ(half.args.half_values().size(), 2u);
}

TEST(PReLUTest, AlphaReadsAndRefusals) {
  const TensorDescriptor src = Tensor4(DataType::FLOAT32, BHWC(1, 3, 5, 8));
  const auto linear = [](int v) {
    PReLUAttributes attr;
    Tensor<Linear, DataType::FLOAT32> t;
    t.shape = Linear(v);
    t.data.assign(v, 0.25f);
    attr.alpha = t;
    return attr;
  };
  const auto hwc = [](int h, int w, int c) {
    PReLUAttributes attr;
    Tensor<HWC, DataType::FLOAT32> t;
    t.shape = HWC(h, w, c);
    t.data.assign(h * w * c, 0.25f);
    attr.alpha = t;
    return attr;
  };
  struct Case {
    PReLUAttributes attr;
    std::string read;  // empty: refused
    bool replicated;
  };
  // Against the 1x3x5x8 source, alpha extents must be 1 or the source's. A single channel is
  // copied across the lanes. linear(3) fails on channels, and hwc(2, 5, 8) on height 2 against 3.
  for (const Case& c : std::vector<Case>{
           {linear(8), "float4 alpha_val = args.alpha.Read(S_COORD);", false},
           {linear(1), "float4 alpha_val = args.alpha.Read(0);", true},
           {hwc(1, 1, 8), "float4 alpha_val = args.alpha.Read(0, 0, S_COORD);",
            false},
           {hwc(3, 5, 1),
            "float4 alpha_val = args.alpha.Read(X_COORD, Y_COORD, 0);", true},
           {linear(3), "", false},
           {hwc(2, 5, 8), "", false},
       }) {
    absl::StatusOr<ElementwiseDescriptor> desc = CreatePReLU(c.attr, src);
    if (c.read.empty()) {
      EXPECT_EQ(desc.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(desc.status().message(), HasSubstr("prelu"));
      continue;
    }
    ASSERT_TRUE(desc.ok()) << desc.status();
    EXPECT_THAT(desc->code, HasSubstr(c.read));
    EXPECT_EQ(absl::StrContains(desc->code, "alpha_val.w = alpha_val.x;"),
              c.replicated);
    EXPECT_THAT(desc->code,
                HasSubstr("out_value = max(ucl::Init<float4>(0.0f), in_value) "
                          "+ min(ucl::Init<float4>(0.0f), in_value) * "
                          "alpha_val;"));
  }
  EXPECT_EQ(CreatePReLU(linear(3), src).status().message(),
            "prelu: an alpha of 3 values can not be read at 8 channels");
}

TEST(AddCastTest, FormsAndRefusals) {
  // The first source's channels: a fragment with a guarded read per further
  // source; otherwise a kernel of its own.
  const OperationDef three =
      Def(P::F32, {BHWC(1, 2, 2, 8), BHWC(1, 2, 2, 4), BHWC(1, 2, 2, 8)},
          BHWC(1, 2, 2, 8));
  // The first source has the output's 8 channels, so add becomes an elementwise fragment that
  // reads the further sources under slice guards.
  absl::StatusOr<GPUOperation> fragment = CreateAdd(three, {8, 4, 8}, 8);
  ASSERT_TRUE(fragment.ok()) << fragment.status();
  EXPECT_TRUE(fragment->elementwise_only_);
  EXPECT_THAT(fragment->elementwise_code_,
              HasSubstr("if (S_COORD < args.src_tensor_2.Slices()) {"));
  EXPECT_THAT(fragment->elementwise_code_,
              HasSubstr(".Read(X_COORD, Y_COORD, S_COORD, B_COORD);"));
  const OperationDef wider =
      Def(P::F32, {BHWC(1, 2, 2, 4), BHWC(1, 2, 2, 8)}, BHWC(1, 2, 2, 8));
  // The first source has only 4 channels against 8, so add gets a kernel of its own that sets the
  // batch on source 1.
  absl::StatusOr<GPUOperation> kernel = CreateAdd(wider, {4, 8}, 8);
  ASSERT_TRUE(kernel.ok()) << kernel.status();
  EXPECT_FALSE(kernel->elementwise_only_);
  EXPECT_THAT(kernel->code_, HasSubstr("args.src_tensor_1.SetBatchRef(B);"));

  const OperationDef wrong =
      Def(P::F32, {BHWC(1, 2, 2, 4), BHWC(1, 2, 3, 4)}, BHWC(1, 2, 2, 4));
  EXPECT_EQ(CreateAdd(wrong, {4, 4}, 4).status().message(),
            "add: source 1 of 1x2x3 (batch x height x width) differs from the "
            "destination's 1x2x2");
  // A channel list shorter than the sources is refused.
  EXPECT_EQ(CreateAdd(wider, {4}, 8).status().code(),
            absl::StatusCode::kInvalidArgument);

  OperationDef cast = Def(P::F32, {BHWC(1, 2, 2, 4)}, BHWC(1, 2, 2, 4));
  // The same float source goes to an int32 destination through ucl::Convert<int4>; an int64
  // destination is refused by name.
  cast.dst_tensors[0].SetDataType(DataType::INT32);
  const GpuInfo gpu = Gpu("", GpuApi::kVulkan);
  absl::StatusOr<GPUOperation> to_int = CreateCast(cast, gpu);
  ASSERT_TRUE(to_int.ok());
  EXPECT_THAT(to_int->elementwise_code_,
              HasSubstr("out_value = ucl::Convert<int4>(in_value);"));
  cast.dst_tensors[0].SetDataType(DataType::INT64);
  EXPECT_EQ(CreateCast(cast, gpu).status().message(),
            "cast: GPU tensors can not hold int64 values");
}

TEST(QuantizeAndDequantizeTest, ScaleFloorAndRefusals) {
  QuantizeAndDequantizeAttributes attr{0.0f, 1.0f, 1e-5f};
  OperationDef f32 = Def(P::F32, {BHWC(1, 1, 1, 4)}, BHWC(1, 1, 1, 4));
  OperationDef f16 = Def(P::F16, {BHWC(1, 1, 1, 4)}, BHWC(1, 1, 1, 4));
  absl::StatusOr<GPUOperation> op32 = CreateQuantizeAndDequantize(f32, attr);
  absl::StatusOr<GPUOperation> op16 = CreateQuantizeAndDequantize(f16, attr);
  // The F32 operation keeps the scale at 1e-5. The F16 one holds a half scale near 6.2e-5, within
  // 1e-7.
  ASSERT_TRUE(op32.ok() && op16.ok());
  ASSERT_EQ(op32->args_.float_values().count("scale"), 1u);
  EXPECT_EQ(op32->args_.float_values().at("scale").value, 1e-5f);
  ASSERT_EQ(op16->args_.half_values().count("scale"), 1u);
  EXPECT_NEAR(static_cast<float>(op16->args_.half_values().at("scale").value),
              6.2e-5f, 1e-7f);
  EXPECT_THAT(op32->elementwise_code_,
              HasSubstr("float4 quantized_value = floor((clamped_value - "
                        "ucl::Init<float4>(args.min)) / "
                        "ucl::Init<float4>(args.scale) + "
                        "ucl::Init<float4>(0.5f));"));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    QuantizeAndDequantizeAttributes attr;
    std::string message;
  };
  // The scale must be positive and finite, both bounds finite, and min no greater than max.
  // Non-finite values print as inf, -inf and nan in the messages.
  for (const Case& c : std::vector<Case>{
           {{0, 1, 0}, "quantize_and_dequantize: the scale 0 is not positive "
                       "and finite"},
           {{0, 1, -0.5f}, "quantize_and_dequantize: the scale -0.5 is not "
                           "positive and finite"},
           {{0, 1, nan}, "quantize_and_dequantize: the scale nan is not "
                         "positive and finite"},
           {{0, 1, inf}, "quantize_and_dequantize: the scale inf is not "
                         "positive and finite"},
           {{-inf, 1, 0.1f}, "quantize_and_dequantize: the bounds -inf and 1 "
                             "are not finite"},
           {{0, nan, 0.1f}, "quantize_and_dequantize: the bounds 0 and nan "
                            "are not finite"},
           {{2, 1, 0.1f}, "quantize_and_dequantize: min 2 is above max 1"},
       }) {
    absl::StatusOr<GPUOperation> op = CreateQuantizeAndDequantize(f32, c.attr);
    EXPECT_EQ(op.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(op.status().message(), c.message);
  }
}

TEST(ResamplerLstmTest, ShapeRefusals) {
  const GpuInfo gpu = Gpu("", GpuApi::kVulkan);
  // A two-channel warp of the output's batch, height and width is accepted. A one-channel warp, or
  // one of height 3 against the output's 2, is refused.
  EXPECT_TRUE(CreateResampler(gpu, Def(P::F32,
                                       {BHWC(1, 4, 4, 3), BHWC(1, 2, 3, 2)},
                                       BHWC(1, 2, 3, 3)))
                  .ok());
  EXPECT_EQ(CreateResampler(gpu, Def(P::F32,
                                     {BHWC(1, 4, 4, 3), BHWC(1, 2, 3, 1)},
                                     BHWC(1, 2, 3, 3)))
                .status()
                .message(),
            "resampler: a warp of 1x2x3x1 can not address an output of 1x2x3: "
            "it needs two channels and the output's batch, height and width");
  EXPECT_EQ(CreateResampler(gpu, Def(P::F32,
                                     {BHWC(1, 4, 4, 3), BHWC(1, 3, 3, 2)},
                                     BHWC(1, 2, 3, 3)))
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);

  // Both destinations share one shape. Gates need four times the state's channels and the state
  // must match the activation, so (20, 6, 6) and (24, 5, 6) are refused.
  const auto lstm = [&](int gates, int state, int activation) {
    OperationDef def = Def(P::F32, {BHWC(2, 1, 1, gates), BHWC(2, 1, 1, state)},
                           BHWC(2, 1, 1, activation));
    def.dst_tensors.push_back(def.dst_tensors[0]);
    return CreateLSTM(def, gpu);
  };
  EXPECT_TRUE(lstm(24, 6, 6).ok());
  EXPECT_EQ(lstm(20, 6, 6).status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(lstm(24, 5, 6).status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(lstm(20, 6, 6).status().message(),
              HasSubstr("lstm: gates 2x1x1x20, previous state 2x1x1x6"));
  // C = 6: the blocks do not start on slices; every gate is read per
  // channel.
  absl::StatusOr<GPUOperation> six = lstm(24, 6, 6);
  // 12 is 2 × 6, where the third gate block starts, and Z * 4 + 1 is one lane of slice Z. With C =
  // 6 each channel is addressed on its own.
  EXPECT_THAT(six->code_, HasSubstr("int channel = 12 + Z * 4 + 1;"));
  EXPECT_THAT(six->code_, Not(HasSubstr("state_stride")));
  absl::StatusOr<GPUOperation> eight = lstm(32, 8, 8);
  ASSERT_TRUE(eight.ok());
  // With C = 8 the blocks start on slices: gate block 3 is read at slice Z + state_stride × 3.
  EXPECT_THAT(eight->code_,
              HasSubstr("float4 r3 = args.intermediate.Read(0, 0, Z + "
                        "state_stride * 3, B);"));
}

}  // namespace
}  // namespace sorvane
