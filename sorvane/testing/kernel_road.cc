/*
 * Builds a GPU kernel for each node of an imported model graph and runs those kernels one by one
 * on a single-operation runner, holding every computed value as host floats. Run turns the model
 * inputs into floats and walks the graph's nodes. It offers each node first to the fused-pattern
 * matchers, then to a maker found by node type: a test's own makers come before the process-wide
 * registry. The last kernel made stays pending, so a following elementwise node that alone reads
 * its output can be linked into it before it runs. Run-time weights pass through a converter
 * kernel, and some makers return extra stages or steps that run in order. At the end the output
 * floats are cast or quantized back to the model's tensor types.
 */
#include "sorvane/testing/kernel_road.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/conv_constants.h"
#include "sorvane/common/tasks/conv_cpu_device.h"
#include "sorvane/common/tasks/conv_generic.h"
#include "sorvane/common/tasks/conv_weights_converter.h"
#include "sorvane/common/tasks/convolution_transposed.h"
#include "sorvane/common/tasks/convolution_transposed_3x3.h"
#include "sorvane/common/tasks/convolution_transposed_3x3_thin.h"
#include "sorvane/common/tasks/convolution_transposed_4x4.h"
#include "sorvane/common/tasks/convolution_transposed_thin.h"
#include "sorvane/common/tasks/fully_connected.h"
#include "sorvane/common/tasks/mean_stddev_normalization.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/special/fc_fc_add.h"
#include "sorvane/common/tasks/special/thin_pointwise_fuser.h"
#include "sorvane/common/tasks/special/conv_pointwise.h"
#include "sorvane/common/tasks/special/mish.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/tasks/winograd.h"
#include "sorvane/common/tasks/winograd_tiled.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/kernel_road_elementwise.h"
#include "sorvane/testing/kernel_road_window.h"
#include "sorvane/testing/kernel_road_custom.h"
#include "sorvane/testing/kernel_road_fusion.h"
#include "sorvane/testing/kernel_road_movement.h"
#include "sorvane/testing/depthwise_kernel_makers.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

// Gets the node's attributes of type T and turns their absence into an InvalidArgumentError naming
// the operation type, so a maker can use ASSIGN_OR_RETURN on it.
template <typename T>
absl::StatusOr<const T*> Attributes(const KernelRequest& request) {
  const T* attr = request.node->operation.TryGetAttributes<T>();
  if (attr == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        request.node->operation.type, ": the node carries no attributes"));
  }
  return attr;
}

// Chooses by the positions per channel: DimensionsProduct / c is b*h*w. For example, an output of
// 1x64x64x8 gives 4096 positions. Above the recommended maximum for the device and precision it
// builds the generic convolution; otherwise it builds FullyConnected from the input shape. Neither
// kernel takes run-time weights, so no weights description is returned.
absl::StatusOr<MadeKernel> MakeFullyConnected(const KernelRequest& request) {
  ASSIGN_OR_RETURN(const FullyConnectedAttributes* attr,
                   Attributes<FullyConnectedAttributes>(request));
  const BHWC& dst = request.output_shapes[0];
  if (dst.DimensionsProduct() / dst.c >
      GetRecommendedMaxTotalSpatialSize(*request.gpu_info,
                                        request.definition.precision)) {
    // Many positions: the generic convolution, as 1x1 over all of them.
    ASSIGN_OR_RETURN(ConvGeneric op,
                     CreateConvGeneric(*request.gpu_info, request.definition,
                                       *attr, &dst));
    return MadeKernel{std::make_unique<ConvGeneric>(std::move(op)), {}};
  }
  ASSIGN_OR_RETURN(FullyConnected op,
                   CreateFullyConnected(*request.gpu_info, request.definition,
                                        *attr, &request.input_shapes[0]));
  return MadeKernel{std::make_unique<FullyConnected>(std::move(op)), {}};
}

// 8-bit weights (an LSTM's, as the import makes them) over few positions.
absl::StatusOr<MadeKernel> MakeFullyConnectedInt8(const KernelRequest& request) {
  // Unlike MakeFullyConnected, there is no spatial-size check: the FullyConnected kernel is always
  // built, from the 8-bit attributes and the first input's shape.
  ASSIGN_OR_RETURN(const FullyConnectedInt8Attributes* attr,
                   Attributes<FullyConnectedInt8Attributes>(request));
  ASSIGN_OR_RETURN(FullyConnected op,
                   CreateFullyConnected(*request.gpu_info, request.definition,
                                        *attr, &request.input_shapes[0]));
  return MadeKernel{std::make_unique<FullyConnected>(std::move(op)), {}};
}

// Three paths. Constant weights on a CPU device that supports the kernel and can launch its grid
// give ConvCpuDevice. Any other constant weights give ConvGeneric. Run-time weights give a
// ConvGeneric that reads converted external weights, with a bias fragment. Only the run-time path
// returns a weights description, which Run needs to build the converter.
absl::StatusOr<MadeKernel> MakeConvolution(const KernelRequest& request) {
  ASSIGN_OR_RETURN(const Convolution2DAttributes* attr,
                   Attributes<Convolution2DAttributes>(request));
  const GpuInfo& gpu = *request.gpu_info;
  if (!request.runtime_weights) {
    // As the operation selector chooses: the CPU-device kernel where the
    // device launches its grid.
    if (gpu.IsCpuDevice() &&
        IsConvCpuDeviceSupported(gpu, request.definition, *attr,
                                 request.output_shapes[0])) {
      ASSIGN_OR_RETURN(ConvCpuDevice op,
                       CreateConvCpuDevice(gpu, request.definition, *attr,
                                           request.output_shapes[0]));
      // The grid check runs on the kernel already made. When it fails, the code falls through to
      // ConvGeneric rather than returning an error.
      if (CheckGridLaunchable(gpu, request.input_shapes, request.output_shapes,
                              &op)
              .ok()) {
        return MadeKernel{std::make_unique<ConvCpuDevice>(std::move(op)), {}};
      }
    }
    ASSIGN_OR_RETURN(ConvGeneric op,
                     CreateConvGeneric(gpu, request.definition, *attr,
                                       &request.output_shapes[0]));
    return MadeKernel{std::make_unique<ConvGeneric>(std::move(op)), {}};
  }
  // The kernel reads the converted weights; the model's constant bias is
  // added by a fragment linked into its writes.
  OperationDef definition = request.definition;
  // Only the data source is left. Run binds the converted weights right after the first input
  // (Pending::weights), not through this definition.
  definition.src_tensors.resize(1);
  // The weights' shape is that of the second input, as the road converts it.
  Convolution2DAttributes shaped = *attr;
  const BHWC& w = request.input_shapes.at(1);
  // The second input's batch is taken as the output-channel count. For example, a weights value of
  // 16x3x3x8 gives OHWI(16,3,3,8).
  shaped.weights.shape = OHWI(w.b, w.h, w.w, w.c);
  ASSIGN_OR_RETURN(ConvGeneric op,
                   CreateConvGenericExternalWeights(
                       gpu, definition, shaped, /*bias=*/nullptr,
                       &request.output_shapes[0], /*src_exp=*/nullptr,
                       /*matrix_multiplication=*/false, ConvRuntimeCheckDesc()));
  // Read before the move, because Run needs this layout to size and shape the converter's outputs.
  const WeightsDescription weights = op.GetWeightsDescription();
  auto made = std::make_unique<ConvGeneric>(std::move(op));
  // With an empty bias no fragment is linked, and the kernel writes the raw convolution.
  if (!attr->bias.data.empty()) {
    ElementwiseDescriptor add;
    add.args.AddObject(
        "biases", std::make_unique<TensorDescriptor>(
                      CreateConstantLinearTensorDescriptor(
                          gpu, definition.GetDataType(),
                          PaddedBias(attr->bias, request.output_shapes[0].c))));
    // The fragment reads the biases at the slice coordinate of the value being written and adds
    // them to it.
    add.code = "out_value = in_value + args.biases.Read(S_COORD);";
    GPUOperation bias = CreateGpuOperation(definition, std::move(add));
    // The elementwise bias is linked into the convolution's writes, so it runs in the same
    // dispatch instead of as a separate kernel.
    RETURN_IF_ERROR(made->AddOperation(gpu, &bias));
  }
  return MadeKernel{std::move(made), weights};
}

