/*
 * Builds the kernels for data-movement node types on the kernel road. Each maker reads the node's
 * attributes, calls a task factory and wraps the result in a MadeKernel: either one operation, or
 * steps that read node inputs and intermediates by index. A concatenation with more inputs than
 * ConcatSourceLimit allows becomes a chain of kernels joined through intermediates, and a split on
 * Mali becomes one strided slice per output. Factory errors become Unimplemented statuses that
 * name the node type. AddMovementMakers fills a type-keyed map, and ConcatMaker lets a test fix
 * the chain's source limit.
 */
#include "sorvane/testing/kernel_road_movement.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/concat.h"
#include "sorvane/common/tasks/cumsum.h"
#include "sorvane/common/tasks/gather.h"
#include "sorvane/common/tasks/one_hot.h"
#include "sorvane/common/tasks/padding.h"
#include "sorvane/common/tasks/reshape.h"
#include "sorvane/common/tasks/select_v2.h"
#include "sorvane/common/tasks/space_to_depth.h"
#include "sorvane/common/tasks/split.h"
#include "sorvane/common/tasks/strided_slice.h"
#include "sorvane/common/tasks/tile.h"
#include "sorvane/common/tasks/transpose.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

// Returns a pointer into the node's own operation, so it is valid only while the node lives. It
// gives InvalidArgument, naming the node type, when TryGetAttributes yields null.
template <typename T>
absl::StatusOr<const T*> MovementAttributes(const KernelRequest& request) {
  const T* attr = request.node->operation.TryGetAttributes<T>();
  if (attr == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        request.node->operation.type, ": the node carries no attributes"));
  }
  return attr;
}

// This overload is for factories that return StatusOr. A failure becomes Unimplemented with the
// node type in front, for example "gather: <factory message>". On success the operation is moved
// into a MadeKernel whose other members stay empty.
template <typename T>
absl::StatusOr<MadeKernel> Owned(const KernelRequest& request,
                                 absl::StatusOr<T> op) {
  if (!op.ok()) {
    return absl::UnimplementedError(absl::StrCat(request.node->operation.type,
                                                 ": ", op.status().message()));
  }
  return MadeKernel{std::make_unique<T>(std::move(*op)), {}, {}, {}};
}

// This overload is for factories that return the operation directly, so it never fails.
template <typename T>
absl::StatusOr<MadeKernel> Owned(T op) {
  return MadeKernel{std::make_unique<T>(std::move(op)), {}, {}, {}};
}

// Returns a reference, so callers can both read and write the extent along an axis. Every axis
// other than batch, height and width, channels included, maps to c.
int& AxisExtent(BHWC& shape, Axis axis) {
  switch (axis) {
    case Axis::BATCH:
      return shape.b;
    case Axis::HEIGHT:
      return shape.h;
    case Axis::WIDTH:
      return shape.w;
    default:
      return shape.c;
  }
}

// One concatenation kernel of `sources` (descriptors and shapes) into `dst`.
absl::StatusOr<std::unique_ptr<GPUOperation>> OneConcat(
    const KernelRequest& request, Axis axis,
    const std::vector<TensorDescriptor>& sources,
    const std::vector<BHWC>& shapes, const TensorDescriptor& dst) {
  // Each chain step gets its own definition because its source list differs. The precision is
  // taken from the node's request.
  OperationDef def;
  def.precision = request.definition.precision;
  def.src_tensors = sources;
  def.dst_tensors = {dst};
  // Channel concatenation needs every source's channel count, and CreateConcatZ can fail. The
  // width, height and batch path cannot fail.
  if (axis == Axis::CHANNELS) {
    std::vector<int> channels;
    for (const BHWC& s : shapes) channels.push_back(s.c);
    ASSIGN_OR_RETURN(GPUOperation op,
                     CreateConcatZ(def, channels, *request.gpu_info));
    return std::make_unique<GPUOperation>(std::move(op));
  }
  ConcatAttributes attr;
  attr.axis = axis;
  return std::make_unique<GPUOperation>(CreateConcatXY(def, attr));
}

