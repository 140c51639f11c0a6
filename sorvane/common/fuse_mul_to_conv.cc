/*
 * Folds a constant multiplication into the weights of a neighbouring convolution-like node, and
 * into its bias when the multiplication follows it, then removes the multiplication. The
 * fusion_internal helpers, shared with the addition folds, read the parameter and screen a node
 * pair. MergeMul serves both orders: it gets the attributes from FoldableConstant, and FuseByType
 * picks the node type and the channel count that must be covered. FuseInto checks that count and
 * calls the matching Fuse function, and only then is the multiplication node removed. A
 * multiplication after the node scales per output channel; one before it scales per input channel.
 */
#include "sorvane/common/fuse_mul_to_conv.h"

#include <variant>

#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace fusion_internal {

// Returns element k of a linear tensor, or the scalar for any k. The scalar branch expects a float
// scalar and the tensor branch has no bound check, so callers must first pass
// IsLinearOrFloatScalar and CoversChannels.
float ParamAt(const TensorOrScalar& param, int k) {
  if (const auto* linear =
          std::get_if<Tensor<Linear, DataType::FLOAT32>>(&param)) {
    return linear->data[k];
  }
  return *GetIfFloatScalar(&param);
}

bool IsLinearOrFloatScalar(const TensorOrScalar& param) {
  return std::holds_alternative<Tensor<Linear, DataType::FLOAT32>>(param) ||
         HoldsFloatScalar(param);
}

// A scalar always covers; a linear tensor needs both its declared length and its data to reach
// channels, so shape 8 with 4 values fails for 8 channels.
bool CoversChannels(const TensorOrScalar& param, int channels) {
  const auto* linear = std::get_if<Tensor<Linear, DataType::FLOAT32>>(&param);
  return linear == nullptr ||
         (linear->shape.v >= channels &&
          static_cast<int64_t>(linear->data.size()) >= channels);
}

const ElementwiseAttributes* FoldableConstant(
    GraphFloat32* graph, const Node& conv, const Node& elementwise,
    OperationType type, bool attributes_optional, const char* forms_message,
    TransformResult* result) {
  // The runtime-input test comes first and is the only Declined before the type check; after it, a
  // mismatched operation type leaves the result at Skipped.
  if (graph->FindInputs(conv.id).size() != 1) {
    *result = Declined(
        "This fusion is only applicable to ops with one runtime input.");
    return nullptr;
  }
  *result = Skipped();
  if (elementwise.operation.type != ToString(type)) return nullptr;
  const auto* attr =
      elementwise.operation.TryGetAttributes<ElementwiseAttributes>();
  if (attr == nullptr) {
    // With attributes_optional, a missing attribute leaves Skipped, so the pass moves on.
    if (!attributes_optional) {
      *result = MissingAttributes(elementwise, "ElementwiseAttributes");
    }
    return nullptr;
  }
  // Any other parameter form is declined with the caller's message.
  if (!IsLinearOrFloatScalar(attr->param)) {
    *result = Declined(forms_message);
    return nullptr;
  }
  return attr;
}

}  // namespace fusion_internal

using fusion_internal::ParamAt;

namespace {

// Scales W[k][·][·][·] and bias[k] by p(k), k < W.o.
template <typename Attributes>
void ScaleOutputChannels(const TensorOrScalar& param, Attributes* attr) {
  const OHWI& w = attr->weights.shape;
  // The output channel is the outermost weight axis, so each output k owns a run of h*w*i values:
  // with W.o = 2, h = w = 1 and i = 3, k = 1 scales indices 3 to 5.
  const int per_output = w.h * w.w * w.i;
  for (int k = 0; k < w.o; ++k) {
    const float p = ParamAt(param, k);
    for (int j = 0; j < per_output; ++j) {
      attr->weights.data[k * per_output + j] *= p;
    }
    // Only existing bias entries are scaled; an empty bias stays empty, unlike in the addition
    // folds.
    if (k < static_cast<int>(attr->bias.data.size())) attr->bias.data[k] *= p;
  }
}

// Scales W[·][·][·][c] by p(c), c < W.i.
template <typename Attributes>
void ScaleInputChannels(const TensorOrScalar& param, Attributes* attr) {
  const OHWI& w = attr->weights.shape;
  // The input channel is the innermost axis, so every row of W.i values gets the same factors;
  // rows are counted in 64 bits so o*h*w cannot overflow int. The bias is not touched.
  const int64_t rows = static_cast<int64_t>(w.o) * w.h * w.w;
  for (int64_t r = 0; r < rows; ++r) {
    for (int c = 0; c < w.i; ++c) {
      attr->weights.data[r * w.i + c] *= ParamAt(param, c);
    }
  }
}

}  // namespace