// Both operands at run time, output batch 1: the right operand re-laid by
// the converter (read as HWIO) and one 1x1 weights set per destination row.
absl::StatusOr<MadeKernel> MakeBatchedMatMul(const KernelRequest& request) {
  // Takes only the case of two run-time operands and an output of batch 1. Anything else is
  // refused as unimplemented.
  if (!request.runtime_weights || request.output_shapes[0].b != 1) {
    return absl::UnimplementedError(
        "batched_matmul: the road takes two run-time operands and an output "
        "of batch 1");
  }
  const BHWC& b = request.input_shapes.at(1);
  Convolution2DAttributes attr;
  // The right operand's channels become the output count. For example, an operand of 1x1x64x32
  // gives OHWI(32,1,1,64); Run's converter reads it with the HWIO layout.
  attr.weights.shape = OHWI(b.c, b.b, b.h, b.w);
  // Zero padding on both sides, so each output position reads only its own input position.
  attr.padding.prepended = HW(0, 0);
  attr.padding.appended = HW(0, 0);
  OperationDef definition = request.definition;
  definition.src_tensors.resize(1);
  ASSIGN_OR_RETURN(ConvGeneric op,
                   CreateConvGenericExternalWeights(
                       *request.gpu_info, definition, attr, /*bias=*/nullptr,
                       &request.output_shapes[0], /*src_exp=*/nullptr,
                       /*matrix_multiplication=*/true, ConvRuntimeCheckDesc()));
  const WeightsDescription weights = op.GetWeightsDescription();
  return MadeKernel{std::make_unique<ConvGeneric>(std::move(op)), weights};
}

}  // namespace

// Returns a maker that falls back to MakeConvolution when any of these hold: run-time weights, no
// convolution attributes, a node unsuitable for Winograd 3x3, or, with recommended_only, a node
// not recommended for tile size 6. Otherwise it makes a forward transform and a ConvGeneric step
// over the transformed data, both as stages run before the kernel. The backward transform is the
// kernel itself, so a following activation can still be linked into it.
KernelMaker WinogradConvolutionMaker(WinogradTransforms transforms,
                                     bool recommended_only) {
  return [transforms, recommended_only](
             const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    const Convolution2DAttributes* attr =
        request.node->operation.TryGetAttributes<Convolution2DAttributes>();
    const GpuInfo& gpu = *request.gpu_info;
    const BHWC& dst = request.output_shapes[0];
    if (request.runtime_weights || attr == nullptr ||
        !IsSuitableForWinograd3x3(*attr) ||
        (recommended_only &&
         !IsRecommendedForWinograd3x3TileNxN(*attr, gpu, dst, 6))) {
      return MakeConvolution(request);
    }
    const BHWC& src = request.input_shapes[0];
    // Counts 4x4 output tiles, rounding each side up. An output of 10x7 gives 3*2 = 6 tiles. The
    // transformed tensors have height 36 and a width equal to the tile count.
    const int tiles = ((dst.h + 3) / 4) * ((dst.w + 3) / 4);
    // Starts from the first source's descriptor so it keeps that data type and storage. It
    // switches storage only when the device cannot hold the shape; a failed switch is ignored, and
    // the descriptor is then kept as it was.
    const auto intermediate = [&](int channels) {
      const BHWC shape(src.b, 36, tiles, channels);
      TensorDescriptor desc = request.definition.src_tensors[0];
      desc.SetBHWCShape(shape);
      if (!desc.CanCreateTensorWithShape(gpu, shape).ok()) {
        desc.UpdateToSupportedStorageType(gpu, shape).IgnoreError();
      }
      return desc;
    };
    // td0 holds the forward output with source channels; td1 holds the step output with
    // destination channels.
    const TensorDescriptor td0 = intermediate(src.c);
    const TensorDescriptor td1 = intermediate(dst.c);
    const CalculationsPrecision precision = request.definition.precision;
    const OperationDef forward_def{
        precision, {request.definition.src_tensors[0]}, {td0}};
    const OperationDef step_def{precision, {td0}, {td1}};
    const OperationDef backward_def{
        precision, {td1}, {request.definition.dst_tensors[0]}};
    // The bias is padded to the weights' output-channel count and applied by the backward
    // transform.
    const Tensor<Linear, DataType::FLOAT32> bias =
        PaddedBias(attr->bias, attr->weights.shape.o);
    // The tiled pair is used when asked for explicitly, or for kBest on devices that are neither
    // Apple nor AMD. Otherwise the 4x4To36 / 36To4x4 pair is used.
    const bool tiled =
        transforms == WinogradTransforms::kTiled ||
        (transforms == WinogradTransforms::kBest && !gpu.IsApple() &&
         !gpu.IsAMD());
    MadeKernel made;
    std::unique_ptr<GPUOperation> forward;
    if (tiled) {
      ASSIGN_OR_RETURN(Winograd3x3TiledXForward f,
                       CreateWinograd3x3TiledXForward(gpu, forward_def,
                                                      attr->padding, 6));
      ASSIGN_OR_RETURN(Winograd3x3TiledXBackward b,
                       CreateWinograd3x3TiledXBackward(gpu, backward_def, bias,
                                                       6));
      forward = std::make_unique<Winograd3x3TiledXForward>(std::move(f));
      made.operation =
          std::make_unique<Winograd3x3TiledXBackward>(std::move(b));
    } else {
      ASSIGN_OR_RETURN(Winograd4x4To36 f,
                       CreateWinograd4x4To36(forward_def, attr->padding, gpu));
      ASSIGN_OR_RETURN(Winograd36To4x4 b,
                       CreateWinograd36To4x4(backward_def, bias));
      forward = std::make_unique<Winograd4x4To36>(std::move(f));
      made.operation = std::make_unique<Winograd36To4x4>(std::move(b));
    }
    const BHWC step_shape(src.b, 36, tiles, dst.c);
    ASSIGN_OR_RETURN(ConvGeneric step,
                     CreateConvGenericWinograd3x3(gpu, step_def, *attr, 6,
                                                  &step_shape));
    // Order matters. Run runs the stages in vector order, and each stage reads the previous one's
    // output, so the forward transform must come before the step.
    made.before.push_back(
        KernelStage{std::move(forward), "winograd_3x3_forward", td0});
    made.before.push_back(
        KernelStage{std::make_unique<ConvGeneric>(std::move(step)),
                    "convolution_winograd_3x3", td1});
    return made;
  };
}