absl::StatusOr<MadeKernel> MakeConcat(const KernelRequest& request,
                                      int max_sources) {
  ASSIGN_OR_RETURN(const ConcatAttributes* attr,
                   MovementAttributes<ConcatAttributes>(request));
  const Axis axis = attr->axis;
  // This rejects DEPTH and any other axis before any kernel is built or a limit is computed. The
  // message is compared word for word by the movement test.
  if (axis != Axis::CHANNELS && axis != Axis::WIDTH && axis != Axis::HEIGHT &&
      axis != Axis::BATCH) {
    return absl::UnimplementedError("No concat for this axis.");
  }
  const int n = static_cast<int>(request.input_shapes.size());
  // A positive max_sources overrides the device limit. At 0 or below, the limit comes from
  // ConcatSourceLimit on the first source's descriptor.
  const int limit = max_sources > 0
                        ? max_sources
                        : ConcatSourceLimit(*request.gpu_info,
                                            request.definition.src_tensors[0]);
  MadeKernel made;
  // The first joins inputs 0 .. L-1; each later one the previous result and
  // up to L more inputs; the last writes the node's output.
  int next = 0;
  // `joined` starts as input 0's shape with the concatenated axis zeroed, then grows by each
  // consumed input's extent. It is always the shape of the current intermediate. For example, with
  // 12 inputs of 3 channels and L = 5: step 1 joins inputs 0-4 into intermediate 0 (c = 15), step
  // 2 joins that and inputs 5-9 (c = 30), and step 3 joins that and inputs 10-11 into output 0 (c
  // = 36).
  BHWC joined = request.input_shapes[0];
  AxisExtent(joined, axis) = 0;
  int previous = -1;
  while (next < n) {
    std::vector<TensorDescriptor> sources;
    std::vector<BHWC> shapes;
    KernelStep step;
    // After the first step the previous intermediate comes first among the sources, so it lands at
    // the start of the axis and the inputs keep their order. Such a step reads up to L + 1
    // sources.
    if (previous >= 0) {
      sources.push_back(made.intermediates[previous]);
      shapes.push_back(joined);
      step.sources.push_back(KernelStep::kIntermediate + previous);
    }
    // The last step may take fewer than L inputs. The min keeps it from reading past n.
    const int end = std::min(n, next + limit);
    for (; next < end; ++next) {
      sources.push_back(request.definition.src_tensors[next]);
      shapes.push_back(request.input_shapes[next]);
      step.sources.push_back(next);
      BHWC input = request.input_shapes[next];
      AxisExtent(joined, axis) += AxisExtent(input, axis);
    }
    // The intermediate copies the node output's descriptor, so it keeps the output's storage and
    // data type, and only its shape is replaced by `joined`.
    TensorDescriptor dst = request.definition.dst_tensors[0];
    // While inputs remain, this step writes a new intermediate. `previous` is updated here so that
    // both this step's destination and the next step's first source name it.
    if (next < n) {
      dst.SetBHWCShape(joined);
      made.intermediates.push_back(dst);
      previous = static_cast<int>(made.intermediates.size()) - 1;
      step.destinations = {KernelStep::kIntermediate + previous};
    } else {
      step.destinations = {0};
    }
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        OneConcat(request, axis, sources, shapes, dst);
    if (!op.ok()) {
      return absl::UnimplementedError(
          absl::StrCat("concat: ", op.status().message()));
    }
    step.operation = std::move(*op);
    made.steps.push_back(std::move(step));
  }
  // When n is at most L, the loop runs once and writes output 0 directly. That single kernel then
  // moves to `operation` with no steps and no intermediates, the same form the other makers
  // return.
  if (made.steps.size() == 1) {
    made.operation = std::move(made.steps[0].operation);
    made.steps.clear();
  }
  return made;
}

