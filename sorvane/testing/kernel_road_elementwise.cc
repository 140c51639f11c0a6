#include "sorvane/testing/kernel_road_elementwise.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/add.h"
#include "sorvane/common/tasks/cast.h"
#include "sorvane/common/tasks/elementwise.h"
#include "sorvane/common/tasks/prelu.h"
#include "sorvane/common/tasks/quantize_and_dequantize.h"
#include "sorvane/common/tasks/relu.h"
#include "sorvane/common/tasks/resampler.h"

namespace sorvane::testing {
namespace {

absl::StatusOr<MadeKernel> Made(const KernelRequest& request,
                                absl::StatusOr<GPUOperation> op) {
  if (!op.ok()) {
    return absl::UnimplementedError(absl::StrCat(
        request.node->operation.type, ": ", op.status().message()));
  }
  return MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}};
}

OperationType TypeOf(const KernelRequest& request) {
  return OperationTypeFromString(request.node->operation.type);
}

absl::StatusOr<MadeKernel> MakeOneInput(const KernelRequest& request) {
  const OperationType type = TypeOf(request);
  if (request.input_shapes[0] != request.output_shapes[0]) {
    return Made(request, CreateElementwiseOneInputWithBroadcast(
                             *request.gpu_info, request.definition, type,
                             request.input_shapes[0], request.output_shapes[0]));
  }
  return Made(request, CreateElementwiseOneInput(*request.gpu_info,
                                                 request.definition, type));
}

// The selector's rule: three or more inputs, or two whose channel counts
// and the output's are multiples of 4 with the first differing from the
// output or the second.
bool GoesToAddKernel(const KernelRequest& request) {
  const std::vector<BHWC>& in = request.input_shapes;
  if (in.size() >= 3) return true;
  if (in.size() != 2) return false;
  const int c0 = in[0].c, c1 = in[1].c, out = request.output_shapes[0].c;
  return c0 % 4 == 0 && c1 % 4 == 0 && out % 4 == 0 && (c0 != out || c0 != c1);
}

absl::StatusOr<MadeKernel> MakeTwoOperand(const KernelRequest& request) {
  const OperationType type = TypeOf(request);
  const BHWC& out = request.output_shapes[0];
  if (type == OperationType::ADD && GoesToAddKernel(request)) {
    std::vector<int> channels;
    for (const BHWC& s : request.input_shapes) channels.push_back(s.c);
    return Made(request, CreateAdd(request.definition, channels, out.c));
  }
  if (request.input_shapes.size() == 1) {
    const auto* attr =
        request.node->operation.TryGetAttributes<ElementwiseAttributes>();
    if (attr == nullptr) {
      // gelu and mish of one input: only the one-operand table has them.
      if (type == OperationType::GELU || type == OperationType::MISH) {
        return MakeOneInput(request);
      }
      return absl::UnimplementedError(absl::StrCat(
          request.node->operation.type, ": one input and no constant"));
    }
    if (request.input_shapes[0] != out) {
      return Made(request, CreateElementwiseWithBroadcast(
                               *request.gpu_info, request.definition, type,
                               *attr, request.input_shapes[0], out));
    }
    return Made(request, CreateElementwise(*request.gpu_info,
                                           request.definition, type, *attr));
  }
  if (request.input_shapes.size() != 2) {
    return absl::UnimplementedError(
        absl::StrCat(request.node->operation.type, ": ",
                     request.input_shapes.size(), " inputs"));
  }
  if (request.input_shapes[0] != out) {
    return Made(request, CreateElementwiseTwoInputWithBroadcast(
                             request.definition, type, request.input_shapes[0],
                             request.input_shapes[1], out));
  }
  return Made(request, CreateElementwiseTwoInput(request.definition, type,
                                                 request.input_shapes[1], out));
}

template <typename T>
absl::StatusOr<const T*> NodeAttributes(const KernelRequest& request) {
  const T* attr = request.node->operation.TryGetAttributes<T>();
  if (attr == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        request.node->operation.type, ": the node carries no attributes"));
  }
  return attr;
}

absl::StatusOr<MadeKernel> MakeReLU(const KernelRequest& request) {
  absl::StatusOr<const ReLUAttributes*> attr =
      NodeAttributes<ReLUAttributes>(request);
  if (!attr.ok()) return attr.status();
  return Made(request, CreateReLU(request.definition, **attr));
}

absl::StatusOr<MadeKernel> MakePReLU(const KernelRequest& request) {
  absl::StatusOr<const PReLUAttributes*> attr =
      NodeAttributes<PReLUAttributes>(request);
  if (!attr.ok()) return attr.status();
  return Made(request,
              CreatePReLU(*request.gpu_info, request.definition, **attr));
}

absl::StatusOr<MadeKernel> MakeQuantizeAndDequantize(
    const KernelRequest& request) {
  absl::StatusOr<const QuantizeAndDequantizeAttributes*> attr =
      NodeAttributes<QuantizeAndDequantizeAttributes>(request);
  if (!attr.ok()) return attr.status();
  return Made(request, CreateQuantizeAndDequantize(request.definition, **attr));
}

}  // namespace

void AddElementwiseMakers(std::map<std::string, KernelMaker>* makers) {
  for (const char* type :
       {"abs", "copy", "cos", "elu", "exp", "hard_swish", "log", "neg",
        "rsqrt", "sigmoid", "sign", "sin", "sqrt", "square", "tanh"}) {
    (*makers)[type] = MakeOneInput;
  }
  for (const char* type :
       {"add", "div", "equal", "gelu", "greater", "greater_equal", "less",
        "less_equal", "maximum", "minimum", "mish", "mul", "not_equal", "pow",
        "squared_diff", "subtract"}) {
    (*makers)[type] = MakeTwoOperand;
  }
  (*makers)["relu"] = MakeReLU;
  (*makers)["prelu"] = MakePReLU;
  (*makers)["quantize_and_dequantize"] = MakeQuantizeAndDequantize;
  (*makers)["cast"] = [](const KernelRequest& request) {
    return Made(request, CreateCast(request.definition, *request.gpu_info));
  };
  (*makers)["resampler"] = [](const KernelRequest& request) {
    return Made(request, CreateResampler(*request.gpu_info, request.definition));
  };
}

}  // namespace sorvane::testing
