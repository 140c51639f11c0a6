/*
 * Builds the kernel source of a GPU operation and decides how it is dispatched. Kernel text refers
 * to objects as "args.NAME::WORD" and "args.NAME.SELECTOR(...)" and to builtins as
 * "ucl::NAME(...)". AssembleCode first generates a base kernel for pending elementwise or reorder
 * work and keys any elementwise fragment to the destination's Write. It then expands const
 * expressions, selectors and system functions in that order, strips comments and compiles the
 * arguments. AddOperation, AddReorderOperation and the Fuse functions chain operations, keeping
 * names apart with "_linkN" suffixes taken from the link counters. The grid comes from the bound
 * destination or the stored size, and work-group counts are checked against device limits.
 */
#include "sorvane/common/task/gpu_operation.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Each size drops the array's terminating NUL, so both prefixes count 5 characters.
constexpr char kArgsPrefix[] = "args.";
constexpr size_t kArgsPrefixSize = sizeof(kArgsPrefix) - 1;
constexpr char kUclPrefix[] = "ucl::";
constexpr size_t kUclPrefixSize = sizeof(kUclPrefix) - 1;

// An elementwise fragment and the destination it is linked into; the
// descriptor stays owned by the operation's arguments.
struct LinkableContext {
  // The fragment still holds in_value, out_value and the X_COORD-style placeholders, which are
  // filled in only when it is linked into a Write.
  std::string code;
  const TensorDescriptor* tensor_desc = nullptr;
};

// For example, LinkSuffix(3) gives "_link3".
std::string LinkSuffix(int n) { return absl::StrCat("_link", n); }

// "args.O::W" becomes what O's descriptor answers for W.
absl::Status ResolveConstExprPass(const GpuInfo& gpu_info,
                                  const Arguments& args, std::string* code) {
  // Text shorter than 5 characters cannot hold "args.".
  if (code->size() <= 4) return absl::OkStatus();
  size_t position = code->find(kArgsPrefix);
  while (position != std::string::npos) {
    const size_t name_position = position + kArgsPrefixSize;
    // In "args.src_tensor::type v", object_name is "src_tensor" and end lands on the "::".
    const std::string object_name = GetNextWord(*code, name_position);
    const size_t end = name_position + object_name.size();
    if (end + 2 <= code->size() && code->compare(end, 2, "::") == 0) {
      const std::string expression = GetNextWord(*code, end + 2);
      GPUObjectDescriptor* desc = nullptr;
      RETURN_IF_ERROR(args.GetDescriptor(object_name, &desc));
      std::string result;
      RETURN_IF_ERROR(desc->PerformConstExpr(gpu_info, expression, &result));
      // The text from "args." through the expression word is replaced. The search then resumes
      // past the result, so inserted text is not scanned again.
      code->replace(position, end + 2 + expression.size() - position, result);
      position += result.size();
    } else {
      // Without "::" (a selector call, for example), only the prefix is skipped, and the reference
      // stays for the selector pass.
      position = name_position;
    }
    position = code->find(kArgsPrefix, position);
  }
  return absl::OkStatus();
}

// Qualifies each whole-word occurrence of a resource name in `patch` with
// the object's argument name.
void QualifyResourceNames(const std::vector<std::string>& names,
                          const std::string& object_name, std::string* patch) {
  // For example, resource "buffer" of object "src" becomes "args.src_buffer".
  for (const std::string& name : names) {
    ReplaceAllWords(name, absl::StrCat(kArgsPrefix, object_name, "_", name),
                    patch);
  }
}

// Writes the fragment as a block before a Write and makes the Write store
// the fragment's result, zero in the lanes past the destination's channels.
absl::Status ResolveLinking(const LinkableContext& linkable,
                            const std::string& tensor_name,
                            std::vector<std::string>* write_args,
                            std::string* result) {
  // The destination descriptor splits the Write arguments into the stored value and its
  // coordinates. Any failure there aborts the link.
  std::string value, x, y, z, s, b;
  RETURN_IF_ERROR(linkable.tensor_desc->GetLinkingContextFromWriteSelector(
      *write_args, &value, &x, &y, &z, &s, &b));
  // A value of "src" becomes "src_final", declared with the destination's 4-lane type.
  const std::string final_value = value + "_final";
  const DataType data_type = linkable.tensor_desc->GetDataType();
  const std::string type = ToUclDataType(data_type, 4);
  // The fragment's "$0" fusion point is dropped, because nothing more is linked here. The padding
  // code is written with out_value and S_COORD, so the same replacement pass below turns them into
  // the final value and the slice coordinate. The "\n" mapping indents the whole block.
  const std::string block = absl::StrCat(
      "\n ", type, " ", final_value, ";\n",
      "{  // elementwise code with input:", value, " output:", final_value,
      "\n", ReplaceAllInOnePass(linkable.code, {{"$0", ""}}), "\n}\n",
      ZeroPaddingLanesCode(tensor_name, "out_value", "S_COORD",
                           ToUclDataType(data_type, 1)));
  *result = ReplaceAllInOnePass(block, {{"\n", "\n  "},
                                        {"in_value", value},
                                        {"out_value::scalar_type",
                                         ToUclDataType(data_type, 1)},
                                        {"out_value", final_value},
                                        {"X_COORD", x},
                                        {"Y_COORD", y},
                                        {"Z_COORD", z},
                                        {"S_COORD", s},
                                        {"B_COORD", b}});
  (*write_args)[0] = final_value;
  return absl::OkStatus();
}

