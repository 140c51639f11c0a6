/*
 * Fuses two fully connected layers and the add of their outputs into one GPU kernel. TryFCFCAdd
 * finds a layer read only by an ADD whose other input comes from a second layer of the same kind,
 * and hands both to a CreateFCFCAdd overload. That overload checks the layers, uploads both weight
 * sets (float as buffer or texture, 8-bit as byte textures with dequantization constants),
 * generates the kernel, adds both biases and records the slice counts BindArguments checks. In the
 * kernel each x item owns one output slice and the y items split the input slices, summed through
 * local memory.
 */
#include "sorvane/common/tasks/special/fc_fc_add.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/special/pattern_checks.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/types.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Every refusal in TryFCFCAdd carries this message, either alone or after a creation error.
constexpr char kNotSuitable[] = "FCFCAdd not suitable.";

// Channels to vec4 slices, rounding up: 6 channels give 2.
int Slices(int channels) { return static_cast<int>(DivideRoundUp(channels, 4)); }

// Visits every weight slot of the 4x4 blocks of [o][1][1][i] weights with
// its (output, input) channel, in OIO4I4 order when `oio` holds, IOO4I4
// otherwise; channels past the real ones come as they are.
template <typename F>
void ForEachBlockSlot(const OHWI& shape, bool oio, F&& visit) {
  const int so_count = Slices(shape.o), si_count = Slices(shape.i);
  int64_t index = 0;
  const auto block = [&](int so, int si) {
    // Within a block the four outputs of one input channel are consecutive, at slot 4*ki+ko; with
    // o = 5 and i = 3 there are 2x1 blocks and 32 slots, and outputs 5-7 and input 3 are visited
    // too.
    for (int ki = 0; ki < 4; ++ki) {
      for (int ko = 0; ko < 4; ++ko) {
        visit(index++, 4 * so + ko, 4 * si + ki);
      }
    }
  };
  // OIO4I4 walks output slices outermost, one texture row per output slice; IOO4I4 walks input
  // slices outermost, matching the kernel's buffer index c*dst_slices+gid.
  if (oio) {
    for (int so = 0; so < so_count; ++so) {
      for (int si = 0; si < si_count; ++si) block(so, si);
    }
  } else {
    for (int si = 0; si < si_count; ++si) {
      for (int so = 0; so < so_count; ++so) block(so, si);
    }
  }
}

std::vector<uint8_t> RearrangeFloat(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType type, bool oio) {
  const OHWI& s = weights.shape;
  // Padded to whole slices on both sides; slots past the real channels stay zero.
  const int64_t count = int64_t{16} * Slices(s.o) * Slices(s.i);
  const bool f16 = type == DataType::FLOAT16;
  std::vector<uint8_t> bytes(count * (f16 ? 2 : 4), 0);
  ForEachBlockSlot(s, oio, [&](int64_t index, int o, int i) {
    // The index o*s.i+i relies on a single kernel position, which CheckLayerWeights enforces on
    // the creation path.
    const float value =
        o < s.o && i < s.i ? weights.data[static_cast<size_t>(o) * s.i + i]
                           : 0.0f;
    if (f16) {
      // Half weights are stored as their 16-bit pattern, 2 bytes per slot; float weights take 4.
      const uint16_t bits = half(value).bits;
      std::memcpy(bytes.data() + index * 2, &bits, 2);
    } else {
      std::memcpy(bytes.data() + index * 4, &value, 4);
    }
  });
  return bytes;
}

absl::Status CheckLayerWeights(const OHWI& shape) {
  // The weight layouts index by output and input channel alone.
  if (shape.h != 1 || shape.w != 1) {
    return absl::InvalidArgumentError(
        "Fully connected weights have one kernel position");
  }
  return absl::OkStatus();
}

