/*
 * Turns an operation type into a GLSL snippet that rewrites value_0, which ElementwiseCode wraps
 * into the generated code. One-argument functions work on value_0 directly; those that must yield
 * Inf or NaN outside their domain are built lane by lane through PerLane. The two-argument shader
 * takes its operands from the shapes and attributes. Two equal inputs use value_0 and value_1; a
 * broadcastable pair is read through BroadcastRead with loads declared only; otherwise one input
 * meets a per-slice constant buffer or a scalar uniform, on the side the attributes say.
 * NewElementwiseNodeShader sends each type to one of the two classes.
 */
#include "delegates/gpu/vulkan/kernels/elementwise.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/substitute.h"
#include "delegates/gpu/vulkan/kernels/constants.h"
#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Inf and NaN from their bits: the GLSL compiler may fold any arithmetic
// way of making them (normalize of a zero vector is undefined).
constexpr char kInfNan[] =
    "\n            const float inf = uintBitsToFloat(0x7F800000u);"
    "\n            const float nan = uintBitsToFloat(0x7FC00000u);";

// `expression` of value_0.<lane> for each lane, `lane` standing for it.
std::string PerLane(const std::string& expression) {
  // For example, "LANE >= 0.0 ? sqrt(LANE) : nan" yields "value_0.x = value_0.x >= 0.0 ?
  // sqrt(value_0.x) : nan;" and likewise for y, z and w, after the inf and nan declarations.
  std::string code = kInfNan;
  for (const char* lane : {"x", "y", "z", "w"}) {
    absl::StrAppend(&code, "\n            value_0.", lane, " = ",
                    absl::StrReplaceAll(
                        expression, {{"LANE", absl::StrCat("value_0.", lane)}}),
                    ";");
  }
  code.append("\n        ");
  return code;
}

class ElementwiseOneArgument : public NodeShader {
 public:
  explicit ElementwiseOneArgument(OperationType operation_type)
      : operation_type_(operation_type) {}

  absl::Status GenerateCode(const GenerationContext& /*ctx*/,
                            GeneratedCode* generated_code) const final {
    std::string source;
    switch (operation_type_) {
      case OperationType::ABS:
        source = "value_0 = abs(value_0);";
        break;
      case OperationType::COPY:
        // Copy still yields a body so that it is wrapped by ElementwiseCode like every other
        // function.
        source = "value_0 = value_0;";
        break;
      case OperationType::COS:
        source = "value_0 = cos(value_0);";
        break;
      case OperationType::ELU:
        // Written per lane because each lane picks its own branch; a negative lane becomes exp(x)
        // - 1, so -1 gives about -0.632.
        source = R"(
            value_0.x = value_0.x < 0.0 ? exp(value_0.x) - 1.0 : value_0.x;
            value_0.y = value_0.y < 0.0 ? exp(value_0.y) - 1.0 : value_0.y;
            value_0.z = value_0.z < 0.0 ? exp(value_0.z) - 1.0 : value_0.z;
            value_0.w = value_0.w < 0.0 ? exp(value_0.w) - 1.0 : value_0.w;
        )";
        break;
      case OperationType::EXP:
        source = "value_0 = exp(value_0);";
        break;
      case OperationType::FLOOR:
        source = "value_0 = floor(value_0);";
        break;
      case OperationType::GELU:
        source =
            "value_0 = 0.5 * value_0 * (1.0 + tanh(0.7978845608 * (value_0 + "
            "0.044715 * value_0 * value_0 * value_0)));";
        break;
      case OperationType::HARD_SWISH:
        // Computes x * clamp(x / 6 + 0.5, 0, 1): x = -3 gives 0, x = 3 gives 3, and x = 1 gives 1
        // * 0.667.
        source =
            "value_0 *= clamp(value_0 / 6.0 + vec4(0.5), vec4(0.0), "
            "vec4(1.0));";
        break;
      // log(0) is -Inf and rsqrt(0) +Inf, as on the CPU; below zero NaN.
      case OperationType::LOG:
        source = PerLane("LANE > 0.0 ? log(LANE) : (LANE == 0.0 ? -inf : nan)");
        break;
      case OperationType::NEG:
        source = "value_0 = -(value_0);";
        break;
      case OperationType::RSQRT:
        source = PerLane(
            "LANE > 0.0 ? 1.0 / sqrt(LANE) : (LANE == 0.0 ? inf : nan)");
        break;
      case OperationType::SIGMOID:
        source = "value_0 = 1.0 / (1.0 + exp(-1.0 * value_0));";
        break;
      case OperationType::SIN:
        source = "value_0 = sin(value_0);";
        break;
      case OperationType::SQRT:
        // Zero stays on the sqrt branch and gives 0; only negative lanes become NaN.
        source = PerLane("LANE >= 0.0 ? sqrt(LANE) : nan");
        break;
      case OperationType::SQUARE:
        source = "value_0 = value_0 * value_0;";
        break;
      case OperationType::TANH:
        source = "value_0 = tanh(value_0);";
        break;
      // Reached only for types that the factory sends to the two-argument class or refuses.
      default:
        return absl::InvalidArgumentError(
            "Incorrect elementwise operation type.");
    }
    *generated_code = ElementwiseCode(std::move(source));
    return absl::OkStatus();
  }

 private:
  // Fixed at construction; chooses the snippet on each GenerateCode call.
  const OperationType operation_type_;
};