// Replaces every "args.O.F(...)" by the code O's descriptor produces,
// linking the fragment of `linkables` into the writes of its destination.
absl::Status ResolveSelectorsPass(
    const GpuInfo& gpu_info,
    const std::map<std::string, LinkableContext>& linkables,
    const Arguments& args, std::string* code) {
  // Each match runs from "args." through the closing ')'. The descriptor's output replaces that
  // span, and its resource names are qualified with the object name.
  size_t position = code->find(kArgsPrefix);
  while (position != std::string::npos) {
    const size_t name_position = position + kArgsPrefixSize;
    const std::string object_name = GetNextWord(*code, name_position);
    size_t next = name_position + object_name.size();
    // No '.' after the name means a "::" expression or a bare reference. It is left as it is.
    if (next >= code->size() || (*code)[next] != '.') {
      position = code->find(kArgsPrefix, name_position);
      continue;
    }
    const std::string selector_name = GetNextWord(*code, next + 1);
    next += 1 + selector_name.size();
    size_t close = 0;
    std::vector<std::string> template_args;
    // Template arguments such as "<float>" are parsed up to the matching '>'. close then holds
    // that position, and the call must follow right after it.
    if (next < code->size() && (*code)[next] == '<') {
      RETURN_IF_ERROR(ParseArguments(*code, next, &close, &template_args));
      next = close + 1;
    }
    if (next >= code->size() || (*code)[next] != '(') {
      return absl::NotFoundError(absl::StrCat("Expected ( after ", object_name,
                                              ".", selector_name, " call"));
    }
    std::vector<std::string> function_args;
    RETURN_IF_ERROR(ParseArguments(*code, next, &close, &function_args));
    // Nested calls inside the arguments, such as a Read passed to a Write, are expanded first.
    // They get no linkables, so nothing is linked inside an argument.
    for (std::string& arg : function_args) {
      RETURN_IF_ERROR(ResolveSelectorsPass(gpu_info, {}, args, &arg));
    }
    GPUObjectDescriptor* desc = nullptr;
    RETURN_IF_ERROR(args.GetDescriptor(object_name, &desc));
    // The names are taken before PerformSelector so the generated patch can be qualified right
    // after.
    const std::vector<std::string> names =
        desc->GetGPUResources(gpu_info).GetNames();
    std::string linked;
    bool has_link = false;
    if (!linkables.empty()) {
      // Once any fragment is pending, WriteLinear on any object is refused.
      if (selector_name == "WriteLinear") {
        return absl::InternalError("Can not link with WriteLinear.");
      }
      auto it = linkables.find(object_name);
      // Only a Write on the object the fragment is keyed by gets linked. Other selectors expand as
      // usual.
      if (selector_name == "Write" && it != linkables.end()) {
        RETURN_IF_ERROR(
            ResolveLinking(it->second, object_name, &function_args, &linked));
        // The linked block is expanded here because the outer search resumes past the patch and
        // would not revisit it. Its own Write-free code gets no linkables.
        RETURN_IF_ERROR(ResolveConstExprPass(gpu_info, args, &linked));
        RETURN_IF_ERROR(ResolveSelectorsPass(gpu_info, {}, args, &linked));
        has_link = true;
      }
    }
    std::string patch;
    RETURN_IF_ERROR(desc->PerformSelector(
        gpu_info, selector_name, function_args, template_args, &patch));
    QualifyResourceNames(names, object_name, &patch);
    // The braces scope the final value's declaration to this one Write.
    if (has_link) patch = absl::StrCat("{\n", linked, patch, ";\n}");
    code->replace(position, close - position + 1, patch);
    // The search resumes after the patch, so the descriptor's own output is not expanded again by
    // this loop.
    position = code->find(kArgsPrefix, position + patch.size());
  }
  return absl::OkStatus();
}

// Expands "ucl::NAME<...>(...)"; searches again from the same place, so
// calls inside the result and its arguments expand in turn.
absl::Status ResolveSystemFunctionsPass(const GpuInfo& gpu_info,
                                        std::string* code) {
  // Each match is replaced by PerformSystemFunction's result. A missing '(' stops the pass with
  // NotFound.
  size_t position = code->find(kUclPrefix);
  while (position != std::string::npos) {
    const std::string name = GetNextWord(*code, position + kUclPrefixSize);
    size_t next = position + kUclPrefixSize + name.size();
    size_t close = 0;
    std::vector<std::string> template_args;
    if (next < code->size() && (*code)[next] == '<') {
      RETURN_IF_ERROR(ParseArguments(*code, next, &close, &template_args));
      next = close + 1;
    }
    if (next >= code->size() || (*code)[next] != '(') {
      return absl::NotFoundError(
          absl::StrCat("Expected '(' after ucl::", name, " call."));
    }
    std::vector<std::string> function_args;
    RETURN_IF_ERROR(ParseArguments(*code, next, &close, &function_args));
    std::string result;
    RETURN_IF_ERROR(PerformSystemFunction(gpu_info, name, function_args,
                                          template_args, &result));
    code->replace(position, close - position + 1, result);
    position = code->find(kUclPrefix, position);
  }
  return absl::OkStatus();
}

std::string RemoveComments(const std::string& code) {
  std::string result;
  result.reserve(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '/' && i + 1 < code.size()) {
      if (code[i + 1] == '/') {
        const size_t end = code.find('\n', i + 2);
        if (end == std::string::npos) break;
        // Setting i to end - 1 makes the loop's ++i land on the newline, which is kept.
        i = end - 1;
        continue;
      }
      if (code[i + 1] == '*') {
        const size_t end = code.find("*/", i + 2);
        if (end == std::string::npos) break;
        // end + 1 is the closing '/', so the loop's ++i moves past the comment.
        i = end + 1;
        continue;
      }
    }
    result += code[i];
  }
  return result;
}

}  // namespace

// Emits the kernel opening with "$0" left in MAIN_FUNCTION for a later substitution. `z` names the
// third coordinate ("Z" or "S"). Each listed source is told the batch index along with the
// destination.
std::string KernelHead(const TensorDescriptor& dst_desc, const std::string& z,
                       const std::vector<std::string>& batch_sources) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (dst_desc.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    // X and batch share grid axis 0. With Batch() 2, linear id 7 gives X 3 and B 1, which matches
    // the width-times-batch x extent of the derived grid mappings.
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
    for (const std::string& source : batch_sources) {
      c += "  args." + source + ".SetBatchRef(B);\n";
    }
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  c += "  int " + z + " = ucl::GetGlobalId<2>();\n";
  // Threads past the tensor, left over from rounding the grid up to whole work groups, return
  // here.
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() "
       "|| " +
       z + " >= args.dst_tensor.Slices()) return;\n";
  return c;
}

namespace {

// A plain copy kernel. The pending elementwise fragment is linked into its Write later by
// ResolveSelectorsPass.
std::string GetElementWiseCode(const TensorDescriptor& dst_desc) {
  std::string c = KernelHead(dst_desc, "Z", {"src_tensor"});
  c += "  args.src_tensor::type src = args.src_tensor.Read(X, Y, Z);\n";
  c += "  args.dst_tensor.Write(src, X, Y, Z);\n";
  c += "} \n";
  return c;
}

// "$$0" survives the substitution that inserts the reorder fragment at "$0".
std::string GetReorderBaseCode(const TensorDescriptor& src_desc,
                               const TensorDescriptor& dst_desc) {
  std::string c =
      ReplaceAllInOnePass(KernelHead(dst_desc, "S", {}), {{"$0", "$$0"}});
  c += "  args.src_tensor::type value;\n";
  c += "  int src_x, src_y, src_s;\n";
  if (src_desc.HasAxis(Axis::BATCH)) c += "  int src_b;\n";
  // The reorder fragment goes here. It has to set src_x, src_y, src_s (and src_b when the source
  // has a batch axis) from X, Y, S and B.
  c += "$0";
  if (src_desc.HasAxis(Axis::BATCH)) {
    c += "  value = args.src_tensor.Read(src_x, src_y, src_s, src_b);\n";
  } else {
    c += "  value = args.src_tensor.Read(src_x, src_y, src_s);\n";
  }
  c += "  args.dst_tensor.Write(value, X, Y, S);\n";
  c += "} \n";
  return c;
}

absl::Status DstNamesRequired(const std::vector<std::string>& names) {
  if (names.empty()) {
    return absl::InvalidArgumentError(
        "Invalid operation, dst_objects_names_ empty.");
  }
  return absl::OkStatus();
}

}  // namespace

DataType OperationDef::GetDataType() const {
  return DeduceDataTypeFromPrecision(precision);
}

