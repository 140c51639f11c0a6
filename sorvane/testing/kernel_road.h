#ifndef SORVANE_TESTING_KERNEL_ROAD_H_
#define SORVANE_TESTING_KERNEL_ROAD_H_

// The kernel road: a small TensorFlow Lite model imported into the engine's
// graph (no fusions), each node made into a GPU kernel by the maker
// registered for its type, and the kernels run in order on one
// single-operation runner on the machine's Vulkan device. The oracle then
// compares the outputs with the runtime's CPU kernels. For tests and tools
// only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/conv_cpu_device.h"
#include "sorvane/testing/oracle/road.h"

namespace tflite {
struct TensorT;
}  // namespace tflite

namespace sorvane::pelkar {
class SingleOpRunner;
}  // namespace sorvane::pelkar

namespace tflite {
struct TensorT;
}  // namespace tflite

namespace sorvane::testing {

// One node to make a kernel for.
struct KernelRequest {
  const GpuInfo* gpu_info = nullptr;
  const Node* node = nullptr;
  // One source per node input and one destination per output, in node
  // order. With run-time weights the second source is the weights
  // placeholder (a BUFFER of layout HWC of the weights' data type).
  OperationDef definition;
  std::vector<BHWC> input_shapes;
  std::vector<BHWC> output_shapes;
  // The node's second input is a weights tensor computed at run time: the
  // kernel reads it re-laid by the weights converter and reports the
  // layout it wants. Its bias stays the maker's own constant.
  bool runtime_weights = false;
};

// A kernel that runs before the node's own: see MadeKernel::before.
struct KernelStage {
  std::unique_ptr<GPUOperation> operation;
  // Recorded in the road's timings.
  std::string name;
  // Of the stage's one output.
  TensorDescriptor output;
};

// One kernel of a node made of several. Sources and destinations name the
// node's inputs and outputs by index, or the maker's intermediates as
// kIntermediate + k.
struct KernelStep {
  static constexpr int kIntermediate = 1000;
  std::unique_ptr<GPUOperation> operation;
  std::vector<int> sources;
  std::vector<int> destinations;
};

struct MadeKernel {
  std::unique_ptr<GPUOperation> operation;
  // Set, with run-time weights, to the layout the kernel reads; the road
  // then binds the converted weights (one buffer, or four textures for
  // layouts 8 and 9) after the first source.
  std::optional<WeightsDescription> weights;
  // Run in order before `operation`: the first reads the node's first
  // input, each later one the output before it, and `operation` reads the
  // last output in place of the node's first input (the Winograd
  // transforms and matrix step).
  std::vector<KernelStage> before = {};
  // Instead of `operation`: kernels run in order (a chain of
  // concatenations, a split, one slice per output), with the descriptors of
  // the tensors between them. The only way to make a node of several
  // outputs.
  std::vector<KernelStep> steps = {};
  std::vector<TensorDescriptor> intermediates = {};
};

using KernelMaker =
    std::function<absl::StatusOr<MadeKernel>(const KernelRequest&)>;

// The constant-memory convolution for "convolution_2d" (the registered
// maker is the generic one): Unimplemented where it refuses the node.
absl::StatusOr<MadeKernel> MakeConvConstants(const KernelRequest& request);

// Makes kernels for nodes of `type` (an operation type name such as
// "fully_connected") on every kernel road; false if the type has a maker.
bool RegisterKernelMaker(const std::string& type, KernelMaker maker);

struct KernelRoadOptions {
  std::string name = "kernel";
  CalculationsPrecision precision = CalculationsPrecision::F32;
  // Half tensors as packed halves even where explicit float16 exists.
  bool packed_fp16 = false;
  // Of every tensor between kernels; a shape the storage cannot hold takes
  // one the GPU offers.
  TensorStorageType storage = TensorStorageType::TEXTURE_2D;
  // Classifies the GPU by this name (vendor branches); empty: the device's.
  std::string device_name;
  // Makers used instead of the registered ones, by node type.
  std::map<std::string, KernelMaker> makers;
  // Further dispatches of each kernel after its run (see the runner).
  int warm_up_dispatches = 0;
  int timed_dispatches = 0;
  // Lets the pattern pass try the special fused kernels too, as model
  // hint 4 does for the model builder.
  bool special_kernels = false;
  // Offers every node to the fused-pattern matchers before its own maker;
  // off, each node runs as its own kernel (the unfused reference).
  bool fused_patterns = true;
};

// What one kernel of the last run cost.
struct KernelTiming {
  std::string node_type;
  double compile_ms = 0.0;
  double dispatch_median_ms = 0.0;
  double dispatch_min_ms = 0.0;
  // The process's CPU time per timed dispatch.
  double dispatch_cpu_ms = 0.0;
};

class KernelRoad : public orvanta::engine_oracle::Road {
 public:
  explicit KernelRoad(KernelRoadOptions options);
  ~KernelRoad() override;