absl::StatusOr<MadeKernel> MakeSplit(const KernelRequest& request) {
  ASSIGN_OR_RETURN(const SplitAttributes* attr,
                   MovementAttributes<SplitAttributes>(request));
  MadeKernel made;
  // On Mali each output is cut out by its own strided slice. Elsewhere one split kernel writes
  // every output.
  if (request.gpu_info->IsMali()) {
    // One slice per output, each along the split axis from a running offset.
    const BHWC& in = request.input_shapes[0];
    // For example, a width of 16 split into 4, 4 and 8 gives the start and end pairs 0-4, 4-8 and
    // 8-16. The other axes span the whole input because the ends start as `in`.
    int offset = 0;
    for (size_t j = 0; j < request.output_shapes.size(); ++j) {
      BHWC extent = request.output_shapes[j];
      SliceAttributes slice;
      slice.strides = BHWC(1, 1, 1, 1);
      slice.starts = BHWC(0, 0, 0, 0);
      slice.ends = in;
      AxisExtent(slice.starts, attr->axis) = offset;
      offset += AxisExtent(extent, attr->axis);
      AxisExtent(slice.ends, attr->axis) = offset;
      OperationDef def;
      def.precision = request.definition.precision;
      def.src_tensors = {request.definition.src_tensors[0]};
      def.dst_tensors = {request.definition.dst_tensors[j]};
      KernelStep step;
      step.operation =
          std::make_unique<StridedSlice>(CreateStridedSlice(def, slice));
      step.sources = {0};
      step.destinations = {static_cast<int>(j)};
      made.steps.push_back(std::move(step));
    }
    // The Mali path always returns steps, even for a single output; it is not collapsed into
    // `operation`.
    return made;
  }
  std::vector<int> channels;
  // Only the outputs' channel counts go to CreateSplit. The axis comes from the attributes.
  for (const BHWC& s : request.output_shapes) channels.push_back(s.c);
  absl::StatusOr<Split> op =
      CreateSplit(*request.gpu_info, request.definition, *attr, channels);
  if (!op.ok()) {
    return absl::UnimplementedError(
        absl::StrCat("split: ", op.status().message()));
  }
  KernelStep step;
  step.operation = std::make_unique<Split>(std::move(*op));
  step.sources = {0};
  // The single split step lists every output index as a destination, in order.
  for (size_t j = 0; j < request.output_shapes.size(); ++j) {
    step.destinations.push_back(static_cast<int>(j));
  }
  made.steps.push_back(std::move(step));
  return made;
}

}  // namespace

int ConcatSourceLimit(const GpuInfo& gpu_info, const TensorDescriptor& tensor) {
  const TensorStorageType storage = tensor.GetStorageType();
  // The image-argument limit is the default. On Vulkan, buffer and image-buffer storage use their
  // own per-stage descriptor limits instead, and texture storage keeps the default.
  int max = gpu_info.GetMaxImageArguments();
  if (gpu_info.IsApiVulkan()) {
    const VulkanInfo& v = gpu_info.vulkan_info;
    if (storage == TensorStorageType::BUFFER) {
      max = static_cast<int>(v.max_per_stage_descriptor_storage_buffers);
    } else if (storage == TensorStorageType::IMAGE_BUFFER) {
      max = static_cast<int>(v.max_per_stage_descriptor_uniform_texel_buffers);
    }
  }
  // For example, a limit of 64 gives 56, a limit of 16 gives 8, and a limit of 10 gives 2, because
  // any limit below 11 is fixed at 2.
  int limit = max < 11 ? 2 : max - 8;
  // On Mali any limit of 8 or more becomes 8, and smaller limits are left unchanged.
  if (gpu_info.IsMali() && limit > 7) limit = 8;
  // Push constants are counted only on Vulkan. A size of 0 turns off the push-constant rule below.
  const uint64_t push_bytes =
      gpu_info.IsApiVulkan() ? gpu_info.vulkan_info.max_push_constants_size : 0;
  const int ints =
      static_cast<int>(tensor.GetGPUResources(gpu_info).ints.size());
  if (push_bytes != 0 && ints > 0) {
    // Sixteen bytes hold four of the tensors' integers.
    const int tensors = static_cast<int>(push_bytes / 4) / ints;
    limit = std::max(2, std::min(limit, tensors - 2));
  }
  return limit;
}