// True as soon as any source or destination descriptor has a batch axis. It is false when there
// are no tensors at all.
bool OperationDef::IsBatchSupported() const {
  for (const auto* list : {&src_tensors, &dst_tensors}) {
    for (const TensorDescriptor& desc : *list) {
      if (desc.HasAxis(Axis::BATCH)) return true;
    }
  }
  return false;
}

GPUOperation::GPUOperation(GPUOperation&& operation) noexcept
    : args_(std::move(operation.args_)),
      code_(std::move(operation.code_)),
      work_group_size_(operation.work_group_size_),
      grid_mapping_(operation.grid_mapping_),
      flops_(operation.flops_),
      compiler_options_(std::move(operation.compiler_options_)),
      const_args_size_(operation.const_args_size_),
      kernel_function_name_(std::move(operation.kernel_function_name_)),
      src_tensors_(std::move(operation.src_tensors_)),
      dst_tensors_(std::move(operation.dst_tensors_)),
      grid_dimension_(operation.grid_dimension_),
      launch_order_(operation.launch_order_),
      grid_size_(operation.grid_size_),
      src_objects_names_(std::move(operation.src_objects_names_)),
      dst_objects_names_(std::move(operation.dst_objects_names_)),
      work_groups_count_(operation.work_groups_count_),
      elementwise_only_(operation.elementwise_only_),
      elementwise_inputs_(operation.elementwise_inputs_),
      second_input_name_(std::move(operation.second_input_name_)),
      link_count_(operation.link_count_),
      elementwise_code_(std::move(operation.elementwise_code_)),
      has_reorder_(operation.has_reorder_),
      reorder_link_count_(operation.reorder_link_count_),
      reorder_code_(std::move(operation.reorder_code_)) {}

GPUOperation& GPUOperation::operator=(GPUOperation&& operation) noexcept {
  if (this != &operation) {
    args_ = std::move(operation.args_);
    code_ = std::move(operation.code_);
    work_group_size_ = operation.work_group_size_;
    grid_mapping_ = operation.grid_mapping_;
    flops_ = operation.flops_;
    compiler_options_ = std::move(operation.compiler_options_);
    const_args_size_ = operation.const_args_size_;
    kernel_function_name_ = std::move(operation.kernel_function_name_);
    src_tensors_ = std::move(operation.src_tensors_);
    dst_tensors_ = std::move(operation.dst_tensors_);
    grid_dimension_ = operation.grid_dimension_;
    launch_order_ = operation.launch_order_;
    grid_size_ = operation.grid_size_;
    src_objects_names_ = std::move(operation.src_objects_names_);
    dst_objects_names_ = std::move(operation.dst_objects_names_);
    work_groups_count_ = operation.work_groups_count_;
    elementwise_only_ = operation.elementwise_only_;
    elementwise_inputs_ = operation.elementwise_inputs_;
    second_input_name_ = std::move(operation.second_input_name_);
    link_count_ = operation.link_count_;
    elementwise_code_ = std::move(operation.elementwise_code_);
    has_reorder_ = operation.has_reorder_;
    reorder_link_count_ = operation.reorder_link_count_;
    reorder_code_ = std::move(operation.reorder_code_);
  }
  return *this;
}

// The derived case relies on declared enumerator order: every mapping from
// kWidthBatchX_HeightDepthY_SlicesZ through kBatchX_OneY_OneZ is computed from destination 0.
Vec3<int> GPUOperation::GetGridSize() const {
  const auto dst = [&]() -> const GpuSpatialTensor& {
    return *dst_tensors_[0];
  };
  const bool derived = grid_mapping_ >= GridMapping::kWidthBatchX_HeightDepthY_SlicesZ &&
                       grid_mapping_ <= GridMapping::kBatchX_OneY_OneZ;
  // Without a bound destination there is nothing to derive the grid from:
  // the empty grid is refused when the work groups are counted.
  if (derived && (dst_tensors_.empty() || dst_tensors_[0] == nullptr)) {
    return Vec3<int>(0, 0, 0);
  }
  switch (grid_mapping_) {
    case GridMapping::kWidthBatchX_HeightDepthY_SlicesZ:
      // A destination of width 8, batch 2, height 4, depth 1 and 3 slices gives (16, 4, 3).
      return Vec3<int>(dst().Width() * dst().Batch(),
                       dst().Height() * dst().Depth(), dst().Slices());
    case GridMapping::kWidthBatchX_HeightDepthY_OneZ:
      return Vec3<int>(dst().Width() * dst().Batch(),
                       dst().Height() * dst().Depth(), 1);
    case GridMapping::kWidthBatchX_HeightY_DepthZ:
      return Vec3<int>(dst().Width() * dst().Batch(), dst().Height(),
                       dst().Depth());
    case GridMapping::kBatchX_OneY_OneZ:
      return Vec3<int>(dst().Batch(), 1, 1);
    default:
      // Mappings outside the derived range use the stored grid_size_ unchanged.
      return grid_size_;
  }
}

void GPUOperation::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // This uses the stored grid_size_, not GetGridSize, so the grid must be stored before work
  // groups are proposed.
  GetPossibleWorkGroups(tuning_type, gpu_info, kernel_info, grid_size_,
                        work_groups);
}

void GPUOperation::AddSrcTensor(const std::string& tensor_name,
                                const TensorDescriptor& desc) {
  // Name order defines the slot index that SetSrc fills and that CheckTensorsBound checks.
  src_objects_names_.push_back(tensor_name);
  auto desc_new = std::make_unique<TensorDescriptor>();
  // Sources get a data-free copy of the descriptor, while AddDstTensor copies the whole
  // descriptor.
  desc.CopyWithoutData(desc_new.get());
  args_.AddObjectRef(tensor_name, AccessType::READ, std::move(desc_new));
}

void GPUOperation::AddSrcBuffer(const std::string& buffer_name,
                                const BufferDescriptor& desc) {
  src_objects_names_.push_back(buffer_name);
  args_.AddObjectRef(buffer_name, AccessType::READ,
                     std::make_unique<BufferDescriptor>(desc));
}

void GPUOperation::AddDstTensor(const std::string& tensor_name,
                                const TensorDescriptor& desc) {
  dst_objects_names_.push_back(tensor_name);
  args_.AddObjectRef(tensor_name, AccessType::WRITE,
                     std::make_unique<TensorDescriptor>(desc));
}

absl::Status GPUOperation::GetTensorDescriptor(const std::string& name,
                                               TensorDescriptor** desc) const {
  GPUObjectDescriptor* object = nullptr;
  RETURN_IF_ERROR(args_.GetDescriptor(name, &object));
  // Objects added as buffers, or any other non-tensor descriptor, fail this cast. The returned
  // pointer stays owned by args_.
  auto* tensor = dynamic_cast<TensorDescriptor*>(object);
  if (tensor == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("GPU object with name - ", name, " is not a tensor"));
  }
  *desc = tensor;
  return absl::OkStatus();
}

void GPUOperation::SetSrc(GpuSpatialTensor* tensor, int index) {
  if (index >= static_cast<int>(src_tensors_.size())) {
    // Growing fills the new slots with nullptr. Slots never bound stay null and are reported by
    // CheckTensorsBound.
    src_tensors_.resize(index + 1, nullptr);
  }
  src_tensors_[index] = tensor;
}

