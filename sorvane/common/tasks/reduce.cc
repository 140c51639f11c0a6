/*
 * Builds reduction kernels (sum, mean, product, minimum, maximum) over chosen axes, optionally
 * adding two inputs element by element first, and matches a graph pattern that fuses an ADD with
 * the reduction after it. The Reduce constructor orders the reduced axes, picks a work-group
 * shape, decides whether a whole work group cooperates on each output, and generates the text.
 * BindArguments supplies the mean's scale factors. GetGridSize and GetPossibleKernelWorkGroups
 * must agree with the choice held in use_wg_reduction_ and work_group_size_. TryAddThenReduce
 * checks the pattern and commits a two-input Reduce in its place.
 */
#include "sorvane/common/tasks/reduce.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/special/pattern_checks.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// The same message is returned for every decline and is stored in the fused pattern.
constexpr char kNotSuitable[] = "AddThenReduce not suitable.";

// Rounds up for non-negative n; for example, 10 channels in slices of 4 gives 3.
int CeilDiv(int n, int d) { return (n + d - 1) / d; }

Reduce::Type TypeOf(OperationType op_type) {
  switch (op_type) {
    case OperationType::REDUCE_MAXIMUM: return Reduce::Type::MAXIMUM;
    case OperationType::REDUCE_MINIMUM: return Reduce::Type::MINIMUM;
    case OperationType::REDUCE_PRODUCT: return Reduce::Type::PRODUCT;
    case OperationType::REDUCE_SUM: return Reduce::Type::SUM;
    // Any other operation type, including MEAN, maps to a mean.
    default: return Reduce::Type::MEAN;
  }
}

std::map<Axis, int> GetSizesFromShape(const std::set<Axis>& axes,
                                      const BHWC& shape) {
  std::map<Axis, int> sizes;
  for (Axis axis : axes) {
    switch (axis) {
      case Axis::BATCH: sizes[axis] = shape.b; break;
      case Axis::HEIGHT: sizes[axis] = shape.h; break;
      case Axis::WIDTH: sizes[axis] = shape.w; break;
      case Axis::CHANNELS: sizes[axis] = shape.c; break;
      // Axes other than batch, height, width and channels get -1.
      default: sizes[axis] = -1; break;
    }
  }
  return sizes;
}

// The reduced axes in loop order, channels counted in slices.
std::vector<std::pair<Axis, int>> OrderedAxes(const std::map<Axis, int>& in) {
  std::vector<std::pair<Axis, int>> ordered;
  // Fixed order, outermost loop first. Example: {WIDTH: 7, CHANNELS: 10} becomes [(CHANNELS, 3),
  // (WIDTH, 7)].
  for (Axis axis : {Axis::CHANNELS, Axis::DEPTH, Axis::HEIGHT, Axis::WIDTH,
                    Axis::BATCH}) {
    auto it = in.find(axis);
    if (it == in.end()) continue;
    ordered.push_back(
        {axis, axis == Axis::CHANNELS ? CeilDiv(it->second, 4) : it->second});
  }
  return ordered;
}

int MaxTotalWorkGroup(const GpuInfo& gpu_info) {
  // Per-family caps on the threads of one group; any other GPU gets 256.
  if (gpu_info.IsAdreno() && gpu_info.adreno_info.IsAdreno3xx()) return 128;
  if (gpu_info.IsMali()) {
    const MaliInfo& mali = gpu_info.mali_info;
    return mali.IsMaliT6xx() || mali.IsMaliT7xx() || mali.IsMaliT8xx() ? 32
                                                                       : 64;
  }
  return 256;
}