// Refuses run-time weights. Any creation failure is returned as UnimplementedError with the node
// type prefixed and the message kept.
absl::StatusOr<MadeKernel> MakeConvConstants(const KernelRequest& request) {
  if (request.runtime_weights) {
    return absl::UnimplementedError(
        "convolution_2d: the constant-memory convolution has constant weights");
  }
  ASSIGN_OR_RETURN(const Convolution2DAttributes* attr,
                   Attributes<Convolution2DAttributes>(request));
  absl::StatusOr<GPUOperation> op =
      CreateConvConstants(*request.gpu_info, request.definition, *attr);
  if (!op.ok()) {
    return absl::UnimplementedError(
        absl::StrCat("convolution_2d: ", op.status().message()));
  }
  return MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}};
}

namespace {

// The generic kernel: the Vulkan road's only choice, for constant and
// run-time weights alike.
absl::StatusOr<MadeKernel> MakeConvolutionTransposed(
    const KernelRequest& request) {
  ASSIGN_OR_RETURN(const ConvolutionTransposedAttributes* attr,
                   Attributes<ConvolutionTransposedAttributes>(request));
  // The run-time form returns its weights description so Run can convert the second input. The
  // constant form returns none.
  if (request.runtime_weights) {
    ASSIGN_OR_RETURN(ConvolutionTransposed op,
                     CreateConvolutionTransposedDynamicWeights(
                         *request.gpu_info, request.definition, *attr));
    const WeightsDescription desc = op.GetWeightsDescription();
    return MadeKernel{std::make_unique<ConvolutionTransposed>(std::move(op)),
                      desc};
  }
  ASSIGN_OR_RETURN(ConvolutionTransposed op,
                   CreateConvolutionTransposed(*request.gpu_info,
                                               request.definition, *attr));
  return MadeKernel{std::make_unique<ConvolutionTransposed>(std::move(op)), {}};
}

// A specialised kernel K made by `make` (constant weights) or `make_dynamic`
// (run-time weights; null where K has no such form) when `supported` holds.
template <typename K>
absl::StatusOr<MadeKernel> MakeForcedTransposed(
    const KernelRequest& request, const std::string& kernel,
    bool (*supported)(const OperationDef&,
                      const ConvolutionTransposedAttributes&),
    absl::StatusOr<K> (*make)(const GpuInfo&, const OperationDef&,
                              const ConvolutionTransposedAttributes&),
    absl::StatusOr<K> (*make_dynamic)(const GpuInfo&, const OperationDef&,
                                      const ConvolutionTransposedAttributes&)) {
  // Refuses a node before calling either factory: when the kernel does not support it, or when it
  // has run-time weights and the kernel has no dynamic factory.
  ASSIGN_OR_RETURN(const ConvolutionTransposedAttributes* attr,
                   Attributes<ConvolutionTransposedAttributes>(request));
  if (!supported(request.definition, *attr) ||
      (request.runtime_weights && make_dynamic == nullptr)) {
    return absl::UnimplementedError(absl::StrCat(
        "convolution_transposed: the ", kernel, " kernel does not take it"));
  }
  if (request.runtime_weights) {
    ASSIGN_OR_RETURN(K op, make_dynamic(*request.gpu_info, request.definition,
                                        *attr));
    const WeightsDescription desc = op.GetWeightsDescription();
    return MadeKernel{std::make_unique<K>(std::move(op)), desc};
  }
  ASSIGN_OR_RETURN(K op, make(*request.gpu_info, request.definition, *attr));
  return MadeKernel{std::make_unique<K>(std::move(op)), {}};
}


// A process-wide map from node type to maker. It is built on the first Get, never deleted, and
// guarded by mu_ for Register and Find.
class MakerRegistry {
 public:
  static MakerRegistry& Get() {
    static auto* registry = new MakerRegistry;
    return *registry;
  }
  // emplace leaves an existing entry untouched and returns false, so a built-in maker cannot be
  // replaced here. Run checks KernelRoadOptions::makers before this registry.
  bool Register(const std::string& type, KernelMaker maker) {
    absl::MutexLock lock(&mu_);
    return makers_.emplace(type, std::move(maker)).second;
  }
  // Returns a copy of the maker, so the caller can invoke it after the lock is released. The copy
  // is null for an unknown type.
  KernelMaker Find(const std::string& type) {
    absl::MutexLock lock(&mu_);
    auto it = makers_.find(type);
    return it == makers_.end() ? nullptr : it->second;
  }