void GPUOperation::SetDst(GpuSpatialTensor* tensor, int index) {
  if (index >= static_cast<int>(dst_tensors_.size())) {
    dst_tensors_.resize(index + 1, nullptr);
  }
  dst_tensors_[index] = tensor;
}

// Each axis count is a ceiling division. Grid (10, 7, 3) with work group (8, 4, 1) gives (2, 2,
// 3), and launch order (2, 0, 1) reorders that to (3, 2, 2).
Vec3<int> GetWorkGroupsCount(int grid_dimension, const Vec3<int>& grid_size,
                             const Vec3<int>& work_group_size,
                             const Vec3<int>& work_group_launch_order) {
  const auto count = [&](int axis) {
    const int g = grid_size[axis], w = work_group_size[axis];
    // A size below 1 yields 0 instead of dividing by zero.
    if (w < 1) return 0;
    return g / w + (g % w != 0 ? 1 : 0);
  };
  // One dimension ignores the launch order.
  if (grid_dimension == 1) return Vec3<int>(count(0), 1, 1);
  if (grid_dimension == 2) {
    // The third slot is 0, and the result's z is fixed at 1.
    const Vec3<int> m(count(0), count(1), 0);
    return Vec3<int>(m[work_group_launch_order[0]],
                     m[work_group_launch_order[1]], 1);
  }
  const Vec3<int> n(count(0), count(1), count(2));
  return Vec3<int>(n[work_group_launch_order[0]], n[work_group_launch_order[1]],
                   n[work_group_launch_order[2]]);
}

// Validates the grid, work-group size and launch order before dividing, so a bad setting returns
// an error and keeps the previous count.
absl::Status GPUOperation::RecalculateWorkGroupsCount() {
  const auto text = [](const Vec3<int>& v) {
    return absl::StrCat("(", v.x, ", ", v.y, ", ", v.z, ")");
  };
  if (grid_size_.x < 1 || grid_size_.y < 1 || grid_size_.z < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Operation ", kernel_function_name_, ": grid ", text(grid_size_),
        " has an extent below 1"));
  }
  if (work_group_size_.x < 1 || work_group_size_.y < 1 ||
      work_group_size_.z < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Operation ", kernel_function_name_, ": work-group size ",
        text(work_group_size_), " has an extent below 1"));
  }
  bool seen[3] = {false, false, false};
  for (int axis = 0; axis < 3; ++axis) {
    const int o = launch_order_[axis];
    // (0, 2, 2), for example, fails on its second 2.
    if (o < 0 || o > 2 || seen[o]) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Operation ", kernel_function_name_, ": launch order ",
          text(launch_order_), " is not a permutation of 0, 1, 2"));
    }
    seen[o] = true;
  }
  work_groups_count_ = GetWorkGroupsCount(grid_dimension_, grid_size_,
                                          work_group_size_, launch_order_);
  return absl::OkStatus();
}

bool FitsWorkGroupsCount(const GpuInfo& gpu_info, const Vec3<int>& count) {
  for (int axis = 0; axis < 3; ++axis) {
    const uint32_t limit = gpu_info.GetMaxWorkGroupCount(axis);
    // A limit of 0 leaves that axis unchecked. A negative count fails only where a limit exists.
    if (limit > 0 && (count[axis] < 0 ||
                      static_cast<uint32_t>(count[axis]) > limit)) {
      return false;
    }
  }
  return true;
}

PlaceholderTensor::PlaceholderTensor(const BHWDC& shape,
                                     const TensorDescriptor& desc)
    : shape_(shape) {
  // The contents play no part in arguments or grids.
  desc.CopyWithoutData(&descriptor_);
}

// Binds placeholder tensors of the given shapes in the operation's slots, sources first and then
// destinations, and derives the grid from them. It checks launchability and then restores the
// original bindings and grid. The status is computed before the restore, so every path leaves op
// as it was.
absl::Status CheckGridLaunchable(const GpuInfo& gpu_info,
                                 const std::vector<BHWDC>& src_shapes,
                                 const std::vector<BHWDC>& dst_shapes,
                                 GPUOperation* op) {
  std::vector<PlaceholderTensor> placeholders;
  placeholders.reserve(src_shapes.size() + dst_shapes.size());
  for (const auto* shapes : {&src_shapes, &dst_shapes}) {
    for (const BHWDC& shape : *shapes) placeholders.emplace_back(shape);
  }
  // Copies are kept so the operation does not go on pointing at the local placeholders once they
  // are destroyed.
  const std::vector<GpuSpatialTensor*> sources = op->src_tensors_;
  const std::vector<GpuSpatialTensor*> destinations = op->dst_tensors_;
  const Vec3<int> grid = op->grid_size_;
  for (size_t i = 0; i < src_shapes.size(); ++i) {
    op->SetSrc(&placeholders[i], static_cast<int>(i));
  }
  for (size_t i = 0; i < dst_shapes.size(); ++i) {
    // Destination placeholders sit after all sources in the vector, hence the src_shapes.size()
    // offset.
    op->SetDst(&placeholders[src_shapes.size() + i], static_cast<int>(i));
  }
  op->grid_size_ = op->GetGridSize();
  const Vec3<int>& g = op->grid_size_;
  // A grid with an extent below 1 skips the check and is reported as OK.
  const absl::Status status = g.x < 1 || g.y < 1 || g.z < 1
                                  ? absl::OkStatus()
                                  : op->CheckLaunchable(gpu_info);
  op->src_tensors_ = sources;
  op->dst_tensors_ = destinations;
  op->grid_size_ = grid;
  return status;
}

absl::Status CheckGridLaunchable(const GpuInfo& gpu_info,
                                 const std::vector<BHWC>& src_shapes,
                                 const std::vector<BHWC>& dst_shapes,
                                 GPUOperation* op) {
  const auto with_depth = [](const std::vector<BHWC>& shapes) {
    std::vector<BHWDC> result;
    // Each BHWC shape becomes BHWDC with depth 1.
    for (const BHWC& s : shapes) result.emplace_back(s.b, s.h, s.w, 1, s.c);
    return result;
  };
  return CheckGridLaunchable(gpu_info, with_depth(src_shapes),
                             with_depth(dst_shapes), op);
}

// Tries the requested tuning, then kFast, then kExhaustive. It keeps the first candidate list that
// still has entries after dropping counts the device cannot launch, and it may end empty.
void GPUOperation::GetLaunchableDispatches(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info,
    std::vector<DispatchInfo>* dispatches) const {
  dispatches->clear();
  for (const TuningType tuning :
       {tuning_type, TuningType::kFast, TuningType::kExhaustive}) {
    GetPossibleDispatches(tuning, gpu_info, kernel_info, dispatches);
    dispatches->erase(
        std::remove_if(dispatches->begin(), dispatches->end(),
                       [&](const DispatchInfo& d) {
                         return !FitsWorkGroupsCount(gpu_info,
                                                     d.work_groups_count);
                       }),
        dispatches->end());
    if (!dispatches->empty()) return;
  }
}

