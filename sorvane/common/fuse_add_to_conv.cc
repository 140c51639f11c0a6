/*
 * Folds a constant addition into the bias of a neighbouring convolution-like node, then removes
 * the addition node from the graph. One sequence pass handles an addition after the node; the
 * other handles an addition before a plain Convolution2D. Both first call FoldableAdd, which uses
 * the shared fusion_internal screen to require one runtime input and a linear or float-scalar
 * constant. They then check that the parameter covers the channels read, update the attributes,
 * and only then remove the addition.
 */
#include "sorvane/common/fuse_add_to_conv.h"

#include "sorvane/common/fuse_mul_to_conv.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {

using fusion_internal::ParamAt;

// Only the first min(channels, bias size) entries change, so a non-empty bias shorter than
// channels keeps its length; a scalar param adds the same value to each entry.
void FuseBiasWithAddAttributes(const ElementwiseAttributes& add_attr,
                               int channels,
                               Tensor<Linear, DataType::FLOAT32>* bias) {
  if (bias->data.empty()) {
    *bias = MakeZeroTensor<Tensor<Linear, DataType::FLOAT32>>(Linear(channels));
  }
  const int n = std::min<int>(channels, bias->data.size());
  for (int k = 0; k < n; ++k) bias->data[k] += ParamAt(add_attr.param, k);
}

// An addition of p before the convolution adds, for each output k, the kernel weights summed
// against p. With a 1x1 kernel, two inputs, p = (1, 2) and W[k] = (3, 4), bias[k] grows by 3*1 +
// 4*2 = 11. ParamAt is read at every c < W.i, so callers must already have checked that the param
// covers W.i.
void FuseAddWithConvolution2D(const ElementwiseAttributes& add_attr,
                              Convolution2DAttributes* attr) {
  const OHWI& w = attr->weights.shape;
  if (attr->bias.data.empty()) {
    attr->bias = MakeZeroTensor<Tensor<Linear, DataType::FLOAT32>>(Linear(w.o));
  }
  // An empty bias is created with W.o zeros, so n is W.o unless an existing bias is shorter.
  const int n = std::min<int>(w.o, attr->bias.data.size());
  for (int k = 0; k < n; ++k) {
    float sum = 0.0f;
    for (int c = 0; c < w.i; ++c) {
      const float p = ParamAt(add_attr.param, c);
      for (int y = 0; y < w.h; ++y) {
        for (int x = 0; x < w.w; ++x) {
          sum += p * attr->weights.data[w.LinearIndex({k, y, x, c})];
        }
      }
    }
    attr->bias.data[k] += sum;
  }
}

