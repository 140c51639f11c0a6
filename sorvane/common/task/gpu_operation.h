#ifndef SORVANE_COMMON_TASK_GPU_OPERATION_H_
#define SORVANE_COMMON_TASK_GPU_OPERATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/types.h"

namespace sorvane {

// What every kernel factory receives: the precision and the descriptors of
// the sources and destinations, in input and output order.
struct OperationDef {
  // float32 for F32, float16 otherwise.
  DataType GetDataType() const;
  // Whether a source, else a destination, has the batch axis.
  bool IsBatchSupported() const;

  CalculationsPrecision precision = CalculationsPrecision::F32;
  std::vector<TensorDescriptor> src_tensors;
  std::vector<TensorDescriptor> dst_tensors;
};

// How the base GetGridSize derives the grid from the first destination; W,
// H, D, S, B are its width, height, depth, slices and batch. Values outside
// 1 to 4 behave as kExplicitGrid.
enum class GridMapping : int32_t {
  // The stored grid_size_.
  kExplicitGrid = 0,
  // (W*B, H*D, S).
  kWidthBatchX_HeightDepthY_SlicesZ = 1,
  // (W*B, H*D, 1).
  kWidthBatchX_HeightDepthY_OneZ = 2,
  // (W*B, H, D).
  kWidthBatchX_HeightY_DepthZ = 3,
  // (B, 1, 1).
  kBatchX_OneY_OneZ = 4,
};

// Options for the kernel compiler, kept as a list on an operation. Only an
// OpenCL back end would turn them into flags; the Vulkan road keeps and
// compares them and does nothing else with them. Value 1 is not used.
enum class CompilerOptions : int32_t {
  // OpenCL on Adreno: the compiler's 16-bit acceleration.
  kAdrenoFp16Acceleration = 0,
  kRelaxedFloatingPointMath = 2,
  kOptimizationsOff = 3,
  kOpenCl20 = 4,
};

// A runtime tensor as an operation sees it; the backend's tensors implement
// it and keep ownership.
class GpuSpatialTensor {
 public:
  virtual ~GpuSpatialTensor() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual int Depth() const = 0;
  virtual int Channels() const = 0;
  virtual int Slices() const = 0;
  virtual int Batch() const = 0;
  virtual const TensorDescriptor& GetDescriptor() const = 0;
};

// What an elementwise factory hands over: the fragment's own arguments and
// its body, which reads "in_value" (and "in2_value" for a second input) and
// assigns "out_value". "out_value::scalar_type" names the scalar type of
// "out_value" wherever the fragment is placed (comparisons convert their
// result to it explicitly). Wherever the fragment is placed, the lanes past
// the destination's channels are written as zero.
struct ElementwiseDescriptor {
  Arguments args;
  std::string code;
};

// One compute kernel with everything needed to finish its text, bind its
// tensors and launch it. Kernel factories fill the fields (or subclass and
// override the hooks); the model builder links, fuses and assembles; the
// backend binds and dispatches. Owns its arguments and every descriptor
// registered with it, never a runtime tensor. Move-only; used by one thread
// at a time.
class GPUOperation {
 public:
  // One candidate launch.
  struct DispatchInfo {
    Vec3<int> work_group_size;
    Vec3<int> work_groups_count;
  };

  GPUOperation() = default;
  // Every field moves except const_expr_resolved_: a move-constructed
  // operation starts without it, a move-assigned one keeps its own.
  GPUOperation(GPUOperation&& operation) noexcept;
  GPUOperation& operator=(GPUOperation&& operation) noexcept;
  GPUOperation(const GPUOperation&) = delete;
  GPUOperation& operator=(const GPUOperation&) = delete;
  virtual ~GPUOperation() = default;

  virtual absl::Status PostCompileCheck(const GpuInfo& /*gpu_info*/,
                                        const KernelInfo& /*kernel_info*/) {
    return absl::OkStatus();
  }
  // Sets per-dispatch scalars.
  virtual absl::Status BindArguments(ArgumentsBinder* /*args*/) {
    return absl::OkStatus();
  }
  virtual Vec3<int> GetGridSize() const;
  // Appends the candidates of GetPossibleWorkGroups for grid_size_.
  virtual void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const;

  // Registration of the kernel's objects. A source never carries constant
  // contents; a destination keeps them.
  void AddSrcTensor(const std::string& tensor_name,
                    const TensorDescriptor& desc);
  void AddSrcBuffer(const std::string& buffer_name,
                    const BufferDescriptor& desc);
  void AddDstTensor(const std::string& tensor_name,
                    const TensorDescriptor& desc);
  // The registered descriptor named `name`, still owned by args_. Callers ask
  // only for names registered as tensors.
  absl::Status GetTensorDescriptor(const std::string& name,
                                   TensorDescriptor** desc) const;