// Checks with only the device's total work-group limit set. When no candidate fits, the first
// unfiltered candidate is reported with its count and size.
absl::Status GPUOperation::CheckLaunchable(const GpuInfo& gpu_info) const {
  KernelInfo kernel_info;
  kernel_info.max_work_group_size = gpu_info.GetMaxWorkGroupTotalSize();
  std::vector<DispatchInfo> dispatches;
  GetLaunchableDispatches(TuningType::kFast, gpu_info, kernel_info,
                          &dispatches);
  if (!dispatches.empty()) return absl::OkStatus();
  for (const TuningType tuning : {TuningType::kFast, TuningType::kExhaustive}) {
    GetPossibleDispatches(tuning, gpu_info, kernel_info, &dispatches);
    if (!dispatches.empty()) break;
  }
  // With no candidate work groups at all there is nothing to report, and OK is returned.
  if (dispatches.empty()) return absl::OkStatus();
  const auto text = [](int64_t x, int64_t y, int64_t z) {
    return absl::StrCat("(", x, ", ", y, ", ", z, ")");
  };
  const Vec3<int>& count = dispatches[0].work_groups_count;
  const Vec3<int>& size = dispatches[0].work_group_size;
  return absl::ResourceExhaustedError(absl::StrCat(
      "Grid ", text(grid_size_.x, grid_size_.y, grid_size_.z), " needs ",
      text(count.x, count.y, count.z), " work groups of ",
      text(size.x, size.y, size.z),
      " items; no candidate work group keeps within the device's maximum "
      "work-group count ",
      text(gpu_info.GetMaxWorkGroupCount(0), gpu_info.GetMaxWorkGroupCount(1),
           gpu_info.GetMaxWorkGroupCount(2))));
}

// Sources are checked before destinations. The first name whose slot is missing or null is
// reported.
absl::Status GPUOperation::CheckTensorsBound() const {
  const auto check = [&](const std::vector<std::string>& names,
                         const std::vector<GpuSpatialTensor*>& tensors,
                         const char* role) -> absl::Status {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i >= tensors.size() || tensors[i] == nullptr) {
        return absl::FailedPreconditionError(
            absl::StrCat("Operation ", kernel_function_name_, ": ", role, " ",
                         names[i], " (slot ", i, ") has no tensor bound"));
      }
    }
    return absl::OkStatus();
  };
  RETURN_IF_ERROR(check(src_objects_names_, src_tensors_, "source"));
  return check(dst_objects_names_, dst_tensors_, "destination");
}

void GPUOperation::GetPossibleDispatches(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info,
    std::vector<DispatchInfo>* dispatches) const {
  std::vector<Vec3<int>> work_group_sizes;
  GetPossibleKernelWorkGroups(tuning_type, gpu_info, kernel_info,
                              &work_group_sizes);
  // Each candidate size gets one dispatch, with its count computed from the stored grid and launch
  // order.
  dispatches->resize(work_group_sizes.size());
  for (size_t i = 0; i < work_group_sizes.size(); ++i) {
    (*dispatches)[i].work_group_size = work_group_sizes[i];
    (*dispatches)[i].work_groups_count = GetWorkGroupsCount(
        grid_dimension_, grid_size_, work_group_sizes[i], launch_order_);
  }
}

// Sums GetSizeInBytes over every argument object, and base descriptors add 0.
void GPUOperation::CalculateConstArgsSize() {
  const_args_size_ = 0;
  for (const auto& [name, desc] : args_.objects()) {
    const_args_size_ += desc->GetSizeInBytes();
  }
}

// Turns the READ_SECOND_VALUE marker into a read of the second input at the link coordinates.
// Those coordinates stay as X_COORD-style placeholders for ResolveLinking. in2_value is renamed to
// second_value.
absl::Status GPUOperation::ResolveSecondElementwiseInput() {
  if (elementwise_inputs_ != 2) {
    return absl::FailedPreconditionError(
        "Can not apply ResolveSecondElementwiseInput for non 2 input "
        "elementwise");
  }
  TensorDescriptor* desc = nullptr;
  RETURN_IF_ERROR(GetTensorDescriptor(second_input_name_, &desc));
  std::string coords = "X_COORD, Y_COORD, S_COORD";
  // The batch coordinate is added only when the second tensor has a batch axis.
  if (desc->HasAxis(Axis::BATCH)) coords += ", B_COORD";
  const std::string read =
      absl::StrCat("args.", second_input_name_, "::type second_value = args.",
                   second_input_name_, ".Read(", coords, ");\n");
  elementwise_code_ = ReplaceAllInOnePass(
      elementwise_code_,
      {{"in2_value", "second_value"}, {"READ_SECOND_VALUE", read}});
  // Dropping to one input makes a repeated call fail its precondition.
  elementwise_inputs_ = 1;
  return absl::OkStatus();
}

// Pending elementwise and reorder work becomes code_ first. Then const expressions, selectors with
// linking, and system functions are expanded in turn, comments are removed and the arguments are
// compiled. The cleared flags keep a second call from regenerating the base code.
absl::Status GPUOperation::AssembleCode(const GpuInfo& gpu_info) {
  if (elementwise_inputs_ == 2) {
    // Resolved first so the fragment is complete before it is linked into the destination's Write.
    RETURN_IF_ERROR(ResolveSecondElementwiseInput());
  }
  if (elementwise_only_) {
    RETURN_IF_ERROR(DstNamesRequired(dst_objects_names_));
    TensorDescriptor* dst_desc = nullptr;
    RETURN_IF_ERROR(GetTensorDescriptor(dst_objects_names_[0], &dst_desc));
    code_ = GetElementWiseCode(*dst_desc);
    // If const expressions were already resolved (by AddOperation, for example), freshly generated
    // code gets its own pass here. Otherwise the pass below covers it.
    if (const_expr_resolved_) {
      RETURN_IF_ERROR(ResolveConstExprPass(gpu_info, args_, &code_));
    }
    elementwise_only_ = false;
  }
  if (has_reorder_) {
    if (src_objects_names_.empty() || dst_objects_names_.empty()) {
      return absl::InvalidArgumentError(
          "Invalid operation, src_objects_names_ or dst_objects_names_ "
          "empty.");
    }
    TensorDescriptor* src_desc = nullptr;
    RETURN_IF_ERROR(GetTensorDescriptor(src_objects_names_[0], &src_desc));
    TensorDescriptor* dst_desc = nullptr;
    RETURN_IF_ERROR(GetTensorDescriptor(dst_objects_names_[0], &dst_desc));
    // Maps the reorder fragment's placeholders onto the base kernel's locals and tensor sizes.
    reorder_code_ = ReplaceAllInOnePass(
        reorder_code_, {{"SRC_X", "src_x"},
                        {"SRC_Y", "src_y"},
                        {"SRC_S", "src_s"},
                        {"SRC_B", "src_b"},
                        {"SRC_WIDTH", "args.src_tensor.Width()"},
                        {"SRC_HEIGHT", "args.src_tensor.Height()"},
                        {"SRC_SLICES", "args.src_tensor.Slices()"},
                        {"SRC_BATCH", "args.src_tensor.Batch()"},
                        {"DST_X", "X"},
                        {"DST_Y", "Y"},
                        {"DST_S", "S"},
                        {"DST_B", "B"},
                        {"DST_WIDTH", "args.dst_tensor.Width()"},
                        {"DST_HEIGHT", "args.dst_tensor.Height()"},
                        {"DST_SLICES", "args.dst_tensor.Slices()"},
                        {"DST_BATCH", "args.dst_tensor.Batch()"}});
    ASSIGN_OR_RETURN(
        code_, SubstitutePlaceholders(GetReorderBaseCode(*src_desc, *dst_desc),
                                      {reorder_code_}));
    if (const_expr_resolved_) {
      RETURN_IF_ERROR(ResolveConstExprPass(gpu_info, args_, &code_));
    }
    has_reorder_ = false;
  }
  std::map<std::string, LinkableContext> linkables;
  if (!elementwise_code_.empty()) {
    RETURN_IF_ERROR(DstNamesRequired(dst_objects_names_));
    TensorDescriptor* dst_desc = nullptr;
    RETURN_IF_ERROR(GetTensorDescriptor(dst_objects_names_[0], &dst_desc));
    // Keyed by destination 0, so only Writes to that object get the fragment.
    linkables[dst_objects_names_[0]] = {elementwise_code_, dst_desc};
  }
  if (!const_expr_resolved_) {
    RETURN_IF_ERROR(ResolveConstExprPass(gpu_info, args_, &code_));
    const_expr_resolved_ = true;
  }
  RETURN_IF_ERROR(ResolveSelectorsPass(gpu_info, linkables, args_, &code_));
  // Runs after selectors because KernelHead and the padding code from linking emit ucl:: calls.
  RETURN_IF_ERROR(ResolveSystemFunctionsPass(gpu_info, &code_));
  // Comments are stripped only after every expansion, just before the arguments are compiled.
  code_ = RemoveComments(code_);
  RETURN_IF_ERROR(args_.Compile(gpu_info, &code_));
  CalculateConstArgsSize();
  return absl::OkStatus();
}

