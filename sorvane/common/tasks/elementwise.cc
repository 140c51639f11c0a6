/*
 * Builds the GPU kernel source text for elementwise operations. Per-operation templates hold the
 * placeholders $0, $1 and $2 and the type names Type and SType; the GPU and the precision pick the
 * variant, and the template is then filled with variable names and concrete types. The plain forms
 * return ElementwiseDescriptor fragments that read "in_value" and write "out_value", with
 * "second_val" holding a constant operand. The broadcast forms put those fragments between
 * per-source reads (GetReadBroadcastedValueCode) inside a whole kernel (GetKernelBodyCode). Every
 * shape passes CheckBroadcastable before any code is built.
 */
#include "sorvane/common/tasks/elementwise.h"

#include <string>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/task/util.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Built-ins of reduced precision: OpenCL on Adreno below F32 only.
bool UseNative(const GpuInfo& gpu_info, CalculationsPrecision precision) {
  // Any precision other than F32 qualifies, but only for the OpenCL API on Adreno; every other GPU
  // or API always gets the portable forms.
  return precision != CalculationsPrecision::F32 && gpu_info.IsApiOpenCl() &&
         gpu_info.IsAdreno();
}

std::string PerLane(const std::string& line) {
  std::string c;
  for (const char* lane : {"x", "y", "z", "w"}) {
    c += ReplaceAllInOnePass(line, {{"LANE", lane}}) + "\n";
  }
  return c;
}

std::string GeluCode(const GpuInfo& gpu_info) {
  std::string c =
      "Type erf_in = $1 * ucl::Init<Type>(0.707106781186548f);\n"
      "Type erf_out;\n";
  std::string erf;
  // Two cases follow: non-OpenCL APIs use plain exp, and OpenCL on Adreno uses native_exp.
  if (gpu_info.IsApiOpenCl() && !gpu_info.IsAdreno()) {
    erf = "$1 = erf($0);\n";
  } else {
    std::string e;
    if (!gpu_info.IsApiOpenCl()) {
      e = "exp(-abs_val*abs_val);";
    } else if (gpu_info.adreno_info.IsAdreno1xx() ||
               gpu_info.adreno_info.IsAdreno2xx() ||
               gpu_info.adreno_info.IsAdreno3xx() ||
               gpu_info.adreno_info.IsAdreno4xx() ||
               gpu_info.adreno_info.IsAdreno5xx()) {
      // On Adreno 1xx to 5xx, native_exp is evaluated on float4 and the result converted back to
      // Type; later Adreno generations call it on Type directly.
      e = "ucl::Convert<Type>(native_exp(convert_float4(-abs_val*abs_val)));";
    } else {
      e = "native_exp(-abs_val*abs_val);";
    }
    erf = absl::StrCat(
        "{\n"
        "Type sign_val = sign($0);\n"
        "Type abs_val = fabs($0);\n"
        "SType a1 = ucl::Init<SType>(0.254829592f);\n"
        "SType a2 = ucl::Init<SType>(-0.284496736f);\n"
        "SType a3 = ucl::Init<SType>(1.421413741f);\n"
        "SType a4 = ucl::Init<SType>(-1.453152027f);\n"
        "SType a5 = ucl::Init<SType>(1.061405429f);\n"
        "SType p = ucl::Init<SType>(0.3275911f);\n"
        "Type t = ucl::Init<Type>(1.0f) / (ucl::Init<Type>(1.0f) + p * "
        "abs_val);\n"
        "Type y = ucl::Init<Type>(1.0f) - (((((a5 * t + a4) * t) + a3) * t + "
        "a2) * t + a1) * t * ",
        e,
        "\n"
        "$1 = y * sign_val;\n"
        "}\n");
  }
  c += ReplaceAllInOnePass(erf, {{"$0", "erf_in"}, {"$1", "erf_out"}});
  c += "$0 = ucl::Init<Type>(0.5f) * $1 * (ucl::Init<Type>(1.0f) + erf_out);";
  return c;
}