namespace {

using fusion_internal::kTooShort;

constexpr char kAddForms[] =
    "This fuse applicable only for broadcast or scalar addition.";

// Sets *result and returns null when the pair cannot fold; an ADD without attributes gives
// MissingAttributes here, not Skipped.
const ElementwiseAttributes* FoldableAdd(GraphFloat32* graph, const Node& conv,
                                         const Node& add,
                                         TransformResult* result) {
  return fusion_internal::FoldableConstant(graph, conv, add, OperationType::ADD,
                                           /*attributes_optional=*/false,
                                           kAddForms, result);
}

template <typename Attributes>
TransformResult FuseBias(Node* node, const char* structure,
                         const ElementwiseAttributes& add, bool depthwise) {
  auto* attr = node->operation.TryGetAttributes<Attributes>();
  if (attr == nullptr) return MissingAttributes(*node, structure);
  const OHWI& w = attr->weights.shape;
  // The depthwise case counts W.o times W.i output channels, as the multiplication fold does.
  const int channels = depthwise ? w.o * w.i : w.o;
  // Checked before any change, so a short linear param declines with the node untouched.
  if (!fusion_internal::CoversChannels(add.param, channels)) {
    return Declined(kTooShort);
  }
  FuseBiasWithAddAttributes(add, channels, &attr->bias);
  return Applied();
}

class MergeConvolutionWithAdd : public SequenceTransformation {
 public:
  int ExpectedSequenceLength() const final { return 2; }
  TransformResult ApplyToNodesSequence(const std::vector<Node*>& sequence,
                                       GraphFloat32* graph) final {
    Node* conv = sequence.front();
    Node* add = sequence.back();
    TransformResult result;
    // Called before the type checks, so a node with more than one runtime input is Declined even
    // when its type would be Skipped.
    const ElementwiseAttributes* add_attr =
        FoldableAdd(graph, *conv, *add, &result);
    if (add_attr == nullptr) return result;
    const std::string& type = conv->operation.type;
    TransformResult fused;
    if (type == ToString(OperationType::CONVOLUTION_2D)) {
      fused = FuseBias<Convolution2DAttributes>(conv, "Convolution2DAttributes",
                                                *add_attr, false);
    } else if (type == ToString(OperationType::CONVOLUTION_TRANSPOSED)) {
      fused = FuseBias<ConvolutionTransposedAttributes>(
          conv, "ConvolutionTransposedAttributes", *add_attr, false);
    } else if (type == ToString(OperationType::DEPTHWISE_CONVOLUTION)) {
      fused = FuseBias<DepthwiseConvolution2DAttributes>(
          conv, "DepthwiseConvolution2DAttributes", *add_attr, true);
    } else if (type == ToString(OperationType::FULLY_CONNECTED)) {
      fused = FuseBias<FullyConnectedAttributes>(
          conv, "FullyConnectedAttributes", *add_attr, false);
    } else {
      return Skipped();
    }
    // Removal runs only after the bias has changed; a failed removal gives Invalid with the reason
    // appended.
    if (fused.status != TransformStatus::APPLIED) return fused;
    absl::Status status = RemoveFollowingNode(graph, add, conv);
    if (!status.ok()) {
      return Invalid(absl::StrCat(
          "Unable to remove add node after convolution: ", status.message()));
    }
    return Applied();
  }
};

class MergeAddWithConvolution : public SequenceTransformation {
 public:
  int ExpectedSequenceLength() const final { return 2; }
  TransformResult ApplyToNodesSequence(const std::vector<Node*>& sequence,
                                       GraphFloat32* graph) final {
    Node* add = sequence.front();
    Node* conv = sequence.back();
    TransformResult result;
    const ElementwiseAttributes* add_attr =
        FoldableAdd(graph, *conv, *add, &result);
    if (add_attr == nullptr) return result;
    if (conv->operation.type != ToString(OperationType::CONVOLUTION_2D)) {
      return Skipped();
    }
    auto* attr = conv->operation.TryGetAttributes<Convolution2DAttributes>();
    if (attr == nullptr) {
      return MissingAttributes(*conv, "Convolution2DAttributes");
    }
    if (attr->groups != 1) {
      return Declined("This fuse not applicable for grouped convolution.");
    }
    // Padded positions read zeros rather than x + p, so the summed bias would not hold there.
    if (attr->padding.prepended != HW(0, 0) ||
        attr->padding.appended != HW(0, 0)) {
      return Declined(
          "This fuse applicable only for convolution that do not read out of "
          "bound elements.");
    }
    // Checked against the input channels W.i, the count FuseAddWithConvolution2D reads from the
    // param.
    if (!fusion_internal::CoversChannels(add_attr->param,
                                         attr->weights.shape.i)) {
      return Declined(kTooShort);
    }
    FuseAddWithConvolution2D(*add_attr, attr);
    absl::Status status = RemovePrecedingNode(graph, add, conv);
    if (!status.ok()) return Invalid(std::string(status.message()));
    return Applied();
  }
};

}  // namespace

std::unique_ptr<SequenceTransformation> NewMergeConvolutionWithAdd() {
  return std::make_unique<MergeConvolutionWithAdd>();
}

std::unique_ptr<SequenceTransformation> NewMergeAddWithConvolution() {
  return std::make_unique<MergeAddWithConvolution>();
}

}  // namespace sorvane