// Appends the elementwise fragment of `operation` after this one, so its output becomes the fused
// output. The operation's arguments move into this one under a fresh suffix, and its extra tensor
// names are appended.
absl::Status GPUOperation::AddOperation(const GpuInfo& gpu_info,
                                        GPUOperation* operation) {
  // The operation's const expressions are resolved with its own arguments before renaming changes
  // their names.
  RETURN_IF_ERROR(
      ResolveConstExprPass(gpu_info, operation->args_, &operation->code_));
  if (!const_expr_resolved_) {
    RETURN_IF_ERROR(ResolveConstExprPass(gpu_info, args_, &code_));
    const_expr_resolved_ = true;
  }
  RETURN_IF_ERROR(DstNamesRequired(dst_objects_names_));
  RETURN_IF_ERROR(DstNamesRequired(operation->dst_objects_names_));
  TensorDescriptor* dst_desc = nullptr;
  RETURN_IF_ERROR(GetTensorDescriptor(dst_objects_names_[0], &dst_desc));
  TensorDescriptor* operation_dst_desc = nullptr;
  RETURN_IF_ERROR(operation->GetTensorDescriptor(
      operation->dst_objects_names_[0], &operation_dst_desc));
  // The written type is saved because the next line overwrites the descriptor, and this type still
  // declares the intermediate value.
  const DataType written_type = dst_desc->GetDataType();
  operation_dst_desc->CopyWithoutData(dst_desc);

  // Counts of 1 here and 2 in `operation` give 4, so the suffix is "_link4".
  link_count_ += operation->link_count_ + 1;
  const std::string suffix = LinkSuffix(link_count_);
  // The operation's intermediates get the suffix so they cannot clash with names already in this
  // fragment.
  std::string code =
      ReplaceAllInOnePass(operation->elementwise_code_,
                          {{"interm_value", "interm_value" + suffix}});
  operation->args_.RenameArgs(suffix, &code);
  // The suffix is added here to match the names RenameArgs gives.
  operation->second_input_name_ += suffix;
  if (!elementwise_code_.empty()) {
    // Only one second input can stay pending, so this one's is resolved into code before the
    // operation's is adopted.
    if (operation->elementwise_inputs_ == 2) {
      if (elementwise_inputs_ == 2) {
        RETURN_IF_ERROR(ResolveSecondElementwiseInput());
      }
      second_input_name_ = operation->second_input_name_;
      elementwise_inputs_ = 2;
    }
    // This fragment's output becomes interm, and the appended fragment reads it as its input.
    const std::string interm = "interm_value" + suffix;
    code = ReplaceAllInOnePass(code, {{"in_value", interm}});
    elementwise_code_ = ReplaceAllInOnePass(
        elementwise_code_,
        {{"out_value::scalar_type", ToUclDataType(written_type, 1)},
         {"out_value", interm}});
    // This fragment's "$0" becomes the declaration of interm. The appended code keeps its own "$0"
    // for the next link.
    elementwise_code_ = ReplaceAllInOnePass(
        elementwise_code_,
        {{"$0", absl::StrCat("\n ", ToUclDataType(written_type, 4), " ", interm,
                             ";\n")}});
    elementwise_code_ = absl::StrCat(elementwise_code_, "\n", code);
  } else {
    // With no fragment yet, the operation's fragment is adopted as it is, with its pending second
    // input.
    elementwise_code_ = code;
    elementwise_inputs_ = operation->elementwise_inputs_;
    second_input_name_ = operation->second_input_name_;
  }
  // src_tensor and dst_tensor are shared by both parts, so they are not merged.
  RETURN_IF_ERROR(args_.Merge(std::move(operation->args_), suffix,
                              {"src_tensor", "dst_tensor"}));
  // Index 0 names the shared tensor. Only the extra names are appended, suffixed.
  for (size_t i = 1; i < operation->src_objects_names_.size(); ++i) {
    src_objects_names_.push_back(operation->src_objects_names_[i] + suffix);
  }
  for (size_t i = 1; i < operation->dst_objects_names_.size(); ++i) {
    dst_objects_names_.push_back(operation->dst_objects_names_[i] + suffix);
  }
  return absl::OkStatus();
}