// Lanes above large_boundary take the input unchanged; the rest take the closed form built from a
// = 1 + exp(x). The boundary is 8 at F32 and 3.7 at any other precision.
std::string MishCode(const GpuInfo& gpu_info, CalculationsPrecision precision) {
  std::string c =
      precision == CalculationsPrecision::F32
          ? "SType large_boundary = ucl::Init<SType>(8);\n"
          : "SType large_boundary = ucl::Init<SType>(3.7);\n";
  // The native form converts to float4 for native_exp and back with convert_half4.
  c += UseNative(gpu_info, precision)
           ? "Type expx = convert_half4(native_exp(convert_float4($1)));\n"
           : "Type expx = exp($1);\n";
  c += "Type a = ucl::Init<Type>(1.0f) + expx;\n";
  c += "Type mish = $1 * (expx * (ucl::Init<Type>(1.0f) + a)) / "
       "(ucl::Init<Type>(1.0f) + a * a);\n";
  c += PerLane("$0.LANE = $1.LANE > large_boundary ? $1.LANE : mish.LANE;");
  return c;
}

absl::StatusOr<std::string> OneInputTemplate(const GpuInfo& gpu_info,
                                             OperationType op_type,
                                             CalculationsPrecision precision) {
  // Each call to `pick` returns the native_* form when `native` holds, otherwise the portable
  // built-in.
  const bool native = UseNative(gpu_info, precision);
  const auto pick = [native](const char* native_form, const char* portable) {
    return std::string(native ? native_form : portable);
  };
  switch (op_type) {
    case OperationType::ABS:
      return std::string("$0 = fabs($1);");
    case OperationType::CEIL:
      return std::string("$0 = ceil($1);");
    case OperationType::COPY:
      return std::string("$0 = $1;");
    case OperationType::COS:
      return pick("$0 = convert_half4(native_cos(convert_float4($1)));",
                  "$0 = cos($1);");
    // Selection is per lane because each component is compared with zero on its own. OpenCL uses
    // expm1; the other APIs use exp minus 1.
    case OperationType::ELU:
      return PerLane(gpu_info.IsApiOpenCl()
                         ? "$0.LANE = $1.LANE < ucl::Init<SType>(0.0f) ? "
                           "expm1($1.LANE) : $1.LANE;"
                         : "$0.LANE = $1.LANE < ucl::Init<SType>(0.0f) ? "
                           "exp($1.LANE) - ucl::Init<SType>(1.0f) : $1.LANE;");
    case OperationType::EXP:
      return pick("$0 = convert_half4(native_exp(convert_float4($1)));",
                  "$0 = exp($1);");
    case OperationType::FLOOR:
      return std::string("$0 = floor($1);");
    case OperationType::GELU:
      return GeluCode(gpu_info);
    case OperationType::HARD_SWISH:
      return std::string(
          "$0 = $1 * clamp($1 * ucl::Init<Type>(0.16666667f) + "
          "ucl::Init<Type>(0.5f), ucl::Init<Type>(0.0f), "
          "ucl::Init<Type>(1.0f));");
    case OperationType::LOG:
      return pick("$0 = convert_half4(native_log(convert_float4($1)));",
                  "$0 = log($1);");
    case OperationType::MISH:
      return MishCode(gpu_info, precision);
    case OperationType::NEG:
      return std::string("$0 = -($1);");
    case OperationType::RSQRT:
      return pick("$0 = convert_half4(native_rsqrt(convert_float4($1)));",
                  "$0 = rsqrt($1);");
    case OperationType::SIGMOID:
      return pick(
          "$0 = convert_half4(native_recip(1.0f + "
          "native_exp(convert_float4(-$1))));",
          "$0 = ucl::Init<Type>(1.0f) / (ucl::Init<Type>(1.0f) + exp(-($1)));");
    case OperationType::SIGN:
      return std::string("$0 = sign($1);");
    case OperationType::SIN:
      return pick("$0 = convert_half4(native_sin(convert_float4($1)));",
                  "$0 = sin($1);");
    case OperationType::SQRT:
      return pick("$0 = convert_half4(native_sqrt(convert_float4($1)));",
                  "$0 = sqrt($1);");
    case OperationType::SQUARE:
      return std::string("$0 = $1 * $1;");
    case OperationType::TANH:
      return pick(
          "Type exp_val = convert_half4(native_exp(2.0f * "
          "convert_float4($1)));\n"
          "$0 = ((exp_val - ucl::Init<Type>(1.0f)) / (exp_val + "
          "ucl::Init<Type>(1.0f)));",
          "$0 = tanh($1);");
    // Every operation not listed above, including all two-operand ones, ends here as
    // Unimplemented.
    default:
      return absl::UnimplementedError(absl::StrCat(
          "No one-operand code for operation type ", ToString(op_type), "."));
  }
}