class ElementwiseTwoArguments : public NodeShader {
 public:
  explicit ElementwiseTwoArguments(OperationType operation_type)
      : operation_type_(operation_type) {}

  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    std::string argument0;
    std::string argument1;
    IoMode input_mode = IoMode::AUTO;
    std::vector<Variable> parameters;
    std::vector<std::pair<std::string, Object>> objects;
    const auto& inputs = ctx.input_shapes;
    // Compares height, width and channels but not batch; input 1 may be 1 wherever it differs from
    // input 0, never the reverse. It is called only after the size test, so inputs[1] exists.
    const auto broadcastable = [&] {
      for (int i = 1; i < 4; ++i) {
        if (inputs[1][i] != inputs[0][i] && inputs[1][i] != 1) return false;
      }
      return true;
    };
    // Equal shapes use the values loaded at each invocation's own position.
    if (inputs.size() == 2 && inputs[0] == inputs[1]) {
      argument0 = "value_0";
      argument1 = "value_1";
    } else if (inputs.size() == 2 && broadcastable()) {
      argument0 = BroadcastRead(inputs[0], "input_data_0");
      argument1 = BroadcastRead(inputs[1], "input_data_1");
      // The automatic loads would read at the invocation's own position,
      // outside the smaller input.
      input_mode = IoMode::DECLARE_ONLY;
    } else {
      // Every remaining case, including two inputs that do not broadcast, needs a constant in the
      // attributes; a missing or other-form constant fails below.
      const auto* attr = std::any_cast<ElementwiseAttributes>(&ctx.op_attr);
      const TensorOrScalar empty;
      const TensorOrScalar& param = attr != nullptr ? attr->param : empty;
      // Falls back to input 0's shape when no output shape is given.
      const std::array<int64_t, 4> out =
          ctx.output_shapes.empty() ? inputs.at(0) : ctx.output_shapes[0];
      std::string constant;
      // A linear tensor holds one value per channel and is read one vec4 per slice;
      // CheckLinearConstant refuses one that does not fit out, such as 3 values against 8
      // channels.
      if (const auto* linear =
              std::get_if<Tensor<Linear, DataType::FLOAT32>>(&param)) {
        if (absl::Status status = CheckLinearConstant(*linear, out);
            !status.ok()) {
          return status;
        }
        constant = "$const_data[gid.z]$";
        objects.push_back({"const_data", MakeReadonlyObject(linear->data)});
      } else if (const auto* scalar =
                     std::get_if<std::variant<float, int32_t, uint32_t>>(
                         &param)) {
        float value = 0;
        if (absl::Status status = ScalarAsFloat(*scalar, &value);
            !status.ok()) {
          return status;
        }
        // The scalar becomes a uniform repeated across all four lanes; ScalarAsFloat refuses
        // integers a float cannot hold exactly, such as 16777217.
        constant = "vec4($const_data$)";
        parameters.push_back({"const_data", value});
      } else {
        return absl::InvalidArgumentError(
            "Couldn't read scalar of const vector data from the attributes.");
      }
      // A runtime tensor smaller than the output (one channel against a
      // per-channel constant) is read broadcast, not at the output's
      // positions.
      std::string runtime = "value_0";
      if (inputs.at(0) != out) {
        runtime = BroadcastRead(inputs[0], "input_data_0");
        input_mode = IoMode::DECLARE_ONLY;
      }
      // The constant is the first operand where the model puts it first
      // (2 - x, 1 / x).
      if (attr->runtime_tensor_is_second) {
        argument0 = std::move(constant);
        argument1 = std::move(runtime);
      } else {
        argument0 = std::move(runtime);
        argument1 = std::move(constant);
      }
    }