// Chains an earlier reorder, `operation`, in front of this one. `shape` is the intermediate
// tensor: this one's source and the earlier one's destination. Coordinates are derived backward,
// from this kernel's destination through the intermediate coordinates to the earlier source.
absl::Status GPUOperation::AddReorderOperation(const BHWC& shape,
                                               GPUOperation* operation) {
  if (src_objects_names_.empty() || operation->src_objects_names_.empty()) {
    return absl::InvalidArgumentError(
        "Invalid operation, src_objects_names_ or dst_objects_names_ empty.");
  }
  TensorDescriptor* src_desc = nullptr;
  RETURN_IF_ERROR(GetTensorDescriptor(src_objects_names_[0], &src_desc));
  TensorDescriptor* operation_src_desc = nullptr;
  RETURN_IF_ERROR(operation->GetTensorDescriptor(
      operation->src_objects_names_[0], &operation_src_desc));
  reorder_link_count_ += operation->reorder_link_count_ + 1;
  const std::string suffix = LinkSuffix(reorder_link_count_);
  const std::string xc = "xc" + suffix, yc = "yc" + suffix, sc = "sc" + suffix,
                    bc = "bc" + suffix;
  std::string declaration = absl::StrCat("  int ", xc, ", ", yc, ", ", sc);
  if (src_desc->HasAxis(Axis::BATCH)) absl::StrAppend(&declaration, ", ", bc);
  declaration += ";\n";
  const std::string width = absl::StrCat(shape.w);
  const std::string height = absl::StrCat(shape.h);
  // Slices hold 4 channels each, so 5 channels give 2.
  const std::string slices = absl::StrCat((shape.c + 3) / 4);
  const std::string batch = absl::StrCat(shape.b);
  // This reorder now computes the intermediate coordinates, and the intermediate sizes are fixed
  // numbers from `shape`.
  const std::string this_part =
      ReplaceAllInOnePass(reorder_code_, {{"SRC_X", xc},
                                          {"SRC_Y", yc},
                                          {"SRC_S", sc},
                                          {"SRC_B", bc},
                                          {"SRC_WIDTH", width},
                                          {"SRC_HEIGHT", height},
                                          {"SRC_SLICES", slices},
                                          {"SRC_BATCH", batch}});
  // The earlier reorder reads those intermediate coordinates as its destination.
  const std::string earlier_part =
      ReplaceAllInOnePass(operation->reorder_code_, {{"DST_X", xc},
                                                     {"DST_Y", yc},
                                                     {"DST_S", sc},
                                                     {"DST_B", bc},
                                                     {"DST_WIDTH", width},
                                                     {"DST_HEIGHT", height},
                                                     {"DST_SLICES", slices},
                                                     {"DST_BATCH", batch}});
  // The braces scope this part's locals away from the earlier part.
  reorder_code_ =
      absl::StrCat(declaration, "  {\n", this_part, "  }\n", earlier_part);
  // The fused kernel reads what the earlier reorder read.
  operation_src_desc->CopyWithoutData(src_desc);
  return absl::OkStatus();
}

// Characters IsWordChar rejects become '_', and "->" turns into a single '_'. When the result
// starts with a digit, "k" is put in front. An empty name gives "main_function".
std::string SanitizeKernelFunctionName(absl::string_view name) {
  if (name.empty()) return "main_function";
  std::string result;
  result.reserve(name.size() + 1);
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 2) == "->") {
      result += '_';
      ++i;
    } else {
      result += IsWordChar(name[i]) ? name[i] : '_';
    }
  }
  if (absl::ascii_isdigit(static_cast<unsigned char>(result[0]))) {
    result.insert(0, "k");
  }
  return result;
}

// Zeroes the lanes past the tensor's channels. With 6 channels in slice 1, lanes_left is 2, so z
// and w are zeroed and x and y kept. Lane x is never touched.
std::string ZeroPaddingLanesCode(const std::string& tensor_name,
                                 const std::string& value,
                                 const std::string& slice,
                                 const std::string& scalar_type) {
  const std::string zero = absl::StrCat("ucl::Init<", scalar_type, ">(0)");
  std::string c = absl::StrCat("{\n  int lanes_left = args.", tensor_name,
                               ".Channels() - ", slice, " * 4;\n");
  absl::StrAppend(&c, "  if (lanes_left < 2) ", value, ".y = ", zero, ";\n");
  absl::StrAppend(&c, "  if (lanes_left < 3) ", value, ".z = ", zero, ";\n");
  absl::StrAppend(&c, "  if (lanes_left < 4) ", value, ".w = ", zero, ";\n");
  return c + "}\n";
}

GPUOperation CreateGpuOperation(const OperationDef& definition,
                                ElementwiseDescriptor&& descriptor) {
  // The two shapes are equal, so the broadcast test below is false and the second input stays a
  // pending READ_SECOND_VALUE.
  const BHWC unused_shape(2, 2, 2, 2);
  return CreateGpuOperation(definition, std::move(descriptor), unused_shape,
                            unused_shape);
}