// Checks both layers and the definition, and sets the slices the bound
// tensors must have.
template <DataType T>
absl::StatusOr<FCFCAdd> MakeOperation(const GpuInfo& gpu_info,
                                      const OperationDef& definition,
                                      const Tensor<OHWI, T>& weights0,
                                      const Tensor<OHWI, T>& weights1) {
  RETURN_IF_ERROR(CheckWeightsTensor(weights0));
  RETURN_IF_ERROR(CheckWeightsTensor(weights1));
  RETURN_IF_ERROR(CheckLayerWeights(weights0.shape));
  RETURN_IF_ERROR(CheckLayerWeights(weights1.shape));
  // Both layers add into one sum written to one destination, so their output channels must agree.
  if (weights0.shape.o != weights1.shape.o) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Both fully connected layers need the same output channels; they "
        "have ",
        weights0.shape.o, " and ", weights1.shape.o));
  }
  // The kernel reads src_tensors[0] and [1] and writes dst_tensors[0].
  if (definition.src_tensors.size() != 2 || definition.dst_tensors.size() != 1) {
    return absl::InvalidArgumentError(
        "The fused fully connected pair takes two sources and one "
        "destination");
  }
  // The callers fill src_slices_ and dst_slices_ after uploading the weights.
  return FCFCAdd(definition, gpu_info);
}

DataType WeightsType(CalculationsPrecision precision) {
  // F16 and F32_F16 both store half weights; only F32 keeps float ones.
  return precision == CalculationsPrecision::F32 ? DataType::FLOAT32
                                                 : DataType::FLOAT16;
}

void AddBiases(const GpuInfo& gpu_info, const OperationDef& definition,
               const Tensor<Linear, DataType::FLOAT32>& bias0,
               const Tensor<Linear, DataType::FLOAT32>& bias1, int channels,
               Arguments* args) {
  // Biases take the first source's data type, and both are padded to attr0's output count, which
  // MakeOperation made equal to attr1's.
  const DataType type = definition.src_tensors[0].GetDataType();
  args->AddObject("biases0", std::make_unique<TensorDescriptor>(
                                 CreateConstantLinearTensorDescriptor(
                                     gpu_info, type,
                                     PaddedBias(bias0, channels))));
  args->AddObject("biases1", std::make_unique<TensorDescriptor>(
                                 CreateConstantLinearTensorDescriptor(
                                     gpu_info, type,
                                     PaddedBias(bias1, channels))));
}

// Where the float weights live: buffers on Adreno, AMD and Mali.
bool FloatWeightsInBuffer(const GpuInfo& gpu_info) {
  // Of the vendors TryFCFCAdd accepts, only AMD gets the buffer layout.
  return gpu_info.IsAdreno() || gpu_info.IsAMD() || gpu_info.IsMali();
}

}  // namespace

std::vector<uint8_t> RearrangeFCWeightsToIOO4I4(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType type) {
  return RearrangeFloat(weights, type, /*oio=*/false);
}

std::vector<uint8_t> RearrangeFCWeightsToOIO4I4(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType type) {
  return RearrangeFloat(weights, type, /*oio=*/true);
}

std::vector<uint8_t> RearrangeFCWeightsToOIO4I4Bytes(
    const Tensor<OHWI, DataType::INT8>& weights) {
  const OHWI& s = weights.shape;
  // Slots start at 127, the stored byte for q = 0, so padding channels hold q = 0.
  std::vector<uint8_t> bytes(int64_t{16} * Slices(s.o) * Slices(s.i), 127);
  ForEachBlockSlot(s, /*oio=*/true, [&](int64_t index, int o, int i) {
    if (o >= s.o || i >= s.i) return;
    // -128 has no byte of its own: the stored range is symmetric.
    const int q = std::max<int>(weights.data[static_cast<size_t>(o) * s.i + i],
                                -127);
    // Stored as q+127: -127 gives 0, 0 gives 127, 127 gives 254.
    bytes[index] = static_cast<uint8_t>(q + 127);
  });
  return bytes;
}