// Returns nullptr for every non-comparison, which makes the `if` in TwoInputTemplate fall through
// to its switch.
const char* ComparisonOperator(OperationType op_type) {
  switch (op_type) {
    case OperationType::EQUAL:
      return "==";
    case OperationType::GREATER:
      return ">";
    case OperationType::GREATER_EQUAL:
      return ">=";
    case OperationType::LESS:
      return "<";
    case OperationType::LESS_EQUAL:
      return "<=";
    case OperationType::NOT_EQUAL:
      return "!=";
    default:
      return nullptr;
  }
}

// Comparisons come out as four per-lane ternaries that write 1 or 0 of the result's scalar_type.
// The arithmetic ops are single vector statements.
absl::StatusOr<std::string> TwoInputTemplate(OperationType op_type) {
  if (const char* op = ComparisonOperator(op_type)) {
    // Not a conversion of the comparison: the kernel dialect's parser
    // would take its "<" or ">" for a bracket.
    return PerLane(absl::StrCat(
        "$0.LANE = $1.LANE ", op,
        " $2.LANE ? ucl::Init<$0::scalar_type>(1) : "
        "ucl::Init<$0::scalar_type>(0);"));
  }
  switch (op_type) {
    case OperationType::ADD:
      return std::string("$0 = $1 + $2;");
    case OperationType::DIV:
      return std::string("$0 = $1 / $2;");
    case OperationType::FLOOR_DIV:
      return std::string("$0 = floor($1 / $2);");
    case OperationType::FLOOR_MOD:
      // The result takes the divisor's sign. For example, with $1 = -7 and $2 = 3: floor(-7/3) =
      // -3, and -7 - (-3 * 3) = 2.
      return std::string("$0 = $1 - floor($1 / $2) * $2;");
    case OperationType::MAXIMUM:
      return std::string("$0 = max($1, $2);");
    case OperationType::MINIMUM:
      return std::string("$0 = min($1, $2);");
    case OperationType::MUL:
      return std::string("$0 = $1 * $2;");
    case OperationType::POW:
      return std::string("$0 = pow($1, $2);");
    case OperationType::SQUARED_DIFF:
      return std::string("$0 = ($1 - $2) * ($1 - $2);");
    case OperationType::SUBTRACT:
      return std::string("$0 = $1 - $2;");
    default:
      return absl::UnimplementedError(absl::StrCat(
          "No two-operand code for operation type ", ToString(op_type), "."));
  }
}

// Only FLOAT32 and FLOAT16 count; every other data type, integers included, is treated as
// non-float.
bool IsFloat(DataType type) {
  return type == DataType::FLOAT32 || type == DataType::FLOAT16;
}

// Formats the extents in B, H, W, C order, for example "1x8x8x16", for error messages.
std::string Extents(const BHWC& s) {
  return absl::StrCat(s.b, "x", s.h, "x", s.w, "x", s.c);
}

// The four lanes of `name` from its first.
std::string ReplicateX(const std::string& name) {
  return absl::StrCat(name, ".y = ", name, ".x;\n", name, ".z = ", name,
                      ".x;\n", name, ".w = ", name, ".x;\n");
}

// Moves `type`'s scalar into "second_val", declared as a 4-vector.
absl::Status ScalarSecond(const GpuInfo& gpu_info,
                          const OperationDef& definition,
                          const std::variant<float, int32_t, uint32_t>& scalar,
                          ElementwiseDescriptor* desc) {
  // The scalar declaration and `type` start out as the calculation type. A float scalar always
  // keeps it. An int32 or uint32 scalar switches `type` to INT32 or UINT32 only when the first
  // source is not a float tensor.
  const DataType calculation = definition.GetDataType();
  const bool float_tensor = IsFloat(definition.src_tensors[0].GetDataType());
  DataType type = calculation;
  if (const float* f = std::get_if<float>(&scalar)) {
    desc->args.AddFloat("scalar", *f, calculation);
  } else if (const int32_t* i = std::get_if<int32_t>(&scalar)) {
    desc->args.AddInt("scalar", *i);
    // The shading languages convert nothing implicitly: an integer scalar
    // on a float tensor becomes the tensor's type.
    if (!float_tensor) type = DataType::INT32;
  } else {
    desc->args.AddUint("scalar", std::get<uint32_t>(scalar));
    if (!float_tensor) type = DataType::UINT32;
  }
  // second_val is declared as a 4-lane vector of `type`, and each lane is filled with the same
  // scalar converted to `type`'s scalar form. The statements that follow therefore see an ordinary
  // vector operand.
  desc->code = absl::StrCat(GetTypeDeclaration(gpu_info, type, 4),
                            " second_val;\n");
  for (const char* lane : {"x", "y", "z", "w"}) {
    absl::StrAppend(&desc->code, "second_val.", lane, " = ucl::Convert<",
                    ToUclDataType(type, 1), ">(args.scalar);\n");
  }
  return absl::OkStatus();
}