GPUOperation CreateGpuOperation(const OperationDef& definition,
                                ElementwiseDescriptor&& descriptor,
                                const BHWC& second_shape,
                                const BHWC& dst_shape) {
  GPUOperation op;
  op.elementwise_code_ = std::move(descriptor.code);
  op.elementwise_only_ = true;
  // A second input is handled only when there are at least two sources and the code reads
  // in2_value.
  if (definition.src_tensors.size() > 1 &&
      op.elementwise_code_.find("in2_value") != std::string::npos) {
    const TensorDescriptor& second = definition.src_tensors[1];
    const bool has_batch = second.HasAxis(Axis::BATCH);
    // Broadcasting is any axis of the second input that is smaller than the destination's. Batch
    // counts only when the second tensor has a batch axis.
    const bool broadcast = second_shape.w < dst_shape.w ||
                           second_shape.h < dst_shape.h ||
                           second_shape.c < dst_shape.c ||
                           (has_batch && second_shape.b < dst_shape.b);
    if (broadcast) {
      const auto coord = [](int size, int dst_size, const std::string& name,
                            int divisor) -> std::string {
        // Width 1 reads "0". Width 4 against 8 reads "(X_COORD % 4)". For channels, 5 against 8
        // uses 2 slices, giving "(S_COORD % 2)".
        if (size == 1) return "0";
        if (size != dst_size) {
          return absl::StrCat("(", name, " % ", divisor, ")");
        }
        return name;
      };
      std::string coords = absl::StrCat(
          coord(second_shape.w, dst_shape.w, "X_COORD", second_shape.w), ", ",
          coord(second_shape.h, dst_shape.h, "Y_COORD", second_shape.h), ", ",
          coord(second_shape.c, dst_shape.c, "S_COORD",
                (second_shape.c + 3) / 4));
      if (has_batch) {
        absl::StrAppend(&coords, ", ", second_shape.b != 1 ? "B_COORD" : "0");
      }
      std::string read = absl::StrCat(
          "args.src_tensor_1::type in2_value = args.src_tensor_1.Read(", coords,
          ");\n");
      // A single channel is copied to all four lanes.
      if (second_shape.c == 1) {
        read += "  in2_value.y = in2_value.x;\n";
        read += "  in2_value.z = in2_value.x;\n";
        read += "  in2_value.w = in2_value.x;\n";
      }
      // "$0" is the declaration point for later fusion, and the braces scope the fragment's
      // locals.
      op.elementwise_code_ = ReplaceAllInOnePass(
          absl::StrCat("$0{", read, op.elementwise_code_, "}"),
          {{"in2_value", "second_value"}});
      op.elementwise_inputs_ = 1;
    } else {
      // The marker is resolved by ResolveSecondElementwiseInput or replaced during fusion.
      op.elementwise_code_ =
          absl::StrCat("$0{READ_SECOND_VALUE", op.elementwise_code_, "}");
      op.elementwise_inputs_ = 2;
      op.second_input_name_ = "src_tensor_1";
    }
  } else {
    op.elementwise_code_ = absl::StrCat("$0{", op.elementwise_code_, "}");
    op.elementwise_inputs_ = 1;
  }
  // The descriptor's arguments are set first. Adding the tensors before this would have them
  // overwritten by the assignment.
  op.args_ = std::move(descriptor.args);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // Extra sources are named src_tensor_1, src_tensor_2 and so on.
  for (size_t i = 1; i < definition.src_tensors.size(); ++i) {
    op.AddSrcTensor(absl::StrCat("src_tensor_", i), definition.src_tensors[i]);
  }
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

// Needs at least one source and one destination in the definition. The reorder code is stored with
// its SRC_* and DST_* placeholders, and AssembleCode or AddReorderOperation fills them in.
GPUOperation CreateReorderGpuOperation(const OperationDef& definition,
                                       std::string&& reorder_code) {
  GPUOperation op;
  op.reorder_code_ = std::move(reorder_code);
  op.has_reorder_ = true;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

// Runs `first` and then `second`. Each replacement whose value is "LINK_VALUE" makes that name in
// the second fragment read the first fragment's output. Both operations are consumed, and the
// result has just src_tensor and dst_tensor with the second's destination descriptor.
absl::Status FuseElemWithElemInternal(
    const GpuInfo& /*gpu_info*/, GPUOperation&& first, GPUOperation&& second,
    const std::vector<std::pair<std::string, std::string>>& replacements,
    GPUOperation* result) {
  // A fresh link number above both counts keeps the suffix unused on either side.
  const int link = std::max(first.link_count_, second.link_count_) + 1;
  const std::string suffix = LinkSuffix(link);
  second.args_.RenameArgs(suffix, &second.elementwise_code_);
  RETURN_IF_ERROR(DstNamesRequired(first.dst_objects_names_));
  TensorDescriptor* first_dst = nullptr;
  RETURN_IF_ERROR(
      first.GetTensorDescriptor(first.dst_objects_names_[0], &first_dst));
  const std::string interm = "interm_value" + suffix;
  const std::string declaration = absl::StrCat(
      "\n ", ToUclDataType(first_dst->GetDataType(), 4), " ", interm, ";\n");
  std::string first_code = ReplaceAllInOnePass(
      first.elementwise_code_,
      {{"out_value::scalar_type", ToUclDataType(first_dst->GetDataType(), 1)},
       {"out_value", interm}});
  // The first fragment's "$0" becomes the declaration of interm. The second keeps its "$0" for
  // later fusion.
  first_code = ReplaceAllInOnePass(first_code, {{"$0", declaration}});
  std::vector<std::pair<std::string, std::string>> links = replacements;
  for (auto& [name, replacement] : links) {
    // For example, {"in_value", "LINK_VALUE"} makes the second fragment read interm instead of its
    // own input.
    if (replacement == "LINK_VALUE") replacement = interm;
  }
  // Pairs that do not name LINK_VALUE keep their literal value.
  std::string second_code = ReplaceAllInOnePass(
      second.elementwise_code_, {{"interm_value", "interm_value" + suffix}});
  second_code = ReplaceAllInOnePass(second_code, links);
  const std::string second_input = second.second_input_name_;

  *result = GPUOperation();
  result->elementwise_only_ = true;
  // A single pending input is recorded, so any READ_SECOND_VALUE marker has to be removed by the
  // replacements.
  result->elementwise_inputs_ = 1;
  result->grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  result->elementwise_code_ = absl::StrCat(first_code, "\n", second_code);
  result->link_count_ = link;
  result->src_objects_names_ = {"src_tensor"};
  result->dst_objects_names_ = {"dst_tensor"};
  // The first operation's arguments carry the shared src_tensor and dst_tensor.
  result->args_ = std::move(first.args_);
  TensorDescriptor* result_dst = nullptr;
  RETURN_IF_ERROR(result->GetTensorDescriptor("dst_tensor", &result_dst));
  TensorDescriptor* second_dst = nullptr;
  RETURN_IF_ERROR(second.GetTensorDescriptor("dst_tensor", &second_dst));
  // The fused output has the type and layout of the second operation's destination.
  second_dst->CopyWithoutData(result_dst);
  // The second input's name is passed along with the shared tensors in the list Merge is given.
  return result->args_.Merge(std::move(second.args_), suffix,
                             {"src_tensor", "dst_tensor", second_input});
}

absl::Status FuseSimpleElemWithSimpleElem(const GpuInfo& gpu_info,
                                          GPUOperation&& first,
                                          GPUOperation&& second,
                                          GPUOperation* result) {
  // The second operation reads the first's output as its input.
  return FuseElemWithElemInternal(gpu_info, std::move(first), std::move(second),
                                  {{"in_value", "LINK_VALUE"}}, result);
}

absl::Status Fuse2InputElemWithSimpleElemAsFirstInput(const GpuInfo& gpu_info,
                                                      GPUOperation&& simple,
                                                      GPUOperation&& two_input,
                                                      GPUOperation* result) {
  // in_value takes the simple result, and in2_value becomes in_value, the fused kernel's own
  // input. The two-input operation then gets (simple(x), x).
  return FuseElemWithElemInternal(gpu_info, std::move(simple),
                                  std::move(two_input),
                                  {{"in_value", "LINK_VALUE"},
                                   {"READ_SECOND_VALUE", ""},
                                   {"in2_value", "in_value"}},
                                  result);
}

absl::Status Fuse2InputElemWithSimpleElemAsSecondInput(const GpuInfo& gpu_info,
                                                       GPUOperation&& simple,
                                                       GPUOperation&& two_input,
                                                       GPUOperation* result) {
  // in2_value takes the simple result while in_value stays x, giving (x, simple(x)).
  return FuseElemWithElemInternal(
      gpu_info, std::move(simple), std::move(two_input),
      {{"READ_SECOND_VALUE", ""}, {"in2_value", "LINK_VALUE"}}, result);
}

absl::Status Fuse2InputElemWith2SimpleElem(const GpuInfo& gpu_info,
                                           GPUOperation&& first,
                                           GPUOperation&& second,
                                           GPUOperation&& two_input,
                                           GPUOperation* result) {
  // Raising `first` to the largest count keeps the two fusions' suffixes distinct. With counts 0,
  // 1 and 0, the temporary links as 2 and the result as 3.
  first.link_count_ =
      std::max({first.link_count_, second.link_count_, two_input.link_count_});
  GPUOperation temporary;
  RETURN_IF_ERROR(
      FuseElemWithElemInternal(gpu_info, std::move(first), std::move(two_input),
                               {{"in_value", "LINK_VALUE"}}, &temporary));
  // `second` fills the temporary's still-pending second operand, giving two_input(first(x),
  // second(x)).
  return FuseElemWithElemInternal(
      gpu_info, std::move(second), std::move(temporary),
      {{"READ_SECOND_VALUE", ""}, {"in2_value", "LINK_VALUE"}}, result);
}

}  // namespace sorvane