FCFCAddDequantization GetFCFCAddDequantization(float scale,
                                               int32_t zero_point) {
  // For a read byte b the kernel's b*m + a equals scale*(b - 127 - zero_point) = scale*(q -
  // zero_point). Example: scale 0.5 and zero_point 3 give a = -65, and byte 130 (q = 3) gives 0.
  const double s = scale;
  return {scale,
          static_cast<float>(-s * (static_cast<double>(zero_point) + 127.0))};
}

// The group width depends on the vendor: 32 on Adreno (16 on 3xx), 8 on Intel, Nvidia and PowerVR,
// 16 otherwise.
FCFCAdd::FCFCAdd(const OperationDef& definition, const GpuInfo& gpu_info) {
  (void)definition;
  if (gpu_info.IsAdreno()) {
    work_group_size_.x = gpu_info.adreno_info.IsAdreno3xx() ? 16 : 32;
  } else if (gpu_info.IsIntel() || gpu_info.IsNvidia() ||
             gpu_info.IsPowerVR()) {
    work_group_size_.x = 8;
  } else {
    work_group_size_.x = 16;
  }
  // The y items split the input slices; the kernel's local array is sized wg_x by wg_y from these
  // values.
  work_group_size_.y = 4;
  work_group_size_.z = 1;
}

absl::Status FCFCAdd::UploadWeights(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    const std::string& name, DataType type, bool weights_are_buffer) {
  const int so = Slices(weights.shape.o), si = Slices(weights.shape.i);
  if (weights_are_buffer) {
    // Element (so, si) sits at index si*so_count+so and holds a whole 4x4 block, hence
    // element_size 16.
    std::vector<uint8_t> bytes = RearrangeFCWeightsToIOO4I4(weights, type);
    RETURN_IF_ERROR(CheckBufferBytes(static_cast<int64_t>(bytes.size())));
    auto buffer = std::make_unique<BufferDescriptor>();
    buffer->element_type = type;
    buffer->element_size = 16;
    buffer->memory_type = MemoryType::GLOBAL;
    buffer->size = static_cast<int>(bytes.size());
    buffer->data = std::move(bytes);
    args_.AddObject(name, std::move(buffer));
    return absl::OkStatus();
  }
  // 4*si texels wide and so tall; texel (4*si+ki, so) holds outputs 4*so..4*so+3 of input channel
  // 4*si+ki.
  RETURN_IF_ERROR(CheckTexture2dSize(gpu_info, int64_t{4} * si, so));
  const std::vector<uint8_t> bytes = RearrangeFCWeightsToOIO4I4(weights, type);
  args_.AddObject(name, std::make_unique<TensorDescriptor>(
                            CreateConstantHWVec4TensorDescriptor(
                                type, TensorStorageType::TEXTURE_2D, 4 * si,
                                so, bytes.data())));
  return absl::OkStatus();
}

absl::Status FCFCAdd::UploadQuantizedWeights(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::INT8>& weights,
    float scale, int32_t zero_point, int layer, DataType type) {
  // Always a UINT8 texture in OIO4I4 order; the two constants are named q<layer>_m and q<layer>_a
  // and use the calculation type.
  const int so = Slices(weights.shape.o), si = Slices(weights.shape.i);
  RETURN_IF_ERROR(CheckTexture2dSize(gpu_info, int64_t{4} * si, so));
  const std::vector<uint8_t> bytes = RearrangeFCWeightsToOIO4I4Bytes(weights);
  args_.AddObject(absl::StrCat("weights", layer),
                  std::make_unique<TensorDescriptor>(
                      CreateConstantHWVec4TensorDescriptor(
                          DataType::UINT8, TensorStorageType::TEXTURE_2D,
                          4 * si, so, bytes.data())));
  const FCFCAddDequantization q = GetFCFCAddDequantization(scale, zero_point);
  args_.AddFloat(absl::StrCat("q", layer, "_m"), q.m, type);
  args_.AddFloat(absl::StrCat("q", layer, "_a"), q.a, type);
  return absl::OkStatus();
}