  // Bind a runtime tensor to slot `index`, growing the list with empty slots.
  void SetSrc(GpuSpatialTensor* tensor, int index = 0);
  void SetDst(GpuSpatialTensor* tensor, int index = 0);

  // work_groups_count_ from grid_size_, work_group_size_, grid_dimension_
  // and launch_order_. Refuses (InvalidArgument, naming the operation) a
  // grid or work-group size with a component below 1 and a launch order
  // that is not a permutation of 0, 1, 2; work_groups_count_ then stays.
  absl::Status RecalculateWorkGroupsCount();
  // FailedPrecondition naming the operation and the argument when a source
  // or destination registered by name has no runtime tensor bound.
  absl::Status CheckTensorsBound() const;
  // Exactly one entry per candidate of GetPossibleKernelWorkGroups.
  void GetPossibleDispatches(TuningType tuning_type, const GpuInfo& gpu_info,
                             const KernelInfo& kernel_info,
                             std::vector<DispatchInfo>* dispatches) const;
  // What a back end tunes among: the candidates of GetPossibleDispatches
  // whose work-groups count the device launches (FitsWorkGroupsCount);
  // where none of them does, the launchable ones of kFast, then of
  // kExhaustive. Empty when there is none.
  void GetLaunchableDispatches(TuningType tuning_type, const GpuInfo& gpu_info,
                               const KernelInfo& kernel_info,
                               std::vector<DispatchInfo>* dispatches) const;
  // For grid_size_: ResourceExhausted naming the grid, the work groups of
  // the first candidate and the device's limits when there are candidates
  // and none is launchable; OK otherwise (no candidate at all is the back
  // end's to report).
  absl::Status CheckLaunchable(const GpuInfo& gpu_info) const;
  // Bytes of the owned objects of args_ (not of the references).
  void CalculateConstArgsSize();

  // Finishes code_: writes the kernels of fragment-only operations, links
  // the elementwise fragment into the writes of the first destination,
  // expands selectors, constant expressions and system functions, removes
  // comments and compiles the arguments. Once per operation.
  absl::Status AssembleCode(const GpuInfo& gpu_info);
  // Links the following elementwise-only `operation` into this one; its
  // arguments are moved here and the caller discards it.
  absl::Status AddOperation(const GpuInfo& gpu_info, GPUOperation* operation);
  // This reorder, which reads the output of the reorder `operation` through
  // a tensor of `shape`, takes over its work; the caller discards it.
  absl::Status AddReorderOperation(const BHWC& shape, GPUOperation* operation);
  // Inserts the read of the pending second input into elementwise_code_.
  absl::Status ResolveSecondElementwiseInput();

  Arguments args_;
  std::string code_;
  Vec3<int> work_group_size_ = Vec3<int>(8, 4, 1);
  GridMapping grid_mapping_ = GridMapping::kExplicitGrid;
  uint64_t flops_ = 0;
  std::vector<CompilerOptions> compiler_options_;
  uint64_t const_args_size_ = 0;
  // Set only through SanitizeKernelFunctionName.
  std::string kernel_function_name_ = "main_function";
  std::vector<GpuSpatialTensor*> src_tensors_;
  std::vector<GpuSpatialTensor*> dst_tensors_;
  int grid_dimension_ = 3;
  // The work-groups count along launch axis i comes from grid axis
  // launch_order_[i].
  Vec3<int> launch_order_ = Vec3<int>(0, 1, 2);
  Vec3<int> grid_size_ = Vec3<int>(0, 0, 0);
  std::vector<std::string> src_objects_names_;
  std::vector<std::string> dst_objects_names_;
  Vec3<int> work_groups_count_ = Vec3<int>(0, 0, 0);

  // An elementwise fragment with no kernel of its own.
  bool elementwise_only_ = false;
  // 0 without fragment, 1 for one input, 2 while a second input is pending.
  int elementwise_inputs_ = 0;
  std::string second_input_name_;
  int link_count_ = 0;
  std::string elementwise_code_;
  bool has_reorder_ = false;
  int reorder_link_count_ = 0;
  std::string reorder_code_;
  bool const_expr_resolved_ = false;
};

// Work groups per launch axis for a grid; an axis whose work-group extent
// is below 1 counts 0 groups (callers refuse such sizes first).
Vec3<int> GetWorkGroupsCount(int grid_dimension, const Vec3<int>& grid_size,
                             const Vec3<int>& work_group_size,
                             const Vec3<int>& work_group_launch_order);

// Whether one dispatch may launch `count` work groups: within
// GpuInfo::GetMaxWorkGroupCount on every axis where the device reports it.
bool FitsWorkGroupsCount(const GpuInfo& gpu_info, const Vec3<int>& count);

// A runtime tensor of a given shape and descriptor (kept without its data)
// with no memory behind it: what a kernel derives from its tensors' shapes,
// its arguments and grid, before any tensor exists.
class PlaceholderTensor : public GpuSpatialTensor {
 public:
  explicit PlaceholderTensor(const BHWDC& shape,
                             const TensorDescriptor& desc = TensorDescriptor());
  int Width() const override { return shape_.w; }
  int Height() const override { return shape_.h; }
  int Depth() const override { return shape_.d; }
  int Channels() const override { return shape_.c; }
  int Slices() const override { return (shape_.c + 3) / 4; }
  int Batch() const override { return shape_.b; }
  const TensorDescriptor& GetDescriptor() const override {
    return descriptor_;
  }