void FuseConvolution2DWithMultiply(const ElementwiseAttributes& mul_attr,
                                   Convolution2DAttributes* attr) {
  ScaleOutputChannels(mul_attr.param, attr);
}

void FuseConvolutionTransposedWithMultiply(
    const ElementwiseAttributes& mul_attr,
    ConvolutionTransposedAttributes* attr) {
  ScaleOutputChannels(mul_attr.param, attr);
}

void FuseDepthwiseConvolution2DWithMultiply(
    const ElementwiseAttributes& mul_attr,
    DepthwiseConvolution2DAttributes* attr) {
  const OHWI& w = attr->weights.shape;
  for (int m = 0; m < w.o; ++m) {
    for (int c = 0; c < w.i; ++c) {
      // The depthwise output channel is input channel c times the multiplier W.o plus m: W.o = 2,
      // c = 1, m = 0 gives k = 2, which indexes both the param and the bias.
      const int k = c * w.o + m;
      const float p = ParamAt(mul_attr.param, k);
      for (int y = 0; y < w.h; ++y) {
        for (int x = 0; x < w.w; ++x) {
          attr->weights.data[w.LinearIndex({m, y, x, c})] *= p;
        }
      }
      if (k < static_cast<int>(attr->bias.data.size())) {
        attr->bias.data[k] *= p;
      }
    }
  }
}

void FuseFullyConnectedWithMultiply(const ElementwiseAttributes& mul_attr,
                                    FullyConnectedAttributes* attr) {
  ScaleOutputChannels(mul_attr.param, attr);
}

// A padded zero stays zero when scaled, so unlike the addition before a convolution, no padding
// test is needed.
void FuseMultiplyWithConvolution2D(const ElementwiseAttributes& mul_attr,
                                   Convolution2DAttributes* attr) {
  ScaleInputChannels(mul_attr.param, attr);
}

void FuseMultiplyWithConvolutionTransposed(
    const ElementwiseAttributes& mul_attr,
    ConvolutionTransposedAttributes* attr) {
  ScaleInputChannels(mul_attr.param, attr);
}

void FuseMultiplyWithDepthwiseConvolution2D(
    const ElementwiseAttributes& mul_attr,
    DepthwiseConvolution2DAttributes* attr) {
  ScaleInputChannels(mul_attr.param, attr);
}

void FuseMultiplyWithFullyConnected(const ElementwiseAttributes& mul_attr,
                                    FullyConnectedAttributes* attr) {
  ScaleInputChannels(mul_attr.param, attr);
}