std::string FCFCAdd::GetFCFCAddKernelCode(const OperationDef& definition,
                                          const GpuInfo& gpu_info,
                                          bool weights_are_buffer,
                                          bool quantized_0, bool quantized_1) {
  (void)gpu_info;
  AddSrcTensor("src_tensor_0", definition.src_tensors[0]);
  AddSrcTensor("src_tensor_1", definition.src_tensors[1]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const int wg_x = work_group_size_.x, wg_y = work_group_size_.y;
  // Both layers read position (0, 0) of batch 0.
  const auto batch = [](const TensorDescriptor& desc) {
    return desc.HasAxis(Axis::BATCH) ? std::string(", 0") : std::string();
  };
  std::string c = "MAIN_FUNCTION($0) {\n";
  // gid is the output slice and tid.y the item's first input slice; s starts at zero even for
  // items past the last slice.
  c += "  int gid = ucl::GetGlobalId<0>();\n"
       "  int2 tid;\n"
       "  tid.x = ucl::GetLocalId<0>();\n"
       "  tid.y = ucl::GetLocalId<1>();\n"
       "  AccType s = ucl::Init<AccType>(0.0f);\n"
       "  if (gid < args.dst_tensor.Slices()) {\n";
  const bool quantized[2] = {quantized_0, quantized_1};
  // Both layers add into the same s, which is how the ADD is fused.
  for (int layer = 0; layer < 2; ++layer) {
    const std::string src = absl::StrCat("args.src_tensor_", layer);
    const std::string weights = absl::StrCat("args.weights", layer);
    // Input slices strided by wg_y: with wg_y = 4 and 10 slices, tid.y = 1 takes slices 1, 5 and
    // 9.
    absl::StrAppend(&c, "    for (int c = tid.y; c < ", src,
                    ".Slices(); c += ", wg_y, ") {\n", "      Type v = ", src,
                    ".Read(0, 0, c",
                    batch(definition.src_tensors[layer]), ");\n",
                    "      Type w0, w1, w2, w3;\n");
    if (weights_are_buffer && !quantized[layer]) {
      // c*dst_slices+gid picks the IOO4I4 block of input slice c and output slice gid, so the
      // destination's slice count must equal the weights' output slices.
      absl::StrAppend(&c, "      ", weights,
                      ".ReadVec16AsVec4x4(w0, w1, w2, w3, c * "
                      "args.dst_tensor.Slices() + gid);\n");
    } else {
      for (int k = 0; k < 4; ++k) {
        // w_k holds the weights from input channel 4c+k to the four outputs of slice gid, so
        // v.x*w0+v.y*w1+v.z*w2+v.w*w3 is one input slice's share.
        absl::StrAppend(&c, "      w", k, " = ", weights, ".Read<SType>(4 * c + ",
                        k, ", gid);\n");
      }
    }
    if (quantized[layer]) {
      for (int k = 0; k < 4; ++k) {
        // Dequantizes each read weight as w*m + a.
        absl::StrAppend(&c, "      w", k, " = w", k, " * args.q", layer,
                        "_m + args.q", layer, "_a;\n");
      }
    }
    c += "      Type partial = v.x * w0 + v.y * w1 + v.z * w2 + v.w * w3;\n"
         "      s += ucl::Convert<AccType>(partial);\n"
         "    }\n";
  }
  c += "  }\n";
  absl::StrAppend(&c, "  __local AccType temp[", wg_x, "][", wg_y, "];\n");
  // Every item stores its sum and reaches the barrier before the out-of-range ones return, so no
  // item skips it.
  c += "  temp[tid.x][tid.y] = s;\n"
       "  ucl::SyncThreads<WorkGroup, Local>();\n"
       "  if (gid >= args.dst_tensor.Slices()) return;\n"
       "  if (tid.y == 0) {\n";
  // Row 0 adds rows 1..wg_y-1 to its own s; with wg_y = 4 that is temp[tid.x][1..3].
  for (int row = 1; row < wg_y; ++row) {
    absl::StrAppend(&c, "    s += temp[tid.x][", row, "];\n");
  }
  // Only the tid.y == 0 item adds the two biases and writes position (0, 0) of slice gid.
  absl::StrAppend(
      &c,
      "    Type r0 = ucl::Convert<Type>(s) + args.biases0.Read(gid) + "
      "args.biases1.Read(gid);\n",
      "    args.dst_tensor.Write(r0, 0, 0, gid",
      batch(definition.dst_tensors[0]), ");\n", "  }\n}\n");
  const DataType type = WeightsType(definition.precision);
  // Sums are half only for F16; F32_F16 keeps half weights but accumulates in float.
  const DataType acc = definition.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  return ReplaceAllInOnePass(c, {{"AccType", ToUclDataType(acc, 4)},
                                 {"SType", ToUclDataType(type, 1)},
                                 {"Type", ToUclDataType(type, 4)}});
}

// The bound tensors must have the slices the weights were laid out for: weights with 10 input
// channels need a 3-slice source.
absl::Status FCFCAdd::BindArguments(ArgumentsBinder* /*args*/) {
  if (src_tensors_.size() < 2 || dst_tensors_.empty() ||
      src_tensors_[0] == nullptr || src_tensors_[1] == nullptr ||
      dst_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError(
        "The fused fully connected pair has a source or destination unbound");
  }
  for (int layer = 0; layer < 2; ++layer) {
    if (src_tensors_[layer]->Slices() != src_slices_[layer]) {
      return absl::FailedPreconditionError(absl::StrCat(
          "Fully connected layer ", layer, " takes ", src_slices_[layer],
          " source slices; the bound tensor has ",
          src_tensors_[layer]->Slices()));
    }
  }
  if (dst_tensors_[0]->Slices() != dst_slices_) {
    return absl::FailedPreconditionError(absl::StrCat(
        "The fused fully connected pair gives ", dst_slices_,
        " slices; the bound destination has ", dst_tensors_[0]->Slices()));
  }
  return absl::OkStatus();
}

Vec3<int> FCFCAdd::GetGridSize() const {
  // With no destination bound the grid is empty.
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  // One x item per output slice.
  return Vec3<int>(dst_tensors_[0]->Slices(), 1, 1);
}

void FCFCAdd::GetPossibleKernelWorkGroups(
    TuningType /*tuning_type*/, const GpuInfo& /*gpu_info*/,
    const KernelInfo& /*kernel_info*/,
    std::vector<Vec3<int>>* work_groups) const {
  // Only the fixed size is offered, because the local array temp is generated with these
  // dimensions.
  work_groups->push_back(work_group_size_);
}

absl::StatusOr<FCFCAdd> CreateFCFCAdd(const GpuInfo& gpu_info,
                                      const OperationDef& definition,
                                      const FullyConnectedAttributes& attr0,
                                      const FullyConnectedAttributes& attr1) {
  ASSIGN_OR_RETURN(FCFCAdd op, MakeOperation(gpu_info, definition,
                                             attr0.weights, attr1.weights));
  // Both layers share the layout, weight type and kernel flags.
  const bool in_buffer = FloatWeightsInBuffer(gpu_info);
  const DataType type = WeightsType(definition.precision);
  RETURN_IF_ERROR(
      op.UploadWeights(gpu_info, attr0.weights, "weights0", type, in_buffer));
  RETURN_IF_ERROR(
      op.UploadWeights(gpu_info, attr1.weights, "weights1", type, in_buffer));
  op.code_ = op.GetFCFCAddKernelCode(definition, gpu_info, in_buffer, false,
                                     false);
  AddBiases(gpu_info, definition, attr0.bias, attr1.bias, attr0.weights.shape.o,
            &op.args_);
  // Recorded for BindArguments to compare with the bound tensors.
  op.src_slices_[0] = Slices(attr0.weights.shape.i);
  op.src_slices_[1] = Slices(attr1.weights.shape.i);
  op.dst_slices_ = Slices(attr0.weights.shape.o);
  return op;
}

absl::StatusOr<FCFCAdd> CreateFCFCAdd(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedInt8Attributes& attr0,
    const FullyConnectedInt8Attributes& attr1) {
  // The byte weight textures are made only for these APIs.
  if (!gpu_info.IsApiOpenCl() && !gpu_info.IsGlsl() && !gpu_info.IsApiMetal()) {
    return absl::UnimplementedError(
        "8-bit weights textures are made only for OpenCL, Vulkan, OpenGL and "
        "Metal");
  }
  ASSIGN_OR_RETURN(FCFCAdd op, MakeOperation(gpu_info, definition,
                                             attr0.weights, attr1.weights));
  const DataType type = WeightsType(definition.precision);
  RETURN_IF_ERROR(op.UploadQuantizedWeights(gpu_info, attr0.weights,
                                            attr0.scale, attr0.zero_point, 0,
                                            type));
  RETURN_IF_ERROR(op.UploadQuantizedWeights(gpu_info, attr1.weights,
                                            attr1.scale, attr1.zero_point, 1,
                                            type));
  // Quantized layers always use textures, so the buffer flag is false.
  op.code_ = op.GetFCFCAddKernelCode(definition, gpu_info, false, true, true);
  AddBiases(gpu_info, definition, attr0.bias, attr1.bias, attr0.weights.shape.o,
            &op.args_);
  op.src_slices_[0] = Slices(attr0.weights.shape.i);
  op.src_slices_[1] = Slices(attr1.weights.shape.i);
  op.dst_slices_ = Slices(attr0.weights.shape.o);
  return op;
}

absl::Status TryFCFCAdd(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  const absl::Status not_suitable = absl::NotFoundError(kNotSuitable);
  // Only Intel, Nvidia and AMD GPUs are matched.
  if (!gpu_info.IsIntel() && !gpu_info.IsNvidia() && !gpu_info.IsAMD()) {
    return not_suitable;
  }
  // 1 for float layers and 2 for 8-bit ones; both layers must share a kind, since each
  // CreateFCFCAdd overload takes two layers of one kind.
  const auto layer_kind = [](const Node* node) -> int {
    if (node == nullptr) return 0;
    const OperationType type = OperationTypeFromString(node->operation.type);
    if (type == OperationType::FULLY_CONNECTED) return 1;
    if (type == OperationType::FULLY_CONNECTED_INT8) return 2;
    return 0;
  };
  // One input of one position: the kernel reads (0, 0) of batch 0 only.
  const auto single_position_input = [&](const Node* node) -> Value* {
    const std::vector<Value*> inputs = graph.FindInputs(node->id);
    if (inputs.size() != 1) return nullptr;
    const BHWC& s = inputs[0]->tensor.shape;
    return s.b == 1 && s.h == 1 && s.w == 1 ? inputs[0] : nullptr;
  };
  const Node* first = graph.GetNode(first_node_id);
  const int kind = layer_kind(first);
  // A node another pattern has taken never starts one.
  if (kind == 0 || consumed_nodes->count(first->id) != 0) return not_suitable;
  Value* input0 = single_position_input(first);
  if (input0 == nullptr) return not_suitable;
  const std::vector<Value*> first_outputs = graph.FindOutputs(first->id);
  if (first_outputs.empty()) return not_suitable;
  // The first layer's output must feed the add and nothing else.
  const std::vector<Node*> consumers = graph.FindConsumers(first_outputs[0]->id);
  if (consumers.size() != 1 || consumers[0] == nullptr) return not_suitable;
  const Node* add = consumers[0];
  if (consumed_nodes->count(add->id) != 0 ||
      OperationTypeFromString(add->operation.type) != OperationType::ADD) {
    return not_suitable;
  }
  const std::vector<Value*> add_inputs = graph.FindInputs(add->id);
  if (add_inputs.size() != 2) return not_suitable;
  // The add's other input; an add of one value with itself has none.
  Value* other = add_inputs[0] == first_outputs[0] ? add_inputs[1]
                                                   : add_inputs[0];
  if (other == first_outputs[0]) return not_suitable;
  // The second layer produces the add's other input, differs from the first and has the same kind.
  const Node* second = graph.FindProducer(other->id);
  if (second == nullptr || second->id == first->id ||
      layer_kind(second) != kind || consumed_nodes->count(second->id) != 0) {
    return not_suitable;
  }
  Value* input1 = single_position_input(second);
  if (input1 == nullptr) return not_suitable;
  const std::vector<Value*> add_outputs = graph.FindOutputs(add->id);
  if (add_outputs.empty()) return not_suitable;

  FusedPattern pattern;
  pattern.nodes = {first->id, second->id, add->id};
  pattern.inputs = {input0, input1};
  pattern.outputs = add_outputs;
  pattern.name = absl::StrCat("fully_connected_x2_and_add_", first->id, "_",
                              second->id, "_", add->id);
  pattern.not_suitable = kNotSuitable;
  // The second layer's output too must be read by the add alone: the
  // fused kernel never writes it.
  RETURN_IF_ERROR(CheckPatternIsClosed(graph, pattern));

  OperationDef definition;
  definition.precision = precision;
  // Inputs enter src_tensors as first then second, matching the kernel's layer indices; any value
  // without a descriptor refuses.
  for (const Value* value : {input0, input1, add_outputs[0]}) {
    auto it = tensor_descriptors.find(value->id);
    if (it == tensor_descriptors.end()) return not_suitable;
    (value == add_outputs[0] ? definition.dst_tensors : definition.src_tensors)
        .push_back(it->second);
  }
  absl::StatusOr<FCFCAdd> op = absl::NotFoundError(kNotSuitable);
  if (kind == 1) {
    const auto* attr0 =
        first->operation.TryGetAttributes<FullyConnectedAttributes>();
    const auto* attr1 =
        second->operation.TryGetAttributes<FullyConnectedAttributes>();
    if (attr0 == nullptr || attr1 == nullptr) return not_suitable;
    // Checked here as well, so a mismatch is a plain refusal instead of InvalidArgument.
    if (attr0->weights.shape.o != attr1->weights.shape.o) return not_suitable;
    op = CreateFCFCAdd(gpu_info, definition, *attr0, *attr1);
  } else {
    const auto* attr0 =
        first->operation.TryGetAttributes<FullyConnectedInt8Attributes>();
    const auto* attr1 =
        second->operation.TryGetAttributes<FullyConnectedInt8Attributes>();
    if (attr0 == nullptr || attr1 == nullptr) return not_suitable;
    if (attr0->weights.shape.o != attr1->weights.shape.o) return not_suitable;
    op = CreateFCFCAdd(gpu_info, definition, *attr0, *attr1);
  }
  // Creation errors become NotFound with the not-suitable message appended, so every refusal has
  // one code.
  if (!op.ok()) {
    return absl::NotFoundError(
        absl::StrCat(op.status().message(), ": ", kNotSuitable));
  }
  // Only CommitPattern receives consumed_nodes and gpu_subgraph, so each earlier return leaves
  // both as they were.
  return CommitPattern(graph, pattern,
                       std::make_unique<FCFCAdd>(std::move(*op)),
                       consumed_nodes, gpu_subgraph);
}

}  // namespace sorvane