// An extent of 1 is read at coordinate 0, so the constant repeats along that axis.
std::string Coord(int extent, const char* coord) {
  return extent == 1 ? "0" : coord;
}

}  // namespace

// The depth extent is dropped, so any depth the descriptor carries is ignored.
BHWC DescriptorShape(const TensorDescriptor& desc) {
  const BHWDC& s = desc.GetBHWDCShape();
  return BHWC(s.b, s.h, s.w, s.c);
}

// Each of B, H, W and C must be 1 or equal to the output's. For example, 1x1x1x16 against 1x8x8x16
// passes, but 1x4x8x16 against 1x8x8x16 fails on H.
absl::Status CheckBroadcastable(const BHWC& shape, const BHWC& output,
                                const std::string& what) {
  const auto fits = [](int extent, int out) {
    return extent == 1 || extent == out;
  };
  if (fits(shape.b, output.b) && fits(shape.h, output.h) &&
      fits(shape.w, output.w) && fits(shape.c, output.c)) {
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(
      absl::StrCat(what, " of shape ", Extents(shape),
                   " can not be read at the coordinates of the output ",
                   Extents(output), ": each extent must be 1 or the output's"));
}

absl::StatusOr<std::string> GetOneInputCode(const GpuInfo& gpu_info,
                                            OperationType op_type,
                                            CalculationsPrecision precision,
                                            const std::string& input,
                                            const std::string& output) {
  // The template's $0 and $1 are still placeholders at this point; they are filled only after the
  // type names are set.
  ASSIGN_OR_RETURN(std::string code,
                   OneInputTemplate(gpu_info, op_type, precision));
  const DataType type = DeduceDataTypeFromPrecision(precision);
  // SType and Type are replaced in the same call. Replacing Type alone first would turn every
  // SType into "S" followed by the vector type name.
  code = ReplaceAllInOnePass(code, {{"SType", ToUclDataType(type, 1)},
                                    {"Type", ToUclDataType(type, 4)}});
  return ReplaceAllInOnePass(code, {{"$0", output}, {"$1", input}});
}

// With `swap`, `second` becomes the left operand. For SUBTRACT, "$0 = $1 - $2" then yields result
// = second - first.
absl::StatusOr<std::string> GetTwoInputCode(OperationType op_type,
                                            const std::string& result,
                                            const std::string& first,
                                            const std::string& second,
                                            bool swap) {
  ASSIGN_OR_RETURN(const std::string code, TwoInputTemplate(op_type));
  return ReplaceAllInOnePass(code, {{"$0", result},
                                    {"$1", swap ? second : first},
                                    {"$2", swap ? first : second}});
}

absl::StatusOr<ElementwiseDescriptor> CreateElementwiseDesc(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type, const ElementwiseAttributes& attr,
    const BHWC& dst_shape) {
  // `swap` also blocks the POW shortcut below, because the swapped form would raise the constant
  // to the input's power.
  const bool swap = attr.runtime_tensor_is_second;
  const TensorDescriptor& src = definition.src_tensors[0];
  const std::string name = ToString(op_type);
  ElementwiseDescriptor desc;
  // The HWC constant is checked with both batches forced to 1, so the output's batch never causes
  // a refusal here.
  if (const auto* hwc =
          std::get_if<Tensor<HWC, DataType::FLOAT32>>(&attr.param)) {
    RETURN_IF_ERROR(CheckBroadcastable(
        BHWC(1, hwc->shape.h, hwc->shape.w, hwc->shape.c),
        BHWC(1, dst_shape.h, dst_shape.w, dst_shape.c),
        absl::StrCat(name, ": the constant")));
    // The constant takes the source's data type and storage type, and is then moved to a storage
    // type that this GPU supports for its shape.
    TensorDescriptor constant(src.GetDataType(), src.GetStorageType(),
                              Layout::HWC);
    RETURN_IF_ERROR(constant.UpdateToSupportedStorageType(
        gpu_info, BHWC(1, hwc->shape.h, hwc->shape.w, hwc->shape.c)));
    if (absl::Status s = constant.UploadData(*hwc); !s.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          name, ": the constant can not be uploaded: ", s.message()));
    }
    desc.args.AddObject("second_tensor", std::make_unique<TensorDescriptor>(
                                             std::move(constant)));
    // Axes whose extent is 1 are read at 0. X_COORD, Y_COORD and S_COORD stay as placeholders, for
    // whichever kernel hosts the fragment to rename.
    desc.code = absl::StrCat(
        "args.second_tensor::type second_val = args.second_tensor.Read(",
        Coord(hwc->shape.w, "X_COORD"), ", ", Coord(hwc->shape.h, "Y_COORD"),
        ", ", Coord(hwc->shape.c, "S_COORD"), ");\n");
    // A one-channel constant yields only its first lane meaningfully, so that lane is copied to
    // .y, .z and .w.
    if (hwc->shape.c == 1) desc.code += ReplicateX("second_val");
  } else if (const auto* linear =
                 std::get_if<Tensor<Linear, DataType::FLOAT32>>(&attr.param)) {
    const int v = linear->shape.v;
    // A per-channel constant needs exactly one value, which is broadcast, or one value per output
    // channel.
    if (v != 1 && v != dst_shape.c) {
      return absl::InvalidArgumentError(
          absl::StrCat(name, ": a per-channel constant of ", v,
                       " values can not be read at the output's ", dst_shape.c,
                       " channels"));
    }
    // The linear constant is uploaded in the source's type, which must be FLOAT32 or FLOAT16.
    if (!IsFloat(src.GetDataType())) {
      return absl::InvalidArgumentError(
          absl::StrCat(name, ": the constant can not be uploaded to a tensor of ",
                       ToString(src.GetDataType())));
    }
    desc.args.AddObject(
        "second_tensor",
        std::make_unique<TensorDescriptor>(CreateConstantLinearTensorDescriptor(
            gpu_info, src.GetDataType(), *linear)));
    desc.code = absl::StrCat(
        "args.second_tensor::type second_val = args.second_tensor.Read(",
        v == 1 ? "0" : "S_COORD", ");\n");
    if (v == 1) desc.code += ReplicateX("second_val");
  } else if (const auto* scalar =
                 std::get_if<std::variant<float, int32_t, uint32_t>>(
                     &attr.param)) {
    const float* f = std::get_if<float>(scalar);
    // x^3 as a float scalar, unswapped, becomes two multiplications. No scalar argument is added,
    // and the early return skips GetTwoInputCode.
    if (op_type == OperationType::POW && f != nullptr && *f == 3.0f && !swap) {
      desc.code = "out_value = in_value * in_value * in_value;";
      return desc;
    }
    RETURN_IF_ERROR(ScalarSecond(gpu_info, definition, *scalar, &desc));
  } else {
    // Without a constant the descriptor is returned empty: no code and no arguments.
    return desc;
  }
  // The operation's statement is appended after the code that declares second_val, so the operand
  // exists before it is used.
  ASSIGN_OR_RETURN(const std::string op, GetTwoInputCode(op_type, "out_value",
                                                         "in_value",
                                                         "second_val", swap));
  desc.code += op;
  return desc;
}