 private:
  // Runs inside Get's static initialisation, before any Register call, so built-ins take their
  // types first. Because operator[] assigns, a later entry here overwrites a same-named entry that
  // an earlier Add...Makers call put in.
  MakerRegistry() {
    makers_["fully_connected"] = MakeFullyConnected;
    makers_["convolution_2d"] = MakeConvolution;
    AddElementwiseMakers(&makers_);
    AddMovementMakers(&makers_);
    makers_["depthwise_convolution"] = MakeDepthwiseConvolution;
    makers_["convolution_transposed"] = MakeConvolutionTransposed;
    makers_["batched_matmul"] = MakeBatchedMatMul;
    AddWindowMakers(&makers_);
    AddCustomMakers(&makers_);
    AddFusionMakers(&makers_);
    makers_["fully_connected_int8"] = MakeFullyConnectedInt8;
  }
  absl::Mutex mu_;
  // The constructor writes to this map without the lock, because the object is only reachable once
  // Get's static initialisation is complete.
  std::map<std::string, KernelMaker> makers_ ABSL_GUARDED_BY(mu_);
};

// A fused-pattern matcher with the model builder's contract: on a match it
// fills the subgraph and the consumed set, otherwise it changes nothing.
using PatternFunction = absl::Status (*)(
    const GpuInfo&, CalculationsPrecision, const GraphFloat32&, NodeId,
    const std::map<ValueId, TensorDescriptor>&, std::set<NodeId>*,
    GPUOperationsSubgraph*);

struct PatternMatcher {
  const char* name;
  // Tried only with KernelRoadOptions::special_kernels.
  bool special;
  // Returns OK on a match. Run treats any other status as no match.
  PatternFunction match;
};

// In the model builder's order: the special kernels first, then the
// patterns it always tries. The first match wins.
const std::vector<PatternMatcher>& PatternMatchers() {
  // Built once and never deleted. The vector order is the priority: Run stops at the first matcher
  // that returns OK.
  static const auto* matchers = new std::vector<PatternMatcher>{
      {"thin_pointwise_fuser", true, TryThinPointwiseFuser},
      {"fc_fc_add", true, TryFCFCAdd},
      {"slice_mul_reduce_concat", false,
       [](const GpuInfo&, CalculationsPrecision precision,
          const GraphFloat32& graph, NodeId id,
          const std::map<ValueId, TensorDescriptor>& descriptors,
          std::set<NodeId>* consumed, GPUOperationsSubgraph* subgraph) {
         // Adapts the argument order: TryFusedPointwiseConv takes the graph and node first and no
         // GpuInfo.
         return TryFusedPointwiseConv(graph, id, precision, descriptors,
                                      consumed, subgraph);
       }},
      {"mean_stddev_normalization", false, TryMeanStdDevNormalization},
      {"mish", false, TryMish},
      {"add_then_reduce", false, TryAddThenReduce},
  };
  return *matchers;
}

// A value computed (or fed) so far.
struct Stored {
  // The descriptor the value is handed to the runner with.
  TensorDescriptor descriptor;
  // Host copy of the value, as HostValues produced it or the runner returned it.
  std::vector<float> values;
};

// A kernel made but not yet run: an elementwise node after it may still be
// linked into it.
struct Pending {
  // Null means nothing is pending, and flush then returns at once.
  std::unique_ptr<GPUOperation> operation;
  std::string node_type;
  // The first input's id, followed by any further constant-weight inputs.
  std::vector<ValueId> inputs;
  // Binds after the first input: the converted run-time weights.
  std::vector<pelkar::SingleOpRunner::Input> weights;
  // Rewritten to the output of an elementwise node linked into the kernel, so the producer's own
  // output is never stored.
  std::vector<ValueId> outputs;
  std::vector<TensorDescriptor> output_descriptors;
  // Read in place of the first input: the output of the kernel's stages.
  std::optional<Stored> first_input;
};

// The values of a model input as the kernels hold them: floats as they
// are, int32 as floats (exact below 2^24), 8-bit quantized ones
// dequantized (the graph computes them in float).
// Sets `data`'s quantization from the model tensor's (per tensor); false
// when it has none.
bool TakeQuantization(const tflite::TensorT& tensor, oracle::TensorData* data) {
  // Takes only the first scale and zero point (per tensor). A missing zero point becomes 0; for
  // example, scale 0.5 with no zero points gives (0.5, 0).
  if (tensor.quantization == nullptr || tensor.quantization->scale.empty()) {
    return false;
  }
  data->scale = tensor.quantization->scale[0];
  data->zero_point = tensor.quantization->zero_point.empty()
                         ? 0
                         : tensor.quantization->zero_point[0];
  return true;
}

// The element count must equal the imported shape's product. Float32 is copied as raw bytes. Int32
// and 8-bit values go through data.Value(i); the 8-bit types first take the tensor's scale and
// zero point.
absl::StatusOr<std::vector<float>> HostValues(oracle::TensorData data,
                                              const tflite::TensorT& tensor,
                                              int64_t elements) {
  if (data.elements() != elements) {
    return absl::UnimplementedError(absl::StrCat(
        "The kernel road takes inputs of the imported shape; input '",
        data.name, "' is not one"));
  }
  std::vector<float> values(elements);
  switch (data.type) {
    case kTfLiteFloat32:
      std::memcpy(values.data(), data.bytes.data(), data.bytes.size());
      return values;
    case kTfLiteUInt8:
    case kTfLiteInt8:
      // Without quantization parameters, the 8-bit case breaks to the unimplemented error below.
      if (!TakeQuantization(tensor, &data)) break;
      [[fallthrough]];
    case kTfLiteInt32:
      for (int64_t i = 0; i < elements; ++i) {
        values[i] = static_cast<float>(data.Value(i));
      }
      return values;
    default:
      break;
  }
  return absl::UnimplementedError(absl::StrCat(
      "The kernel road takes float32, int32 and 8-bit quantized inputs; "
      "input '",
      data.name, "' is none of them"));
}

// A model output from the kernels' values: 8-bit quantized outputs are
// quantized with the tensor's parameters (nearest, halves away from zero,
// clamped), as the runtime's QUANTIZE does.
absl::StatusOr<oracle::TensorData> ModelValues(
    const tflite::TensorT& tensor, const std::vector<float>& computed) {
  // fill converts each computed float with the given function and stores the raw bytes of the
  // typed vector. T is the converter's return type.
  oracle::TensorData out;
  out.name = tensor.name;
  out.shape = tensor.shape;
  const auto fill = [&](auto convert) {
    using T = decltype(convert(0.0f));
    std::vector<T> typed(computed.size());
    for (size_t i = 0; i < computed.size(); ++i) typed[i] = convert(computed[i]);
    out.bytes.assign(reinterpret_cast<const char*>(typed.data()),
                     typed.size() * sizeof(T));
  };
  switch (tensor.type) {
    case tflite::TensorType_FLOAT32:
      out.type = kTfLiteFloat32;
      fill([](float v) { return v; });
      return out;
    case tflite::TensorType_INT32:
      out.type = kTfLiteInt32;
      // static_cast truncates toward zero: 2.9 becomes 2 and -2.9 becomes -2.
      fill([](float v) { return static_cast<int32_t>(v); });
      return out;
    case tflite::TensorType_UINT8:
    case tflite::TensorType_INT8: {
      if (!TakeQuantization(tensor, &out)) break;
      const bool is_signed = tensor.type == tflite::TensorType_INT8;
      out.type = is_signed ? kTfLiteInt8 : kTfLiteUInt8;
      const float low = is_signed ? -128.0f : 0.0f;
      const float high = is_signed ? 127.0f : 255.0f;
      const auto quantize = [&](float v) {
        // std::round sends halves away from zero. With scale 0.5 and zero point 10, v = 3.3 gives
        // round(6.6) = 7, then 17. A NaN result becomes the lowest code. Int8 clamps to [-128,127]
        // and uint8 to [0,255].
        const float q = std::round(v / out.scale) + out.zero_point;
        return std::clamp(std::isnan(q) ? low : q, low, high);
      };
      if (is_signed) {
        fill([&](float v) { return static_cast<int8_t>(quantize(v)); });
      } else {
        fill([&](float v) { return static_cast<uint8_t>(quantize(v)); });
      }
      return out;
    }
    default:
      break;
  }
  return absl::UnimplementedError(absl::StrCat(
      "The kernel road gives float32, int32 and 8-bit quantized outputs; "
      "output '",
      tensor.name, "' is none of them"));
}

}  // namespace