// The last ordered axis owns x, the one before y, the one before that z.
Vec3<int> ChooseWorkGroup(const std::vector<std::pair<Axis, int>>& axes,
                          int max_total) {
  Vec3<int> wg(1, 1, 1);
  int total = 1;
  for (int k = 0; k < 3 && k < static_cast<int>(axes.size()); ++k) {
    const int size = axes[axes.size() - 1 - k].second;
    int& dim = wg[k];
    // Each dimension doubles while its axis has at least twice as many elements, and all growth
    // stops once doubling would pass the cap. Example: [(CHANNELS, 3), (WIDTH, 7)] under 256 gives
    // x = 4 for width and y = 2 for channels, 8 threads in total.
    while (size >= 2 * dim) {
      if (total * 2 > max_total) return wg;
      total *= 2;
      dim *= 2;
    }
  }
  return wg;
}

char Letter(Axis axis) {
  switch (axis) {
    case Axis::BATCH: return 'B';
    case Axis::WIDTH: return 'X';
    case Axis::HEIGHT: return 'Y';
    case Axis::DEPTH: return 'Z';
    default: return 'S';
  }
}

std::string SizeFunction(Axis axis) {
  switch (axis) {
    case Axis::BATCH: return "Batch()";
    case Axis::WIDTH: return "Width()";
    case Axis::HEIGHT: return "Height()";
    case Axis::DEPTH: return "Depth()";
    default: return "Slices()";
  }
}

std::string CombineCode(Reduce::Type type, const std::string& accum,
                        const std::string& operand) {
  switch (type) {
    case Reduce::Type::MEAN:
    case Reduce::Type::SUM:
      return absl::StrCat(accum, " += (", operand, ");");
    case Reduce::Type::PRODUCT:
      return absl::StrCat(accum, " *= (", operand, ");");
    case Reduce::Type::MAXIMUM:
      return absl::StrCat(accum, " = max(", accum, ", ", operand, ");");
    case Reduce::Type::MINIMUM:
      return absl::StrCat(accum, " = min(", accum, ", ", operand, ");");
  }
  return "";
}

}  // namespace

Reduce::Reduce(const std::map<Axis, int>& axis_to_reduce, Type type,
               const OperationDef& definition, const GpuInfo& gpu_info,
               bool two_inputs) {
  const std::vector<std::pair<Axis, int>> ordered = OrderedAxes(axis_to_reduce);
  const int max_total = MaxTotalWorkGroup(gpu_info);
  const Vec3<int> wg = ChooseWorkGroup(ordered, max_total);
  const int total = wg.x * wg.y * wg.z;
  // Cooperation pays only for large enough groups: at least 16 threads on Apple, otherwise a
  // quarter of the cap. In the 8-thread example under 256, each work item loops alone.
  use_wg_reduction_ = gpu_info.IsApple() ? total >= 16 : total >= max_total / 4;
  // work_group_size_ is set only in cooperative mode, which is also the only case in which the
  // grid and tuning read it.
  if (use_wg_reduction_) work_group_size_ = wg;
  std::vector<Axis> axes;
  for (const auto& [axis, size] : ordered) axes.push_back(axis);
  // GetReduceKernelCode reads use_wg_reduction_, so the flag must be set before this call.
  code_ = GetReduceKernelCode(definition, gpu_info, wg, axes, type, two_inputs);
}

// The base move handles GPUOperation's state; the derived flag is copied here so a moved Reduce
// keeps its mode.
Reduce::Reduce(Reduce&& operation) noexcept
    : GPUOperation(std::move(operation)),
      use_wg_reduction_(operation.use_wg_reduction_) {}

Reduce& Reduce::operator=(Reduce&& operation) noexcept {
  if (this != &operation) {
    use_wg_reduction_ = operation.use_wg_reduction_;
    GPUOperation::operator=(std::move(operation));
  }
  return *this;
}

