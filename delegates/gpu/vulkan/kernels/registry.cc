/*
 * Gathers the Vulkan node shaders into one NodeShader that dispatches by operation name. The
 * constructor maps each operation type's string name to an ordered list of candidate shaders, then
 * lets custom ops add theirs. GenerateCode looks up the node's op_type and tries the candidates in
 * order, returning the first success, so list order sets preference.
 */
#include "delegates/gpu/vulkan/kernels/registry.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "delegates/gpu/vulkan/kernels/add.h"
#include "delegates/gpu/vulkan/kernels/concat.h"
#include "delegates/gpu/vulkan/kernels/conv.h"
#include "delegates/gpu/vulkan/kernels/depthwise_conv.h"
#include "delegates/gpu/vulkan/kernels/elementwise.h"
#include "delegates/gpu/vulkan/kernels/fully_connected.h"
#include "delegates/gpu/vulkan/kernels/lstm.h"
#include "delegates/gpu/vulkan/kernels/mean.h"
#include "delegates/gpu/vulkan/kernels/mul.h"
#include "delegates/gpu/vulkan/kernels/pad.h"
#include "delegates/gpu/vulkan/kernels/pooling.h"
#include "delegates/gpu/vulkan/kernels/prelu.h"
#include "delegates/gpu/vulkan/kernels/quantize_and_dequantize.h"
#include "delegates/gpu/vulkan/kernels/relu.h"
#include "delegates/gpu/vulkan/kernels/resampler.h"
#include "delegates/gpu/vulkan/kernels/reshape.h"
#include "delegates/gpu/vulkan/kernels/resize.h"
#include "delegates/gpu/vulkan/kernels/slice.h"
#include "delegates/gpu/vulkan/kernels/softmax.h"
#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "delegates/gpu/vulkan/kernels/tile.h"
#include "delegates/gpu/vulkan/kernels/transpose_conv.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class Registry : public NodeShader {
 public:
  Registry() {
    using Type = OperationType;
    // Keys are ToString(type) strings so they match ctx.op_type at lookup. A repeated type appends
    // to its list instead of replacing it.
    auto insert = [this](Type type, std::unique_ptr<NodeShader> shader) {
      shaders_[ToString(type)].push_back(std::move(shader));
    };
    insert(Type::ADD, NewAddNodeShader());
    // Insertion order is the try order: the aligned and flat concat shaders come first, and the
    // general one last takes what they refuse.
    insert(Type::CONCAT, NewAlignedConcatNodeShader());
    insert(Type::CONCAT, NewFlatConcatNodeShader());
    insert(Type::CONCAT, NewConcatNodeShader());
    // The 1x1 convolution is tried before the general convolution shader.
    insert(Type::CONVOLUTION_2D, NewConvolution1x1NodeShader());
    insert(Type::CONVOLUTION_2D, NewConvolutionNodeShader());
    insert(Type::CONVOLUTION_TRANSPOSED, NewConvolutionTransposedNodeShader());
    insert(Type::DEPTHWISE_CONVOLUTION, NewDepthwiseConvolutionNodeShader());
    insert(Type::FULLY_CONNECTED, NewFullyConnectedNodeShader());
    insert(Type::LSTM, NewLstmNodeShader());
    insert(Type::MEAN, NewMeanNodeShader());
    insert(Type::MUL, NewMultiplyNodeShader());
    insert(Type::PAD, NewPadNodeShader());
    insert(Type::POOLING_2D, NewPoolingNodeShader());
    insert(Type::PRELU, NewPReLUNodeShader());
    insert(Type::QUANTIZE_AND_DEQUANTIZE, NewQuantizeAndDequantizeNodeShader());
    insert(Type::RELU, NewReLUNodeShader());
    insert(Type::RESAMPLER, NewResamplerNodeShader());
    insert(Type::RESIZE, NewResizeNodeShader());
    insert(Type::RESHAPE, NewReshapeNodeShader());
    insert(Type::SLICE, NewSliceNodeShader());
    insert(Type::SOFTMAX, NewSoftmaxNodeShader());
    insert(Type::TILE, NewTileNodeShader());
    // Each of these types gets its own elementwise shader, built for that type.
    for (Type type :
         {Type::ABS,        Type::COPY,         Type::COS,
          Type::DIV,        Type::ELU,          Type::EXP,
          Type::FLOOR,      Type::FLOOR_DIV,    Type::FLOOR_MOD,
          Type::GELU,       Type::HARD_SWISH,   Type::LOG,
          Type::NEG,        Type::MAXIMUM,      Type::MINIMUM,
          Type::POW,        Type::RSQRT,        Type::SIGMOID,
          Type::SIN,        Type::SQRT,         Type::SQUARE,
          Type::SQUARED_DIFF, Type::SUBTRACT,   Type::TANH}) {
      insert(type, NewElementwiseNodeShader(type));
    }
    insert(Type::MAX_UNPOOLING, NewMaxUnpoolingNodeShader());
    // Custom ops receive the map only after all built-in entries exist.
    RegisterCustomOps(&shaders_);
  }

  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto it = shaders_.find(ctx.op_type);
    // An empty list is absent too: accepting the node would leave its
    // outputs unwritten.
    if (it == shaders_.end() || it->second.empty()) {
      return absl::NotFoundError(
          absl::StrCat("No shader implementation for ", ctx.op_type));
    }
    // The message from each refusing shader is kept, so the final error gives every candidate's
    // reason.
    std::vector<std::string> refusals;
    for (const std::unique_ptr<NodeShader>& shader : it->second) {
      const absl::Status status = shader->GenerateCode(ctx, generated_code);
      // The first success wins, and later candidates are not consulted.
      if (status.ok()) return status;
      refusals.emplace_back(status.message());
    }
    // This is reached when every candidate refused. E.g. a PRELU node with no alpha yields an
    // unknown error reading "Alpha is missing"; with several candidates, the messages are joined
    // by ", " in try order.
    return absl::UnknownError(absl::StrJoin(refusals, ", "));
  }

 private:
  NodeShaderMap shaders_;
};

}  // namespace

// A fresh registry is built on each call, with its own set of shaders.
std::unique_ptr<NodeShader> NewNodeShaderRegistry() {
  return std::make_unique<Registry>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