KernelMaker ConcatMaker(int max_sources) {
  // max_sources is captured by value, so each maker keeps its own fixed limit.
  return [max_sources](const KernelRequest& request) {
    return MakeConcat(request, max_sources);
  };
}

void AddMovementMakers(std::map<std::string, KernelMaker>* makers) {
  (*makers)["concat"] = ConcatMaker();
  (*makers)["pad"] = [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const PadAttributes* attr,
                     MovementAttributes<PadAttributes>(r));
    return Owned(CreatePadding(r.definition, *attr));
  };
  (*makers)["reshape"] = [](const KernelRequest& r) {
    // Whole slices when both channel counts are multiples of 4.
    if (r.input_shapes[0].c % 4 == 0 && r.output_shapes[0].c % 4 == 0) {
      return Owned(CreateReshapex4(r.definition));
    }
    return Owned(CreateReshape(r.definition));
  };
  (*makers)["transpose"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const TransposeAttributes* attr,
                     MovementAttributes<TransposeAttributes>(r));
    return Owned(CreateTranspose(r.definition, *attr));
  };
  (*makers)["tile"] = [](const KernelRequest& r) {
    // The last argument is true when the input's channel count is a multiple of 4.
    return Owned(CreateTile(r.definition.src_tensors[0],
                            r.definition.dst_tensors[0],
                            r.input_shapes[0].c % 4 == 0));
  };
  (*makers)["space_to_depth"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const SpaceToDepthAttributes* attr,
                     MovementAttributes<SpaceToDepthAttributes>(r));
    return Owned(CreateSpaceToDepth(r.definition, *attr));
  };
  (*makers)["depth_to_space"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    // depth_to_space reads the same SpaceToDepthAttributes type as space_to_depth.
    ASSIGN_OR_RETURN(const SpaceToDepthAttributes* attr,
                     MovementAttributes<SpaceToDepthAttributes>(r));
    return Owned(CreateDepthToSpace(r.definition, *attr));
  };
  (*makers)["slice"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const SliceAttributes* attr,
                     MovementAttributes<SliceAttributes>(r));
    return Owned(CreateStridedSlice(r.definition, *attr));
  };
  (*makers)["split"] = MakeSplit;
  (*makers)["gather"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const GatherAttributes* attr,
                     MovementAttributes<GatherAttributes>(r));
    // This is checked before CreateGather runs, so any axis other than width gets this fixed
    // message.
    if (attr->axis != Axis::WIDTH) {
      return absl::UnimplementedError(
          "No gather for this axis. Only Width axis supported.");
    }
    // These factories return StatusOr, so the request-taking Owned overload adds the node type to
    // their errors.
    return Owned(r, CreateGather(r.definition, *attr));
  };
  (*makers)["one_hot"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const OneHotAttributes* attr,
                     MovementAttributes<OneHotAttributes>(r));
    return Owned(r, CreateOneHot(r.definition, *attr));
  };
  (*makers)["select_v2"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const SelectV2Attributes* attr,
                     MovementAttributes<SelectV2Attributes>(r));
    return Owned(r, CreateSelectV2(r.definition, *attr));
  };
  (*makers)["cumsum"] =
      [](const KernelRequest& r) -> absl::StatusOr<MadeKernel> {
    ASSIGN_OR_RETURN(const CumsumAttributes* attr,
                     MovementAttributes<CumsumAttributes>(r));
    return Owned(CreateCumsum(r.definition, *attr));
  };
}

}  // namespace sorvane::testing