std::string Reduce::GetReduceKernelCode(const OperationDef& definition,
                                        const GpuInfo& gpu_info,
                                        const Vec3<int>& wg,
                                        const std::vector<Axis>& axes,
                                        Type type, bool two_inputs) {
  const TensorDescriptor& src = definition.src_tensors[0];
  const TensorDescriptor& dst = definition.dst_tensors[0];
  // The inverse multipliers are only declared here; BindArguments gives them values at bind time.
  AddSrcTensor("src_tensor", src);
  if (two_inputs) AddSrcTensor("src_tensor_1", definition.src_tensors[1]);
  AddDstTensor("dst_tensor", dst);
  args_.AddFloat("inv_multiplier_1");
  args_.AddFloat("inv_multiplier_2");

  const auto reduced = [&](Axis axis) {
    return std::find(axes.begin(), axes.end(), axis) != axes.end();
  };
  const auto output_axis = [&](Axis axis) {
    return dst.HasAxis(axis) && !reduced(axis);
  };

  // Values accumulate in the 32-bit type of the same kind, so a half source sums in float. Other
  // types keep their own type and an empty read suffix.
  DataType accum_type = src.GetDataType();
  std::string read_suffix;
  switch (accum_type) {
    case DataType::FLOAT16:
    case DataType::FLOAT32:
      accum_type = DataType::FLOAT32;
      read_suffix = "<float>";
      break;
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
      accum_type = DataType::UINT32;
      read_suffix = "<uint>";
      break;
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
      accum_type = DataType::INT32;
      read_suffix = "<int>";
      break;
    default:
      break;
  }
  const std::string accum4 = GetTypeDeclaration(gpu_info, accum_type, 4);
  const std::string zero4 = GetZeroValue(gpu_info, accum_type, 4);
  const std::string one4 = GetOneValue(gpu_info, accum_type, 4);
  const std::string zero1 = GetZeroValue(gpu_info, accum_type, 1);
  const std::string one1 = GetOneValue(gpu_info, accum_type, 1);
  const int threads = wg.x * wg.y * wg.z;

  std::string c = "MAIN_FUNCTION($0) {\n";
  if (use_wg_reduction_) {
    // The local array holds one partial result per thread of the group.
    absl::StrAppend(&c, "  __local ", accum4, " accum[", threads, "];\n");
    // Local ids are flattened with x fastest, giving each thread a distinct slot.
    if (wg.y == 1 && wg.z == 1) {
      c += "  int local_id = ucl::GetLocalId<0>();\n";
    } else if (wg.z == 1) {
      absl::StrAppend(&c, "  int local_id = ucl::GetLocalId<1>() * ", wg.x,
                      " + ucl::GetLocalId<0>();\n");
    } else {
      absl::StrAppend(&c, "  int local_id = (ucl::GetLocalId<2>() * ", wg.y,
                      " + ucl::GetLocalId<1>()) * ", wg.x,
                      " + ucl::GetLocalId<0>();\n");
    }
  }
  // In cooperative mode each group produces one output, so the output coordinate comes from the
  // group id; otherwise it comes from the global id.
  const auto id = [&](int n) {
    return absl::StrCat(use_wg_reduction_ ? "ucl::GetGroupId<" : "ucl::GetGlobalId<",
                        n, ">()");
  };
  // Width and batch share grid x as X * Batch + B. Example: with batch 2, id 5 gives X = 2 and B =
  // 1.
  if (output_axis(Axis::WIDTH) && output_axis(Axis::BATCH)) {
    absl::StrAppend(&c, "  int linear_id_0 = ", id(0), ";\n");
    c += "  int DST_X = linear_id_0 / args.dst_tensor.Batch();\n";
    c += "  int DST_B = linear_id_0 % args.dst_tensor.Batch();\n";
  } else if (output_axis(Axis::WIDTH)) {
    absl::StrAppend(&c, "  int DST_X = ", id(0), ";\n");
  } else if (output_axis(Axis::BATCH)) {
    absl::StrAppend(&c, "  int DST_B = ", id(0), ";\n");
  }
  // Height and depth share grid y, with height varying fastest.
  if (output_axis(Axis::HEIGHT) && output_axis(Axis::DEPTH)) {
    absl::StrAppend(&c, "  int linear_id_1 = ", id(1), ";\n");
    c += "  int DST_Y = linear_id_1 % args.dst_tensor.Height();\n";
    c += "  int DST_Z = linear_id_1 / args.dst_tensor.Height();\n";
  } else if (output_axis(Axis::HEIGHT)) {
    absl::StrAppend(&c, "  int DST_Y = ", id(1), ";\n");
  } else if (output_axis(Axis::DEPTH)) {
    absl::StrAppend(&c, "  int DST_Z = ", id(1), ";\n");
  }
  if (output_axis(Axis::CHANNELS)) {
    absl::StrAppend(&c, "  int DST_S = ", id(2), ";\n");
  }
  std::vector<std::string> bounds;
  for (Axis axis : {Axis::CHANNELS, Axis::HEIGHT, Axis::WIDTH, Axis::BATCH,
                    Axis::DEPTH}) {
    if (!output_axis(axis)) continue;
    bounds.push_back(absl::StrCat("DST_", std::string(1, Letter(axis)),
                                  " >= args.dst_tensor.", SizeFunction(axis)));
  }
  if (!bounds.empty()) {
    // With work-group reduction the test is the same for the whole group.
    absl::StrAppend(&c, "  if (", absl::StrJoin(bounds, " || "),
                    ") return;\n");
  }

  // Source coordinates; `reduced_text` stands on the reduced axes.
  const auto src_coords = [&](bool start) {
    std::vector<std::string> coords;
    for (Axis axis : {Axis::WIDTH, Axis::HEIGHT, Axis::DEPTH, Axis::CHANNELS,
                      Axis::BATCH}) {
      if (!src.HasAxis(axis)) continue;
      const std::string letter(1, Letter(axis));
      if (reduced(axis)) {
        // The start coordinates (0 on reduced axes) seed the minimum and maximum from the first
        // element.
        coords.push_back(start ? "0" : "SRC_" + letter);
      } else if (dst.HasAxis(axis)) {
        coords.push_back("DST_" + letter);
      } else {
        coords.push_back("0");
      }
    }
    return absl::StrJoin(coords, ", ");
  };
  const bool channels_reduced = reduced(Axis::CHANNELS);
  if (type == Type::MEAN || type == Type::SUM) {
    absl::StrAppend(&c, "  ", accum4, " reducer = ", zero4, ";\n");
  } else if (type == Type::PRODUCT) {
    absl::StrAppend(&c, "  ", accum4, " reducer = ", one4, ";\n");
  } else {
    // Minimum and maximum start from a real element, so no type-specific extreme value is needed.
    const std::string start = src_coords(true);
    absl::StrAppend(&c, "  ", accum4, " reducer = args.src_tensor.Read",
                    read_suffix, "(", start, ");\n");
    if (two_inputs) {
      // With two inputs the seed is the sum of both first elements, the same kind of value the
      // loop combines.
      absl::StrAppend(&c, "  reducer += args.src_tensor_1.Read", read_suffix,
                      "(", start, ");\n");
    }
    // Lane x, a real channel, is spread to the others, because lanes past the channels of slice 0
    // may hold padding.
    if (channels_reduced) {
      c += "  reducer.y = reducer.x;\n";
      c += "  reducer.z = reducer.x;\n";
      c += "  reducer.w = reducer.x;\n";
    }
  }
  // Loops, outermost first; the last axes own work-group x, y, z.
  std::string indent = "  ";
  for (size_t i = 0; i < axes.size(); ++i) {
    const Axis axis = axes[i];
    const std::string letter(1, Letter(axis));
    // The last axis owns work-group x. Example: with axes [S, X], X owns 0 and S owns 1.
    const int owned = static_cast<int>(axes.size() - 1 - i);
    std::string start = "0";
    std::string step = "1";
    // In cooperative mode, each thread starts at its local id on the three innermost axes and
    // strides by the group's extent there. Outer axes are looped over whole by every thread.
    if (use_wg_reduction_ && owned < 3) {
      start = absl::StrCat("ucl::GetLocalId<", owned, ">()");
      step = absl::StrCat(wg[owned]);
    }
    absl::StrAppend(&c, indent, "for (int SRC_", letter, " = ", start,
                    "; SRC_", letter, " < args.src_tensor.", SizeFunction(axis),
                    "; SRC_", letter, " += ", step, ") {\n");
    indent += "  ";
  }
  const std::string coords = src_coords(false);
  absl::StrAppend(&c, indent, accum4, " src_val = args.src_tensor.Read",
                  read_suffix, "(", coords, ");\n");
  if (two_inputs) {
    absl::StrAppend(&c, indent, "src_val += args.src_tensor_1.Read",
                    read_suffix, "(", coords, ");\n");
  }
  if (channels_reduced) {
    // The lanes past the channels of the last slice take a value that
    // leaves the reduction as it is (0, 1, or lane x for the maximum and
    // minimum), by selection: blended in by a 0/1 mask, an infinity in lane
    // x became NaN in every lane.
    const std::string neutral = type == Type::MEAN || type == Type::SUM
                                    ? zero1
                                : type == Type::PRODUCT ? one1
                                                        : "src_val.x";
    // Example: with 10 channels and SRC_S = 2, lanes_left is 2, so lanes z and w take the neutral
    // value and y is kept.
    absl::StrAppend(&c, indent,
                    "int lanes_left = args.src_tensor.Channels() - SRC_S * 4;\n");
    for (const auto& [lane, bound] :
         {std::pair{"y", 2}, std::pair{"z", 3}, std::pair{"w", 4}}) {
      absl::StrAppend(&c, indent, "if (lanes_left < ", bound, ") src_val.",
                      lane, " = ", neutral, ";\n");
    }
  }
  absl::StrAppend(&c, indent, CombineCode(type, "reducer", "src_val"), "\n");
  for (size_t i = 0; i < axes.size(); ++i) {
    indent.resize(indent.size() - 2);
    absl::StrAppend(&c, indent, "}\n");
  }
  // For a mean the partial result is scaled before any combining; BindArguments shows how the two
  // factors split the division.
  if (type == Type::MEAN) c += "  reducer *= args.inv_multiplier_1;\n";

  if (use_wg_reduction_) {
    c += "  accum[local_id] = reducer;\n";
    c += "  ucl::SyncThreads<WorkGroup, Local>();\n";
    // Tree reduction in passes that each fold four slots into one. Example: 64 threads run one
    // pass with 16 active threads at stride 1, leaving 16 slots at stride 4 for thread 0. With 128
    // threads, two passes leave 8 slots at stride 16. Below 32 threads no pass runs and thread 0
    // combines them all.
    int active = threads / 4;
    int stride = 1;
    if (threads >= 32) {
      int pass_active = 0;
      do {
        pass_active = active;
        absl::StrAppend(&c, "  if (local_id < ", active, ") {\n");
        absl::StrAppend(&c, "    int t = local_id * ", 4 * stride, ";\n");
        absl::StrAppend(&c, "    ", accum4, " reduced = accum[t];\n");
        for (int k = 1; k < 4; ++k) {
          absl::StrAppend(
              &c, "    ",
              CombineCode(type, "reduced",
                          absl::StrCat("accum[t + ", k * stride, "]")),
              "\n");
        }
        c += "    accum[t] = reduced;\n";
        c += "  }\n";
        c += "  ucl::SyncThreads<WorkGroup, Local>();\n";
        stride *= 4;
        active /= 4;
      } while (pass_active >= 32);
    }
    // Only thread 0 continues from here to write the output.
    c += "  if (local_id != 0) { return; }\n";
    c += "  reducer = accum[0];\n";
    if (active > 0) {
      for (int k = 1; k < 4 * active; ++k) {
        absl::StrAppend(
            &c, "  ",
            CombineCode(type, "reducer", absl::StrCat("accum[", k * stride, "]")),
            "\n");
      }
    }
    if (type == Type::MEAN) c += "  reducer *= args.inv_multiplier_2;\n";
  }
  if (channels_reduced) {
    // The lanes are folded into x. Padding lanes hold neutral values, so they do not change the
    // result; for a mean the per-lane fractions add up to the total mean.
    for (const char* lane : {"y", "z", "w"}) {
      absl::StrAppend(&c, "  ",
                      CombineCode(type, "reducer.x",
                                  absl::StrCat("reducer.", lane)),
                      "\n");
    }
  }
  c += "  args.dst_tensor::type result = "
       "ucl::Convert<args.dst_tensor::type>(reducer);\n";
  if (channels_reduced) {
    // Only lane x holds the reduction; the destination's other lanes are
    // padding and must be zero.
    c += ZeroPaddingLanesCode("dst_tensor", "result", "0",
                              "args.dst_tensor::scalar_type");
  }
  std::vector<std::string> dst_coords;
  for (Axis axis : {Axis::WIDTH, Axis::HEIGHT, Axis::DEPTH, Axis::CHANNELS,
                    Axis::BATCH}) {
    if (!dst.HasAxis(axis)) continue;
    // A reduced axis that the destination still has is written at 0.
    dst_coords.push_back(output_axis(axis)
                             ? absl::StrCat("DST_", std::string(1, Letter(axis)))
                             : "0");
  }
  absl::StrAppend(&c, "  args.dst_tensor.Write(result, ",
                  absl::StrJoin(dst_coords, ", "), ");\n");
  c += "}\n";
  return c;
}