KernelMaker FindKernelMaker(const std::string& type) {
  return MakerRegistry::Get().Find(type);
}

absl::StatusOr<std::vector<float>> KernelRoadHostValues(
    oracle::TensorData data, const tflite::TensorT& tensor, int64_t elements) {
  return HostValues(std::move(data), tensor, elements);
}

// Variable inputs that no node writes. Run seeds them with zeros unless they were fed as model
// inputs.
std::vector<const Value*> KernelRoadUnwrittenStates(const GraphFloat32& graph) {
  std::vector<const Value*> states;
  for (const Value* value : graph.variable_inputs()) {
    if (graph.FindProducer(value->id) == nullptr) states.push_back(value);
  }
  return states;
}

absl::StatusOr<oracle::TensorData> KernelRoadModelValues(
    const tflite::TensorT& tensor, const std::vector<float>& computed) {
  return ModelValues(tensor, computed);
}

bool RegisterKernelMaker(const std::string& type, KernelMaker maker) {
  return MakerRegistry::Get().Register(type, std::move(maker));
}

KernelRoad::KernelRoad(KernelRoadOptions options)
    : options_(std::move(options)) {}

KernelRoad::~KernelRoad() = default;

oracle::Precision KernelRoad::precision() const {
  // Only F32 reports kF32; both F32_F16 and F16 report kF16.
  return options_.precision == CalculationsPrecision::F32
             ? oracle::Precision::kF32
             : oracle::Precision::kF16;
}