    std::string source;
    // Substitute parses only the format, so the $...$ markers inside the arguments are kept as
    // they are while $0 and $1 are replaced.
    switch (operation_type_) {
      case OperationType::DIV:
        source = "value_0 = $0/$1;";
        break;
      case OperationType::FLOOR_DIV:
        source = "value_0 = floor($0 / $1);";
        break;
      case OperationType::FLOOR_MOD:
        // The result takes the divisor's sign: -7 and 3 give -7 - (-3) * 3 = 2.
        source = "value_0 = $0 - floor($0 / $1) * $1;";
        break;
      case OperationType::MAXIMUM:
        source = "value_0 = max($0, $1);";
        break;
      case OperationType::MINIMUM:
        source = "value_0 = min($0, $1);";
        break;
      case OperationType::POW:
        source = "value_0 = pow($0, $1);";
        break;
      case OperationType::SQUARED_DIFF:
        source = "value_0 = ($0 - $1) * ($0 - $1);";
        break;
      case OperationType::SUBTRACT:
        source = "value_0 = $0 - $1;";
        break;
      default:
        return absl::InvalidArgumentError(
            "Incorrect elementwise with scalar operation type.");
    }
    *generated_code =
        ElementwiseCode(absl::Substitute(source, argument0, argument1),
                        input_mode, std::move(parameters), std::move(objects));
    return absl::OkStatus();
  }

 private:
  const OperationType operation_type_;
};

}  // namespace

// Any type not listed, ADD included, yields null rather than a shader.
std::unique_ptr<NodeShader> NewElementwiseNodeShader(
    OperationType operation_type) {
  switch (operation_type) {
    case OperationType::ABS:
    case OperationType::COPY:
    case OperationType::COS:
    case OperationType::ELU:
    case OperationType::EXP:
    case OperationType::FLOOR:
    case OperationType::GELU:
    case OperationType::HARD_SWISH:
    case OperationType::LOG:
    case OperationType::NEG:
    case OperationType::RSQRT:
    case OperationType::SIGMOID:
    case OperationType::SIN:
    case OperationType::SQRT:
    case OperationType::SQUARE:
    case OperationType::TANH:
      return std::make_unique<ElementwiseOneArgument>(operation_type);
    case OperationType::DIV:
    case OperationType::FLOOR_DIV:
    case OperationType::FLOOR_MOD:
    case OperationType::MAXIMUM:
    case OperationType::MINIMUM:
    case OperationType::POW:
    case OperationType::SQUARED_DIFF:
    case OperationType::SUBTRACT:
      return std::make_unique<ElementwiseTwoArguments>(operation_type);
    default:
      return nullptr;
  }
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