absl::Status Reduce::BindArguments(ArgumentsBinder* args) {
  const GpuSpatialTensor& src = *src_tensors_[0];
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Products are taken in double so large shapes do not overflow int. Example: 1x8x8x1x16 reduced
  // over height and width gives 64 values per output. Alone, the factors are 1/64 and 1; with 64
  // cooperating threads they are 1 and 1/64.
  const double src_total = static_cast<double>(src.Batch()) * src.Width() *
                           src.Height() * src.Depth() * src.Channels();
  const double dst_total = static_cast<double>(dst.Batch()) * dst.Width() *
                           dst.Height() * dst.Depth() * dst.Channels();
  const double per_output = src_total / dst_total;
  double first = 1.0 / per_output;
  double second = 1.0;
  if (use_wg_reduction_) {
    const double threads = static_cast<double>(work_group_size_.x) *
                           work_group_size_.y * work_group_size_.z;
    first = threads / per_output;
    second = 1.0 / threads;
  }
  RETURN_IF_ERROR(args->SetFloat("inv_multiplier_1", static_cast<float>(first)));
  return args->SetFloat("inv_multiplier_2", static_cast<float>(second));
}

Vec3<int> Reduce::GetGridSize() const {
  // Without a bound destination the grid is empty.
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // In cooperative mode the grid is scaled by the group size, so each output gets a whole group
  // and the group id equals the output coordinate.
  Vec3<int> grid(dst.Width() * dst.Batch(), dst.Height() * dst.Depth(),
                 dst.Slices());
  if (use_wg_reduction_) {
    grid.x *= work_group_size_.x;
    grid.y *= work_group_size_.y;
    grid.z *= work_group_size_.z;
  }
  return grid;
}