  std::string name() const override { return options_.name; }
  orvanta::engine_oracle::Precision precision() const override;
  // Unimplemented, naming the node type, for a node without a maker or a
  // maker that declines. Takes and gives float32, int32 and 8-bit quantized
  // tensors (the graph computes the quantized ones in float: inputs are
  // dequantized, outputs quantized with their tensor's parameters).
  // Variable tensors (an LSTM's states) hold zeros, as before a first run.
  absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
      absl::string_view model,
      const orvanta::engine_oracle::Tensors& inputs) override;

  // The kernels of the last run, in order (the weights converter
  // included).
  const std::vector<KernelTiming>& last_timings() const { return timings_; }

 private:
  KernelRoadOptions options_;
  // Made at the first run, for every run of the road.
  std::unique_ptr<pelkar::SingleOpRunner> runner_;
  std::vector<KernelTiming> timings_;
};

// The CPU-device convolution with this blocking for "convolution_2d" with
// constant weights, on any GLSL device; nodes it does not take are refused
// (Unimplemented).
KernelMaker ForcedConvCpuDeviceMaker(const ConvCpuDevice::Params& params);

// One specialised transposed convolution ("3x3", "4x4", "3x3_thin" or
// "thin"), forced where its predicate holds; nodes it does not take are
// refused (Unimplemented). Null for another name.
KernelMaker ForcedConvolutionTransposedMaker(const std::string& kernel);

// How a 3x3 stride-1 convolution with constant weights runs as a Winograd
// forward transform, generic matrix step and backward transform on tiles of
// 6 (4x4 outputs), on {B, 36, tiles, C} between them.
enum class WinogradTransforms {
  // The vendor's choice: fixed-size on Apple and AMD, tiled elsewhere.
  kBest,
  // Winograd4x4To36 and Winograd36To4x4.
  kFixed,
  // Winograd3x3TiledXForward and Winograd3x3TiledXBackward.
  kTiled,
};
// "convolution_2d" as Winograd where IsSuitableForWinograd3x3 holds (and,
// with `recommended_only`, IsRecommendedForWinograd3x3TileNxN for the
// device), the direct generic convolution otherwise.
KernelMaker WinogradConvolutionMaker(WinogradTransforms transforms,
                                     bool recommended_only = false);

// The maker registered for nodes of `type`; null without one.
KernelMaker FindKernelMaker(const std::string& type);

// "kernel_f32", "kernel_f32_f16", "kernel_f16" and "kernel_f16_packed" with
// the oracle, on the device as it is (once; later calls do nothing).
void RegisterKernelRoads();

// A model input's values as the kernels hold them (floats, int32 as
// floats, 8-bit quantized ones dequantized with `tensor`'s parameters), and
// a model output from them (8-bit outputs quantized with `tensor`'s); for
// the roads that run kernels on the host's values.
absl::StatusOr<std::vector<float>> KernelRoadHostValues(
    orvanta::engine_oracle::TensorData data, const tflite::TensorT& tensor,
    int64_t elements);
absl::StatusOr<orvanta::engine_oracle::TensorData> KernelRoadModelValues(
    const tflite::TensorT& tensor, const std::vector<float>& computed);

// The states a model keeps between runs (an LSTM's) that no node writes
// before they are read: roads that feed values start them at zeros, as the
// runtime does.
std::vector<const Value*> KernelRoadUnwrittenStates(const GraphFloat32& graph);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_H_