absl::StatusOr<oracle::Tensors> KernelRoad::Run(absl::string_view model,
                                                const oracle::Tensors& inputs) {
  // The engine contract is checked before the model is parsed.
  RETURN_IF_ERROR(oracle::CheckEngineContract(model));
  // The editor gives the flat subgraph, for input and output indices and tensor types. The
  // imported graph gives the nodes that are run.
  ASSIGN_OR_RETURN(ModelEditor editor, ModelEditor::FromBytes(model));
  GraphFloat32 graph;
  RETURN_IF_ERROR(ImportForKernelRoad(model, &graph));
  // The runner is created on the first Run and reused afterwards, so the runner options are fixed
  // at that first call.
  if (runner_ == nullptr) {
    pelkar::SingleOpRunner::Options runner_options;
    runner_options.disable_explicit_fp16 = options_.packed_fp16;
    runner_options.device_name_override = options_.device_name;
    runner_options.warm_up_dispatches = options_.warm_up_dispatches;
    runner_options.timed_dispatches = options_.timed_dispatches;
    ASSIGN_OR_RETURN(runner_, pelkar::SingleOpRunner::Create(runner_options));
  }
  // Reset on each Run. The run lambda adds one entry per dispatch, including converters, stages
  // and fused operations.
  timings_.clear();
  const GpuInfo& gpu = runner_->gpu_info();
  const DataType type = DeduceDataTypeFromPrecision(options_.precision);
  // Int32 values keep their type (casts); every other value is held in the
  // precision's float type.
  const auto describe = [&](const BHWC& shape,
                            DataType value_type = DataType::FLOAT32) {
    // Int32 values keep their type; every other value uses the float type of the precision.
    TensorDescriptor desc(value_type == DataType::INT32 ? value_type : type,
                          options_.storage, Layout::BHWC);
    desc.SetBHWCShape(shape);
    if (!desc.CanCreateTensorWithShape(gpu, shape).ok()) {
      desc.UpdateToSupportedStorageType(gpu, shape).IgnoreError();
    }
    return desc;
  };
  const tflite::SubGraphT& subgraph = editor.subgraph();

  std::map<ValueId, Stored> values;
  // position keeps counting through the inputs and on into the outputs, so FindModelValue gets a
  // running index over both.
  int position = 0;
  for (size_t i = 0; i < subgraph.inputs.size(); ++i) {
    const int index = subgraph.inputs[i];
    const Value* value = FindModelValue(graph, subgraph, index,
                                        /*input=*/true, position++);
    // A skipped input still uses up a position. inputs.at(i) pairs the fed tensors with the
    // subgraph inputs by index, so they must come in subgraph input order.
    if (value == nullptr) continue;  // read by no node
    const BHWC& shape = value->tensor.shape;
    ASSIGN_OR_RETURN(std::vector<float> host,
                     HostValues(inputs.at(i), *subgraph.tensors.at(index),
                                shape.DimensionsProduct()));
    values[value->id] = {describe(shape, value->tensor.type), std::move(host)};
  }
  for (const Value* value : KernelRoadUnwrittenStates(graph)) {
    const BHWC& shape = value->tensor.shape;
    // try_emplace keeps the fed values of a state that was also a model input; the other states
    // start filled with zeros.
    values.try_emplace(
        value->id, Stored{describe(shape, value->tensor.type),
                          std::vector<float>(shape.DimensionsProduct(), 0.0f)});
  }

  // Prefixes a runner error with the node type and keeps its status code. After each successful
  // dispatch it records the runner's last timings under that name.
  const auto run = [&](std::unique_ptr<GPUOperation> operation,
                       const std::string& node_type,
                       std::vector<pelkar::SingleOpRunner::Input> run_inputs,
                       const std::vector<TensorDescriptor>& outputs)
      -> absl::StatusOr<std::vector<std::vector<float>>> {
    absl::StatusOr<std::vector<std::vector<float>>> results =
        runner_->Run(std::move(operation), run_inputs, outputs);
    if (!results.ok()) {
      return absl::Status(results.status().code(),
                          absl::StrCat(node_type, ": ",
                                       results.status().message()));
    }
    const pelkar::SingleOpRunner::Timings& t = runner_->last_timings();
    timings_.push_back({node_type, t.compile_ms, t.dispatch_median_ms,
                        t.dispatch_min_ms, t.dispatch_cpu_ms});
    return results;
  };
  // Runner input order: the first input (or its staged replacement), then the converted weights,
  // then the remaining inputs. For example, a convolution with texture weights gives [x, w0, w1,
  // w2, w3].
  const auto flush = [&](Pending* pending) -> absl::Status {
    if (pending->operation == nullptr) return absl::OkStatus();
    std::vector<pelkar::SingleOpRunner::Input> run_inputs;
    for (size_t i = 0; i < pending->inputs.size(); ++i) {
      const Stored& stored = i == 0 && pending->first_input.has_value()
                                 ? *pending->first_input
                                 : values.at(pending->inputs[i]);
      run_inputs.push_back({stored.descriptor, stored.values});
      if (i == 0) {
        run_inputs.insert(run_inputs.end(), pending->weights.begin(),
                          pending->weights.end());
      }
    }
    ASSIGN_OR_RETURN(std::vector<std::vector<float>> results,
                     run(std::move(pending->operation), pending->node_type,
                         std::move(run_inputs), pending->output_descriptors));
    for (size_t i = 0; i < pending->outputs.size(); ++i) {
      values[pending->outputs[i]] = {pending->output_descriptors[i],
                                     std::move(results[i])};
    }
    *pending = Pending();
    return absl::OkStatus();
  };

  // The pattern pass: before its own maker, a node is offered to the
  // matchers; a match runs its operations and skips the nodes it covers.
  std::map<ValueId, TensorDescriptor> descriptors;
  // Every graph value is described once, with the same rules as node tensors, because the matchers
  // look descriptors up by value id.
  for (const Value* value : graph.values()) {
    descriptors[value->id] = describe(value->tensor.shape, value->tensor.type);
  }
  std::set<NodeId> consumed;
  // Tries the matchers in order and stops at the first OK result. With fused_patterns off, the
  // loop breaks at once and nothing matches.
  const auto run_pattern = [&](NodeId id, Pending* pending) -> absl::StatusOr<bool> {
    GPUOperationsSubgraph fused;
    bool matched = false;
    for (const PatternMatcher& matcher : PatternMatchers()) {
      if (!options_.fused_patterns) break;
      if (matcher.special && !options_.special_kernels) continue;
      if (matcher.match(gpu, options_.precision, graph, id, descriptors,
                        &consumed, &fused)
              .ok()) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
    // The pending kernel runs first, because the fused operations may read its outputs.
    RETURN_IF_ERROR(flush(pending));
    std::map<int, Stored> created;
    // Non-negative refs are graph value ids held in values. Negative refs are tensors the match
    // created, held in created for this match only.
    const auto find = [&](int ref) -> Stored* {
      if (ref >= 0) {
        auto it = values.find(static_cast<ValueId>(ref));
        return it == values.end() ? nullptr : &it->second;
      }
      auto it = created.find(ref);
      return it == created.end() ? nullptr : &it->second;
    };
    for (GPUOperationWithRefs& op : fused.operations) {
      std::vector<pelkar::SingleOpRunner::Input> run_inputs;
      for (int ref : op.input_ids) {
        const Stored* stored = find(ref);
        if (stored == nullptr) {
          return absl::InternalError(absl::StrCat(
              op.name, ": input value ", ref, " was never computed"));
        }
        run_inputs.push_back({stored->descriptor, stored->values});
      }
      std::vector<TensorDescriptor> outputs;
      for (int ref : op.output_ids) {
        // A created tensor's descriptor is new_tensors[-ref - 1]: ref -1 is the first one and ref
        // -2 the second.
        outputs.push_back(ref >= 0 ? descriptors.at(static_cast<ValueId>(ref))
                                   : fused.new_tensors.at(-ref - 1));
      }
      ASSIGN_OR_RETURN(std::vector<std::vector<float>> results,
                       run(std::move(op.operation), op.name,
                           std::move(run_inputs), outputs));
      for (size_t k = 0; k < op.output_ids.size(); ++k) {
        Stored stored{outputs[k], std::move(results[k])};
        if (op.output_ids[k] >= 0) {
          values[static_cast<ValueId>(op.output_ids[k])] = std::move(stored);
        } else {
          created[op.output_ids[k]] = std::move(stored);
        }
      }
    }
    // Tells the caller to skip this node. The other nodes the match covered are now in consumed
    // and are skipped when the walk reaches them.
    return true;
  };

  // A node made of several kernels, run at once in order.
  const auto run_steps = [&](const std::string& node_type,
                             const std::vector<Value*>& node_inputs,
                             const std::vector<Value*>& node_outputs,
                             const std::vector<TensorDescriptor>& described,
                             MadeKernel* made) -> absl::Status {
    // Sources and destinations at or above kIntermediate name intermediate kIntermediate + k;
    // values 0..n-1 name the node's inputs or outputs. Intermediates live only for this node, and
    // steps run in vector order, so a step can read only intermediates that earlier steps wrote.
    constexpr int kIntermediate = KernelStep::kIntermediate;
    std::map<int, Stored> between;
    for (KernelStep& step : made->steps) {
      std::vector<pelkar::SingleOpRunner::Input> run_inputs;
      for (int source : step.sources) {
        const Stored* stored = nullptr;
        if (source >= kIntermediate) {
          auto it = between.find(source - kIntermediate);
          if (it != between.end()) stored = &it->second;
        } else if (source >= 0 &&
                   source < static_cast<int>(node_inputs.size())) {
          auto it = values.find(node_inputs[source]->id);
          if (it != values.end()) stored = &it->second;
        }
        if (stored == nullptr) {
          return absl::InternalError(absl::StrCat(
              node_type, ": a step reads source ", source, " never computed"));
        }
        run_inputs.push_back({stored->descriptor, stored->values});
      }
      std::vector<TensorDescriptor> outputs;
      for (int destination : step.destinations) {
        const int k = destination - kIntermediate;
        // Both bounds are checked. A negative destination, or one past the intermediates or
        // outputs, is an internal error before anything runs.
        if (destination >= kIntermediate &&
            k < static_cast<int>(made->intermediates.size())) {
          outputs.push_back(made->intermediates[k]);
        } else if (destination >= 0 &&
                   destination < static_cast<int>(node_outputs.size())) {
          outputs.push_back(described[destination]);
        } else {
          return absl::InternalError(absl::StrCat(
              node_type, ": a step writes an unknown destination ",
              destination));
        }
      }
      ASSIGN_OR_RETURN(std::vector<std::vector<float>> results,
                       run(std::move(step.operation), node_type,
                           std::move(run_inputs), outputs));
      for (size_t i = 0; i < outputs.size(); ++i) {
        const int destination = step.destinations[i];
        Stored stored{outputs[i], std::move(results[i])};
        if (destination >= kIntermediate) {
          between[destination - kIntermediate] = std::move(stored);
        } else {
          values[node_outputs[destination]->id] = std::move(stored);
        }
      }
    }
    return absl::OkStatus();
  };

  Pending pending;
  // Nodes run in the order graph.nodes() gives them. A node whose input has not been computed yet
  // is an internal error below.
  for (const Node* node : graph.nodes()) {
    if (consumed.count(node->id) != 0) continue;
    ASSIGN_OR_RETURN(const bool fused, run_pattern(node->id, &pending));
    if (fused) continue;
    const std::string& node_type = node->operation.type;
    const std::vector<Value*> node_inputs = graph.FindInputs(node->id);
    const std::vector<Value*> node_outputs = graph.FindOutputs(node->id);
    // Nodes without inputs or without outputs are refused.
    if (node_outputs.empty() || node_inputs.empty()) {
      return absl::UnimplementedError(absl::StrCat(
          node_type, ": the kernel road runs nodes with inputs and outputs"));
    }
    KernelRequest request;
    request.gpu_info = &gpu;
    request.node = node;
    request.definition.precision = options_.precision;
    for (const Value* v : node_inputs) {
      request.input_shapes.push_back(v->tensor.shape);
      request.definition.src_tensors.push_back(
          describe(v->tensor.shape, v->tensor.type));
    }
    for (const Value* v : node_outputs) {
      request.output_shapes.push_back(v->tensor.shape);
      request.definition.dst_tensors.push_back(
          describe(v->tensor.shape, v->tensor.type));
    }
    // Only these three types with exactly two inputs count as having run-time weights, so such a
    // node has no third input to carry.
    request.runtime_weights =
        (node_type == "convolution_2d" || node_type == "batched_matmul" ||
         node_type == "convolution_transposed") &&
        node_inputs.size() == 2;
    if (request.runtime_weights) {
      // As the model builder hands it over: a buffer placeholder that the
      // kernel replaces with the sources its layout needs.
      TensorDescriptor placeholder(type, TensorStorageType::BUFFER,
                                   Layout::HWC);
      // The second source becomes a buffer placeholder of the precision's type; its real layout
      // comes from the maker's weights description.
      request.definition.src_tensors[1] = placeholder;
    }
    KernelMaker maker;
    // A maker given in the options replaces the registry's maker for that type.
    if (auto it = options_.makers.find(node_type); it != options_.makers.end()) {
      maker = it->second;
    } else {
      maker = MakerRegistry::Get().Find(node_type);
    }
    if (maker == nullptr) {
      return absl::UnimplementedError(
          absl::StrCat("No kernel for node type '", node_type, "'"));
    }
    ASSIGN_OR_RETURN(MadeKernel made, maker(request));
    // Steps may read the pending kernel's outputs, so it is flushed first. The steps then run at
    // once, and nothing is left pending.
    if (!made.steps.empty()) {
      RETURN_IF_ERROR(flush(&pending));
      RETURN_IF_ERROR(run_steps(node_type, node_inputs, node_outputs,
                                request.definition.dst_tensors, &made));
      continue;
    }
    if (made.operation == nullptr) {
      return absl::InternalError(
          absl::StrCat(node_type, ": the maker gave no kernel"));
    }
    // An activation the import split off goes back into its producer.
    const ValueId first = node_inputs[0]->id;
    // Linked only when the new kernel is elementwise and reads just the pending kernel's single
    // output. That output must have the same data type, this node must be its only consumer, and
    // it must not be a graph output, because the value is never stored once linked. For example, a
    // convolution followed by a ReLU becomes one kernel.
    if (pending.operation != nullptr && made.operation->elementwise_only_ &&
        node_inputs.size() == 1 && node_outputs.size() == 1 &&
        pending.outputs.size() == 1 && first == pending.outputs[0] &&
        request.definition.dst_tensors[0].GetDataType() ==
            pending.output_descriptors[0].GetDataType() &&
        graph.FindConsumers(first).size() == 1 &&
        !graph.IsGraphOutput(first)) {
      // The pending output descriptors stay the producer's; the type check above keeps them
      // matching the linked node's output.
      RETURN_IF_ERROR(pending.operation->AddOperation(gpu, made.operation.get()));
      pending.outputs[0] = node_outputs[0]->id;
      continue;
    }
    // A node that cannot be linked first runs the pending kernel, so its inputs are stored before
    // the check below.
    RETURN_IF_ERROR(flush(&pending));
    for (const Value* v : node_inputs) {
      if (values.count(v->id) == 0) {
        return absl::InternalError(absl::StrCat(
            node_type, ": input value ", v->id, " was never computed"));
      }
    }
    pending.node_type = node_type;
    for (const Value* v : node_outputs) pending.outputs.push_back(v->id);
    pending.output_descriptors = request.definition.dst_tensors;
    pending.inputs = {first};
    // With run-time weights the second input is not listed; its converted form goes into
    // pending.weights instead.
    if (!request.runtime_weights) {
      for (size_t i = 1; i < node_inputs.size(); ++i) {
        pending.inputs.push_back(node_inputs[i]->id);
      }
    } else {
      if (!made.weights.has_value()) {
        return absl::InternalError(absl::StrCat(
            node_type, ": the maker took run-time weights without a layout"));
      }
      // The weights converter, as the model builder puts it in front.
      const bool matmul = node_type == "batched_matmul";
      const Stored& weights = values.at(node_inputs[1]->id);
      const BHWC& w = node_inputs[1]->tensor.shape;
      // Matches the weights shapes that MakeBatchedMatMul and MakeConvolution assume:
      // OHWI(c,b,h,w) for the right matmul operand and OHWI(b,h,w,c) for convolution weights.
      const OHWI weights_shape =
          matmul ? OHWI(w.c, w.b, w.h, w.w) : OHWI(w.b, w.h, w.w, w.c);
      const WeightsDescription& desc = *made.weights;
      std::vector<TensorDescriptor> converted;
      // A linear layout needs one buffer holding every element. Otherwise four 2D textures of 4
      // channels each are used, sized by Get2dResourceSize.
      if (desc.IsLinearLayout()) {
        TensorDescriptor buffer(desc.type, TensorStorageType::BUFFER,
                                Layout::HWC);
        buffer.SetBHWCShape(BHWC(1, 1, 1,
                                 static_cast<int>(GetTotalElementsCountForLayout(
                                     desc, weights_shape))));
        converted.push_back(buffer);
      } else {
        const Resource2dSize size = Get2dResourceSize(desc, weights_shape);
        TensorDescriptor texture(desc.type, TensorStorageType::TEXTURE_2D,
                                 Layout::HWC);
        texture.SetBHWCShape(BHWC(1, static_cast<int>(size.height),
                                  static_cast<int>(size.width), 4));
        converted.assign(4, texture);
      }
      OperationDef converter_def;
      converter_def.precision = options_.precision;
      converter_def.src_tensors = {weights.descriptor};
      converter_def.dst_tensors = converted;
      // The converter reads the matmul operand as HWIO and convolution weights as OHWI.
      ASSIGN_OR_RETURN(
          ConverterToConvWeights converter,
          CreateConverterToConvWeights(converter_def, weights_shape, desc,
                                       matmul ? Layout::HWIO : Layout::OHWI));
      ASSIGN_OR_RETURN(
          std::vector<std::vector<float>> relaid,
          run(std::make_unique<ConverterToConvWeights>(std::move(converter)),
              "bhwc_tensor_to_conv_weights",
              {{weights.descriptor, weights.values}}, converted));
      // Kept in the converter's output order; flush places them right after the first input.
      for (size_t k = 0; k < converted.size(); ++k) {
        pending.weights.push_back({converted[k], std::move(relaid[k])});
      }
    }
    // Each stage reads the previous stage's output, or the first input for the first stage, and
    // its result replaces first_input. For Winograd, x gives td0, td0 gives td1, and the kernel
    // reads td1.
    for (KernelStage& stage : made.before) {
      const Stored& in = pending.first_input.has_value()
                             ? *pending.first_input
                             : values.at(first);
      ASSIGN_OR_RETURN(std::vector<std::vector<float>> staged,
                       run(std::move(stage.operation), stage.name,
                           {{in.descriptor, in.values}}, {stage.output}));
      pending.first_input = Stored{stage.output, std::move(staged[0])};
    }
    // The kernel stays pending, so the next node may still be linked into it.
    pending.operation = std::move(made.operation);
  }
  // Runs the last kernel, which no further node can join.
  RETURN_IF_ERROR(flush(&pending));

  oracle::Tensors outputs;
  for (int index : subgraph.outputs) {
    // Continues the running position after the inputs.
    const Value* value = FindModelValue(graph, subgraph, index,
                                        /*input=*/false, position++);
    if (value == nullptr || values.count(value->id) == 0) {
      return absl::InternalError(
          absl::StrCat("Model output ", index, " was never computed"));
    }
    // Casts or quantizes the floats to the model output's tensor type.
    ASSIGN_OR_RETURN(oracle::TensorData out,
                     ModelValues(*subgraph.tensors.at(index),
                                 values.at(value->id).values));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// Captures params by value. An InvalidArgument from creation becomes an Unimplemented refusal;
// other errors pass through unchanged. Unlike MakeConvolution, there is no grid launch check and
// no fallback.
KernelMaker ForcedConvCpuDeviceMaker(const ConvCpuDevice::Params& params) {
  return [params](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const Convolution2DAttributes* attr,
                     Attributes<Convolution2DAttributes>(request));
    if (request.runtime_weights) {
      return absl::UnimplementedError(
          "The CPU-device convolution takes constant weights only");
    }
    absl::StatusOr<ConvCpuDevice> op =
        CreateConvCpuDevice(*request.gpu_info, request.definition, *attr,
                            request.output_shapes[0], params);
    // A node the kernel does not take, or a blocking that does not fit it
    // (source slices a step), is a refusal.
    if (op.status().code() == absl::StatusCode::kInvalidArgument) {
      return absl::UnimplementedError(op.status().message());
    }
    if (!op.ok()) return op.status();
    return MadeKernel{std::make_unique<ConvCpuDevice>(*std::move(op)), {}};
  };
}

// Maps the names "3x3", "4x4", "3x3_thin" and "thin" to forced makers; any other name gives a null
// maker.
KernelMaker ForcedConvolutionTransposedMaker(const std::string& kernel) {
  using Attr = ConvolutionTransposedAttributes;
  if (kernel == "3x3") {
    return [](const KernelRequest& r) {
      return MakeForcedTransposed<ConvolutionTransposed3x3>(
          r, "3x3", IsConvolutionTransposed3x3Supported,
          CreateConvolutionTransposed3x3,
          CreateConvolutionTransposed3x3DynamicWeights);
    };
  }
  if (kernel == "4x4") {
    return [](const KernelRequest& r) {
      return MakeForcedTransposed<ConvolutionTransposed4x4>(
          r, "4x4", IsConvolutionTransposed4x4Supported,
          CreateConvolutionTransposed4x4,
          CreateConvolutionTransposed4x4DynamicWeights);
    };
  }
  if (kernel == "3x3_thin") {
    return [](const KernelRequest& r) {
      return MakeForcedTransposed<ConvolutionTransposed3x3Thin>(
          r, "3x3 thin",
          [](const OperationDef&, const Attr& a) {
            return IsConvolutionTransposed3x3ThinSupported(a);
          },
          CreateConvolutionTransposed3x3Thin,
          CreateConvolutionTransposed3x3ThinDynamicWeights);
    };
  }
  if (kernel == "thin") {
    return [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
      ASSIGN_OR_RETURN(const Attr* attr, Attributes<Attr>(r));
      // The thin kernel has no run-time-weights form, so such nodes are refused along with
      // unsupported ones.
      if (!IsConvolutionTransposedThinSupported(*attr) || r.runtime_weights) {
        return absl::UnimplementedError(
            "convolution_transposed: the thin kernel does not take it");
      }
      ASSIGN_OR_RETURN(ConvolutionTransposedThin op,
                       CreateConvolutionTransposedThin(*r.gpu_info,
                                                       r.definition, *attr));
      return MadeKernel{
          std::make_unique<ConvolutionTransposedThin>(std::move(op)), {}};
    };
  }
  return nullptr;
}

void RegisterKernelRoads() {
  // The static lambda runs once per process, however often RegisterKernelRoads is called. Its
  // combined result is kept but not otherwise used.
  static const bool registered = [] {
    struct Road {
      const char* name;
      CalculationsPrecision precision;
      bool packed;
    };
    bool all = true;
    for (const Road& road :
         {Road{"kernel_f32", CalculationsPrecision::F32, false},
          Road{"kernel_f32_f16", CalculationsPrecision::F32_F16, false},
          Road{"kernel_f16", CalculationsPrecision::F16, false},
          Road{"kernel_f16_packed", CalculationsPrecision::F16, true}}) {
      KernelRoadOptions options;
      options.name = road.name;
      options.precision = road.precision;
      options.packed_fp16 = road.packed;
      // Each factory call copies the options into a new KernelRoad, which creates its own runner
      // on its first Run.
      all &= oracle::RegisterRoad(road.name, [options] {
        return std::make_unique<KernelRoad>(options);
      });
    }
    return all;
  }();
  (void)registered;
}

}  // namespace sorvane::testing