// Each coordinate is kept when that extent equals the destination's and set to 0 otherwise. For
// example, a source of 1x1x8x16 against a destination of 1x4x8x16 reads at "X, 0, S". Only
// equality is tested, so shapes must pass CheckBroadcastable first. A batch coordinate is added
// only when the descriptor has a batch axis.
std::string GetReadBroadcastedValueCode(const BHWC& src_shape,
                                        const TensorDescriptor& src_desc,
                                        const BHWC& dst_shape) {
  std::string coords =
      absl::StrCat(src_shape.w == dst_shape.w ? "X" : "0", ", ",
                   src_shape.h == dst_shape.h ? "Y" : "0", ", ",
                   src_shape.c == dst_shape.c ? "S" : "0");
  if (src_desc.HasAxis(Axis::BATCH)) {
    absl::StrAppend(&coords, ", ", src_shape.b == dst_shape.b ? "B" : "0");
  }
  std::string c =
      absl::StrCat("args.$0::type $1 = args.$0.Read(", coords, ");\n");
  // Any channel mismatch, which after the check means one source channel, copies lane x into the
  // other three lanes.
  if (src_shape.c != dst_shape.c) {
    c += "$1.y = $1.x;\n$1.z = $1.x;\n$1.w = $1.x;\n";
  }
  return c;
}