namespace {

using fusion_internal::kTooShort;

constexpr char kMulForms[] =
    "This fuse applicable only for broadcast or scalar multiplication.";

// Checks the param covers `channels(attr)` and calls `fuse` on the node's
// attributes of type `Attributes`.
template <typename Attributes, typename Channels, typename Fuse>
TransformResult FuseInto(Node* node, const char* structure,
                         const ElementwiseAttributes& mul, Channels channels,
                         Fuse fuse) {
  auto* attr = node->operation.TryGetAttributes<Attributes>();
  if (attr == nullptr) return MissingAttributes(*node, structure);
  // The bound comes from the node's own attributes, so it depends on the node, not the param.
  if (!fusion_internal::CoversChannels(mul.param, channels(*attr))) {
    return Declined(kTooShort);
  }
  fuse(mul, attr);
  return Applied();
}

template <typename A>
int Outputs(const A& attr) {
  return attr.weights.shape.o;
}
template <typename A>
int Inputs(const A& attr) {
  return attr.weights.shape.i;
}
// A depthwise node has W.o times W.i outputs; used only for a multiplication after it.
int DepthwiseOutputs(const DepthwiseConvolution2DAttributes& attr) {
  return attr.weights.shape.o * attr.weights.shape.i;
}

// The fold into `conv` by its type, before (`mul_first`) or after it.
TransformResult FuseByType(Node* conv, const ElementwiseAttributes& mul,
                           bool mul_first) {
  const std::string& type = conv->operation.type;
  if (type == ToString(OperationType::CONVOLUTION_2D)) {
    if (mul_first) {
      const auto* attr =
          conv->operation.TryGetAttributes<Convolution2DAttributes>();
      // A grouped convolution's weights hold one group's input channels.
      if (attr != nullptr && attr->groups != 1 &&
          !HoldsFloatScalar(mul.param)) {
        return Declined(
            "A per-channel factor is not merged into a grouped convolution.");
      }
      return FuseInto<Convolution2DAttributes>(
          conv, "Convolution2DAttributes", mul, Inputs<Convolution2DAttributes>,
          FuseMultiplyWithConvolution2D);
    }
    return FuseInto<Convolution2DAttributes>(
        conv, "Convolution2DAttributes", mul, Outputs<Convolution2DAttributes>,
        FuseConvolution2DWithMultiply);
  }
  if (type == ToString(OperationType::CONVOLUTION_TRANSPOSED)) {
    return FuseInto<ConvolutionTransposedAttributes>(
        conv, "ConvolutionTransposedAttributes", mul,
        mul_first ? Inputs<ConvolutionTransposedAttributes>
                  : Outputs<ConvolutionTransposedAttributes>,
        mul_first ? FuseMultiplyWithConvolutionTransposed
                  : FuseConvolutionTransposedWithMultiply);
  }
  if (type == ToString(OperationType::DEPTHWISE_CONVOLUTION)) {
    return FuseInto<DepthwiseConvolution2DAttributes>(
        conv, "DepthwiseConvolution2DAttributes", mul,
        mul_first ? Inputs<DepthwiseConvolution2DAttributes> : DepthwiseOutputs,
        mul_first ? FuseMultiplyWithDepthwiseConvolution2D
                  : FuseDepthwiseConvolution2DWithMultiply);
  }
  if (type == ToString(OperationType::FULLY_CONNECTED)) {
    return FuseInto<FullyConnectedAttributes>(
        conv, "FullyConnectedAttributes", mul,
        mul_first ? Inputs<FullyConnectedAttributes>
                  : Outputs<FullyConnectedAttributes>,
        mul_first ? FuseMultiplyWithFullyConnected
                  : FuseFullyConnectedWithMultiply);
  }
  return Skipped();
}

// Both passes: the chain [first, second] with the multiplication first
// (`mul_first`) or second.
class MergeMul : public SequenceTransformation {
 public:
  explicit MergeMul(bool mul_first) : mul_first_(mul_first) {}
  int ExpectedSequenceLength() const final { return 2; }

  TransformResult ApplyToNodesSequence(const std::vector<Node*>& sequence,
                                       GraphFloat32* graph) final {
    // The sequence is [mul, conv] when mul_first_ is set, and [conv, mul] otherwise.
    Node* mul = mul_first_ ? sequence.front() : sequence.back();
    Node* conv = mul_first_ ? sequence.back() : sequence.front();
    TransformResult result;
    // A multiplication of two runtime values carries no attributes.
    const ElementwiseAttributes* mul_attr = fusion_internal::FoldableConstant(
        graph, *conv, *mul, OperationType::MUL, /*attributes_optional=*/true,
        kMulForms, &result);
    if (mul_attr == nullptr) return result;
    const TransformResult fused = FuseByType(conv, *mul_attr, mul_first_);
    if (fused.status != TransformStatus::APPLIED) return fused;
    // The fold has already changed the node when removal runs; a failed removal gives Invalid,
    // with a prefix only for the trailing multiplication.
    const absl::Status status = mul_first_
                                    ? RemovePrecedingNode(graph, mul, conv)
                                    : RemoveFollowingNode(graph, mul, conv);
    if (!status.ok()) {
      return Invalid(
          mul_first_
              ? std::string(status.message())
              : absl::StrCat("Unable to remove mul node after convolution: ",
                             status.message()));
    }
    return Applied();
  }

 private:
  bool mul_first_;
};

}  // namespace

std::unique_ptr<SequenceTransformation> NewMergeConvolutionWithMul() {
  return std::make_unique<MergeMul>(/*mul_first=*/false);
}

std::unique_ptr<SequenceTransformation> NewMergeMulWithConvolution() {
  return std::make_unique<MergeMul>(/*mul_first=*/true);
}

}  // namespace sorvane