void Reduce::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The fixed group must match the local array size and the local id arithmetic in the text, so no
  // tuning alternatives are offered.
  if (use_wg_reduction_) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GetPossibleWorkGroups(tuning_type, gpu_info, kernel_info, grid_size_,
                        work_groups);
}

Reduce CreateReduce(const std::set<Axis>& axis_to_reduce,
                    const BHWC& src_shape, OperationType op_type,
                    const OperationDef& definition, const GpuInfo& gpu_info) {
  // The source shape gives each reduced axis its size, which is used only to choose the work
  // group.
  return Reduce(GetSizesFromShape(axis_to_reduce, src_shape), TypeOf(op_type),
                definition, gpu_info, /*two_inputs=*/false);
}

Reduce Create2InputReduce(const std::set<Axis>& axis_to_reduce,
                          const BHWC& src_shape, OperationType op_type,
                          const OperationDef& definition,
                          const GpuInfo& gpu_info) {
  return Reduce(GetSizesFromShape(axis_to_reduce, src_shape), TypeOf(op_type),
                definition, gpu_info, /*two_inputs=*/true);
}

absl::Status TryAddThenReduce(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  const absl::Status not_suitable = absl::NotFoundError(kNotSuitable);
  const Node* add = graph.GetNode(first_node_id);
  // Each check below declines with the same NotFound status, so the caller can try other patterns.
  if (add == nullptr ||
      OperationTypeFromString(add->operation.type) != OperationType::ADD) {
    return not_suitable;
  }
  const std::vector<Value*> inputs = graph.FindInputs(add->id);
  // Exactly two inputs of equal shape are required; no broadcasting is fused.
  if (inputs.size() != 2 || inputs[0]->tensor.shape != inputs[1]->tensor.shape) {
    return not_suitable;
  }
  const std::vector<Value*> add_outputs = graph.FindOutputs(add->id);
  if (add_outputs.empty()) return not_suitable;
  const std::vector<Node*> consumers = graph.FindConsumers(add_outputs[0]->id);
  // The sum must feed exactly one consumer, the reduction, or it would also be needed elsewhere.
  if (consumers.size() != 1 || consumers[0] == nullptr) return not_suitable;
  const Node* reduce = consumers[0];
  const OperationType reduce_type =
      OperationTypeFromString(reduce->operation.type);
  std::set<Axis> axes;
  // Mean stores its axes in its own attribute type; TypeOf then maps this operation type to a mean
  // by default.
  if (reduce_type == OperationType::MEAN) {
    const auto* attr = reduce->operation.TryGetAttributes<MeanAttributes>();
    if (attr == nullptr) return not_suitable;
    axes = attr->dims;
  } else if (reduce_type == OperationType::REDUCE_MAXIMUM ||
             reduce_type == OperationType::REDUCE_MINIMUM ||
             reduce_type == OperationType::REDUCE_PRODUCT ||
             reduce_type == OperationType::REDUCE_SUM) {
    const auto* attr = reduce->operation.TryGetAttributes<ReduceAttributes>();
    if (attr == nullptr) return not_suitable;
    axes = attr->dims;
  } else {
    return not_suitable;
  }
  const std::vector<Value*> outputs = graph.FindOutputs(reduce->id);
  if (outputs.empty()) return not_suitable;
  const auto descriptor = [&](const Value* value) -> const TensorDescriptor* {
    auto it = tensor_descriptors.find(value->id);
    return it == tensor_descriptors.end() ? nullptr : &it->second;
  };
  OperationDef definition;
  definition.precision = precision;
  // All three values need descriptors before any can be dereferenced below.
  for (const Value* value : {inputs[0], inputs[1], outputs[0]}) {
    if (descriptor(value) == nullptr) return not_suitable;
  }
  definition.src_tensors = {*descriptor(inputs[0]), *descriptor(inputs[1])};
  definition.dst_tensors = {*descriptor(outputs[0])};
  FusedPattern pattern;
  pattern.nodes = {add->id, reduce->id};
  pattern.inputs = inputs;
  pattern.outputs = outputs;
  pattern.name = absl::StrCat("ReduceNodes_", add->id, "_", reduce->id);
  pattern.not_suitable = kNotSuitable;
  // Checked before the kernel is written: a decline costs nothing.
  RETURN_IF_ERROR(CheckPatternIsClosed(graph, pattern));
  auto operation = std::make_unique<Reduce>(
      Create2InputReduce(axes, inputs[0]->tensor.shape, reduce_type,
                         definition, gpu_info));
  // CommitPattern's status is returned as is, success or failure.
  return CommitPattern(graph, pattern, std::move(operation), consumed_nodes,
                       gpu_subgraph);
}

}  // namespace sorvane