 private:
  BHWDC shape_;
  TensorDescriptor descriptor_;
};

// Whether the device launches `op` over sources and destinations of these
// shapes, when a selection chooses it: CheckLaunchable for the grid they
// give. The operation's bound tensors and grid are left as they were. An
// empty grid (shapes that give none) is not checked.
absl::Status CheckGridLaunchable(const GpuInfo& gpu_info,
                                 const std::vector<BHWDC>& src_shapes,
                                 const std::vector<BHWDC>& dst_shapes,
                                 GPUOperation* op);
// The same over shapes of depth 1.
absl::Status CheckGridLaunchable(const GpuInfo& gpu_info,
                                 const std::vector<BHWC>& src_shapes,
                                 const std::vector<BHWC>& dst_shapes,
                                 GPUOperation* op);

// A kernel name that is an identifier in every kernel language: "->" and
// every character outside [A-Za-z0-9_] become "_", a leading digit gets the
// prefix "k", and the empty name becomes "main_function". Model text never
// reaches kernel code through a name.
std::string SanitizeKernelFunctionName(absl::string_view name);

// A block that sets the lanes of `value` (a 4-vector of `scalar_type`) that
// lie past the channels of tensor argument `tensor_name` at slice `slice`
// to zero, by selection: log, rsqrt or a division of padding zeros leave
// Inf or NaN there, which a following kernel's zero weights would spread.
std::string ZeroPaddingLanesCode(const std::string& tensor_name,
                                 const std::string& value,
                                 const std::string& slice,
                                 const std::string& scalar_type);

// The head every generated kernel shares: "MAIN_FUNCTION($0) {", X (and B
// for a batched destination), Y and the slice coordinate `z`, and the early
// return outside the destination. `batch_sources` also take the batch
// reference.
std::string KernelHead(const TensorDescriptor& dst_desc, const std::string& z,
                       const std::vector<std::string>& batch_sources);

// Elementwise operations (fragments written into a copy kernel at assembly or
// linked into their producer). The shapes are those of source 1 and of the
// output; a smaller second input is broadcast.
GPUOperation CreateGpuOperation(const OperationDef& definition,
                                ElementwiseDescriptor&& descriptor);
GPUOperation CreateGpuOperation(const OperationDef& definition,
                                ElementwiseDescriptor&& descriptor,
                                const BHWC& second_shape,
                                const BHWC& dst_shape);
// A reorder whose fragment assigns SRC_X, SRC_Y, SRC_S (and SRC_B) from the
// destination coordinates.
GPUOperation CreateReorderGpuOperation(const OperationDef& definition,
                                       std::string&& reorder_code);

// Fusions of elementwise operations; every result is elementwise-only with
// one source "src_tensor" and one destination "dst_tensor". The two-input
// operations must still have their second input pending.
absl::Status FuseElemWithElemInternal(
    const GpuInfo& gpu_info, GPUOperation&& first, GPUOperation&& second,
    const std::vector<std::pair<std::string, std::string>>& replacements,
    GPUOperation* result);
// second(first(x)).
absl::Status FuseSimpleElemWithSimpleElem(const GpuInfo& gpu_info,
                                          GPUOperation&& first,
                                          GPUOperation&& second,
                                          GPUOperation* result);
// two_input(simple(x), x).
absl::Status Fuse2InputElemWithSimpleElemAsFirstInput(const GpuInfo& gpu_info,
                                                      GPUOperation&& simple,
                                                      GPUOperation&& two_input,
                                                      GPUOperation* result);
// two_input(x, simple(x)).
absl::Status Fuse2InputElemWithSimpleElemAsSecondInput(const GpuInfo& gpu_info,
                                                       GPUOperation&& simple,
                                                       GPUOperation&& two_input,
                                                       GPUOperation* result);
// two_input(first(x), second(x)).
absl::Status Fuse2InputElemWith2SimpleElem(const GpuInfo& gpu_info,
                                           GPUOperation&& first,
                                           GPUOperation&& second,
                                           GPUOperation&& two_input,
                                           GPUOperation* result);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_GPU_OPERATION_H_