std::string GetKernelHeadCode(const TensorDescriptor& dst_desc,
                              const std::vector<std::string>& batch_sources) {
  // The slice index is named "S", which the body below and the broadcast reads rely on.
  return KernelHead(dst_desc, "S", batch_sources);
}

std::string GetKernelBodyCode(const TensorDescriptor& dst_desc) {
  // "$$0" survives the substitution of the body.
  std::string c =
      ReplaceAllInOnePass(GetKernelHeadCode(dst_desc, {}), {{"$0", "$$0"}});
  // The body fills `result`. The padding lanes are then zeroed, and the value is written at X, Y,
  // S.
  c += "  args.dst_tensor::type result;\n";
  c += "$0";
  c += ZeroPaddingLanesCode("dst_tensor", "result", "S",
                            "args.dst_tensor::scalar_type");
  c += "  args.dst_tensor.Write(result, X, Y, S);\n";
  c += "}\n";
  return c;
}

absl::StatusOr<ElementwiseDescriptor> CreateElementwiseOneInput(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    OperationType op_type) {
  ElementwiseDescriptor desc;
  // The fragment reads "in_value" and writes "out_value"; these are the names the host kernel of
  // the fragment renames.
  ASSIGN_OR_RETURN(desc.code, GetOneInputCode(gpu_info, op_type, precision,
                                              "in_value", "out_value"));
  return desc;
}

absl::StatusOr<GPUOperation> CreateElementwiseOneInput(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type) {
  ASSIGN_OR_RETURN(
      ElementwiseDescriptor desc,
      CreateElementwiseOneInput(gpu_info, definition.precision, op_type));
  return CreateGpuOperation(definition, std::move(desc));
}

absl::StatusOr<GPUOperation> CreateElementwise(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type, const ElementwiseAttributes& attr) {
  // The constant is checked against the destination descriptor's shape, with depth dropped.
  ASSIGN_OR_RETURN(
      ElementwiseDescriptor desc,
      CreateElementwiseDesc(gpu_info, definition, op_type, attr,
                            DescriptorShape(definition.dst_tensors[0])));
  return CreateGpuOperation(definition, std::move(desc));
}

absl::StatusOr<GPUOperation> CreateElementwiseTwoInput(
    const OperationDef& definition, OperationType op_type,
    const BHWC& second_shape, const BHWC& output_shape) {
  // The shapes are checked before any code is built, so a bad second input never reaches the
  // fragment.
  RETURN_IF_ERROR(CheckBroadcastable(
      second_shape, output_shape,
      absl::StrCat(ToString(op_type), ": the second input")));
  ElementwiseDescriptor desc;
  ASSIGN_OR_RETURN(desc.code, GetTwoInputCode(op_type, "out_value", "in_value",
                                              "in2_value", false));
  return CreateGpuOperation(definition, std::move(desc), second_shape,
                            output_shape);
}

namespace {

// The broadcast kernel with `body` (which assigns "result") around the
// reads of the sources.
absl::StatusOr<GPUOperation> BroadcastKernel(const OperationDef& definition,
                                             GPUOperation op,
                                             const std::string& body) {
  // The destination is added after the sources that callers have already added to `op`.
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  // The body is the only substitution into GetKernelBodyCode's "$0".
  ASSIGN_OR_RETURN(op.code_,
                   SubstitutePlaceholders(
                       GetKernelBodyCode(definition.dst_tensors[0]), {body}));
  return op;
}

absl::StatusOr<std::string> Read(const BHWC& src_shape,
                                 const TensorDescriptor& src_desc,
                                 const BHWC& dst_shape,
                                 const std::string& tensor,
                                 const std::string& value) {
  // "$0" becomes the tensor argument's name and "$1" the new variable.
  return SubstitutePlaceholders(
      GetReadBroadcastedValueCode(src_shape, src_desc, dst_shape),
      {tensor, value});
}

}  // namespace

absl::StatusOr<GPUOperation> CreateElementwiseOneInputWithBroadcast(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type, const BHWC& input_shape, const BHWC& output_shape) {
  const std::string name = ToString(op_type);
  // Order: check the shape, read the source into first_value, then run the operation from
  // first_value into result.
  RETURN_IF_ERROR(
      CheckBroadcastable(input_shape, output_shape, name + ": the input"));
  ASSIGN_OR_RETURN(std::string body,
                   Read(input_shape, definition.src_tensors[0], output_shape,
                        "src_tensor", "first_value"));
  ASSIGN_OR_RETURN(const std::string code,
                   GetOneInputCode(gpu_info, op_type, definition.precision,
                                   "first_value", "result"));
  body += code + "\n";
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  return BroadcastKernel(definition, std::move(op), body);
}

absl::StatusOr<GPUOperation> CreateElementwiseWithBroadcast(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type, const ElementwiseAttributes& attr,
    const BHWC& input_shape, const BHWC& output_shape) {
  const std::string name = ToString(op_type);
  RETURN_IF_ERROR(
      CheckBroadcastable(input_shape, output_shape, name + ": the input"));
  ASSIGN_OR_RETURN(ElementwiseDescriptor desc,
                   CreateElementwiseDesc(gpu_info, definition, op_type, attr,
                                         output_shape));
  GPUOperation op;
  // The constant's arguments (second_tensor or scalar) move into the operation before the source
  // is added.
  op.args_ = std::move(desc.args);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  ASSIGN_OR_RETURN(std::string body,
                   Read(input_shape, definition.src_tensors[0], output_shape,
                        "src_tensor", "first_value"));
  // The fragment's names are mapped to the kernel's variables and coordinates. The comparisons'
  // "out_value::scalar_type" has its own key so it names the destination argument's scalar type
  // rather than the local `result`.
  body += ReplaceAllInOnePass(
      desc.code, {{"in_value", "first_value"},
                  {"out_value::scalar_type", "args.dst_tensor::scalar_type"},
                  {"out_value", "result"},
                  {"X_COORD", "X"},
                  {"Y_COORD", "Y"},
                  {"S_COORD", "S"},
                  {"B_COORD", "B"}});
  body += "\n";
  return BroadcastKernel(definition, std::move(op), body);
}

absl::StatusOr<GPUOperation> CreateElementwiseTwoInputWithBroadcast(
    const OperationDef& definition, OperationType op_type,
    const BHWC& first_input_shape, const BHWC& second_input_shape,
    const BHWC& output_shape) {
  const std::string name = ToString(op_type);
  RETURN_IF_ERROR(CheckBroadcastable(first_input_shape, output_shape,
                                     name + ": the first input"));
  RETURN_IF_ERROR(CheckBroadcastable(second_input_shape, output_shape,
                                     name + ": the second input"));
  // Both shapes are checked before the source count, so a shape error is reported first.
  if (definition.src_tensors.size() < 2) {
    return absl::InvalidArgumentError(
        absl::StrCat(name, ": two sources are needed"));
  }
  GPUOperation op;
  op.AddSrcTensor("src0_tensor", definition.src_tensors[0]);
  op.AddSrcTensor("src1_tensor", definition.src_tensors[1]);
  ASSIGN_OR_RETURN(std::string first,
                   Read(first_input_shape, definition.src_tensors[0],
                        output_shape, "src0_tensor", "first_value"));
  ASSIGN_OR_RETURN(std::string second,
                   Read(second_input_shape, definition.src_tensors[1],
                        output_shape, "src1_tensor", "second_value"));
  ASSIGN_OR_RETURN(std::string code,
                   GetTwoInputCode(op_type, "result", "first_value",
                                   "second_value", false));
  // As in the one-constant broadcast, a comparison's scalar type must come from the destination
  // argument, not from the local `result`.
  code = ReplaceAllInOnePass(
      code, {{"result::scalar_type", "args.dst_tensor::scalar_type"}});
  return BroadcastKernel(definition, std::move(op),
                         absl::StrCat(first, second, code, "\n"));
}

}  // namespace sorvane
