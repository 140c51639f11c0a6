/*
 * Turns a GraphFloat32 into one ShaderCode per remaining node and hands each to a callback.
 * CompilerImpl::Compile copies the graph and checks that every batch is 1, then runs fixed steps
 * on that copy. Code generation replaces each node's attributes with CompiledNodeAttributes,
 * fusion merges nodes, MakeValueObjects gives each value a shared Object in objects_, PlaceObjects
 * sets workloads and picks texture or buffer storage, and EmitShaders assigns bindings and builds
 * the source. Each step reads what the earlier ones wrote, and the first failing step's status is
 * returned.
 */
#include "delegates/gpu/vulkan/compiler.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/model_transformer.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/compiler/compiled_node.h"
#include "delegates/gpu/vulkan/compiler/fuse_auto_input.h"
#include "delegates/gpu/vulkan/compiler/fuse_auto_output_with_inline.h"
#include "delegates/gpu/vulkan/compiler/fuse_inplace.h"
#include "delegates/gpu/vulkan/compiler/remove_unused_inplace_updates.h"
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Ceiling division for a positive d: 6 channels over 4 gives 2; the result is narrowed to
// uint32_t.
uint32_t DivideRoundUp(int64_t n, int64_t d) {
  return static_cast<uint32_t>((n + d - 1) / d);
}

// Whether an object's size is beyond the GPU's 2-D image limits.
struct ExceedSizeChecker {
  // A one-dimensional size is checked against the width limit alone.
  bool operator()(size_t v) const { return v > max_size.x; }
  bool operator()(const Vec2<uint32_t>& v) const {
    return v.x > max_size.x || v.y > max_size.y;
  }
  bool operator()(const Vec3<uint32_t>& v) const {
    // The third dimension counts layers of a 2-D image array.
    return v.x > max_size.x || v.y > max_size.y || v.z > max_z_size;
  }

  Vec2<uint64_t> max_size;
  uint64_t max_z_size;
};

// Checks the object's size, whichever of the three forms it holds, against the device's image
// width, height and array-layer limits.
bool ExceedsMaxSize(const Object& object, const GpuInfo& gpu_info) {
  ExceedSizeChecker checker;
  checker.max_size = Vec2<uint64_t>(gpu_info.GetMaxImage2DWidth(),
                                    gpu_info.GetMaxImage2DHeight());
  checker.max_z_size = gpu_info.GetMaxImage2DArrayLayers();
  return std::visit(checker, object.size);
}

ObjectType ChooseFastestObjectType(const GpuInfo& gpu_info) {
  return gpu_info.IsAdreno() ? ObjectType::TEXTURE : ObjectType::BUFFER;
}

ObjectType ChooseFastestRefObjectType(const GpuInfo& gpu_info,
                                      const CompilationOptions& options) {
  // Reference objects are buffers when IsAdreno() is false; otherwise they are textures for
  // kAdreno630, and for other models only when precision loss is allowed.
  if (!gpu_info.IsAdreno()) return ObjectType::BUFFER;
  if (gpu_info.adreno_info.adreno_gpu == AdrenoGpu::kAdreno630) {
    return ObjectType::TEXTURE;
  }
  return options.allow_precision_loss ? ObjectType::TEXTURE
                                      : ObjectType::BUFFER;
}

std::array<int64_t, 4> ShapeOf(const Value& value) {
  const BHWC& s = value.tensor.shape;
  return {s.b, s.h, s.w, s.c};
}

class CompilerImpl : public Compiler {
 public:
  CompilerImpl(const NodeShader* node_shader, const GpuInfo* gpu_info,
               const CompilationOptions& options)
      : node_shader_(*node_shader), gpu_info_(*gpu_info), options_(options) {
    if (options_.preferred_object_type == ObjectType::UNKNOWN) {
      options_.preferred_object_type = ChooseFastestObjectType(*gpu_info);
    }
    if (options_.reference_object_type == ObjectType::UNKNOWN) {
      options_.reference_object_type =
          ChooseFastestRefObjectType(*gpu_info, options);
    }
  }

  absl::Status Compile(const GraphFloat32& graph,
                       const std::unordered_set<int>& tflite_graph_io,
                       const ShaderCodeCallback& callback) final;

 private:
  absl::Status GenerateNodeCode(const GraphFloat32& graph);
  absl::Status Fuse(const std::unordered_set<int>& tflite_graph_io);
  void MakeValueObjects(const GraphFloat32& graph,
                        const std::unordered_set<int>& tflite_graph_io);
  absl::Status PlaceObjects();
  absl::Status EmitShaders(const ShaderCodeCallback& callback);

  const NodeShader& node_shader_;
  const GpuInfo& gpu_info_;
  CompilationOptions options_;
  // Working copy of each Compile's graph; the caller's graph is taken as const and left as it is.
  GraphFloat32 compiled_graph_;
  // The object of every value of one compilation, shared by its readers
  // and its writer.
  absl::flat_hash_map<ValueId, Object> objects_;
};

absl::Status CompilerImpl::Compile(
    const GraphFloat32& graph, const std::unordered_set<int>& tflite_graph_io,
    const ShaderCodeCallback& callback) {
  // Cleared because one compiler can run Compile more than once and objects_ is keyed by value id.
  objects_.clear();
  if (absl::Status status = CopyGraph(graph, &compiled_graph_); !status.ok()) {
    return status;
  }
  if (options_.dynamic_batch) {
    // Only the copy's batch is forced to 1; node shaders still see the shapes of the given graph.
    for (Value* value : compiled_graph_.values()) value->tensor.shape.b = 1;
  }
  // Workloads and node shaders address batch 0 only: a larger batch would
  // leave the rest uncomputed.
  for (const Value* value : compiled_graph_.values()) {
    if (value->tensor.shape.b != 1) {
      // Without dynamic_batch, a value 3 of batch 2 fails here with "Value 3 has batch 2; only
      // batch 1 is supported".
      return absl::FailedPreconditionError(
          absl::StrCat("Value ", value->id, " has batch ",
                       value->tensor.shape.b, "; only batch 1 is supported"));
    }
  }
  if (absl::Status status = GenerateNodeCode(graph); !status.ok()) {
    return status;
  }
  if (absl::Status status = Fuse(tflite_graph_io); !status.ok()) {
    return status;
  }
  MakeValueObjects(graph, tflite_graph_io);
  if (absl::Status status = PlaceObjects(); !status.ok()) return status;
  return EmitShaders(callback);
}

absl::Status CompilerImpl::GenerateNodeCode(const GraphFloat32& graph) {
  for (Node* node : compiled_graph_.nodes()) {
    CompiledNodeAttributes attr;
    // Starts as just this node; fusion can merge other nodes' indices in, and the shader's name is
    // built from them.
    attr.node_indices.push_back(node->id);
    NodeShader::GenerationContext ctx = {
        &gpu_info_, options_, node->operation.type, node->operation.attributes,
        {},         {}};
    // Shapes of the graph given, so that dynamic_batch leaves the batch the
    // node shaders see alone.
    for (const Value* input : graph.FindInputs(node->id)) {
      ctx.input_shapes.push_back(ShapeOf(*input));
    }
    for (const Value* output : graph.FindOutputs(node->id)) {
      ctx.output_shapes.push_back(ShapeOf(*output));
      // A zero dimension in an output, such as 1x0x4x4, gives a product of 0 and fails before the
      // node shader runs.
      if (output->tensor.shape.DimensionsProduct() == 0) {
        return absl::InvalidArgumentError(
            absl::StrCat("Node ", node->id, " (", node->operation.type,
                         ") has an empty output"));
      }
    }
    if (absl::Status status = node_shader_.GenerateCode(ctx, &attr.code);
        !status.ok()) {
      return status;
    }
    // From here on, the node's attributes are its compiled form; PlaceObjects and EmitShaders read
    // them back through GetCompiledAttributes.
    node->operation.attributes = std::move(attr);
  }
  return absl::OkStatus();
}

absl::Status CompilerImpl::Fuse(
    const std::unordered_set<int>& tflite_graph_io) {
  ModelTransformer transformer(&compiled_graph_);
  // The model's inputs and outputs stay in memory even where other nodes
  // read them: the caller reads every model output.
  absl::flat_hash_set<ValueId> kept;
  // tflite_graph_io holds tensor refs, not value ids, so values are matched through tensor.ref.
  for (const Value* value : compiled_graph_.values()) {
    if (tflite_graph_io.count(static_cast<int>(value->tensor.ref)) != 0) {
      kept.insert(value->id);
    }
  }
  // At half precision a value a fusion keeps in the shader is the float16
  // value it would be stored as: otherwise one value read along two roads
  // is two numbers, and mean(x^2) - mean(x)^2 of one channel goes negative
  // under its rsqrt.
  const bool round_to_half = options_.allow_precision_loss;
  // The fusions run in this order, each only after the previous one applied; fuse_auto_input also
  // needs its own option.
  if (options_.fuse_operations) {
    FuseAutoOutputWithInline fuse_inline(round_to_half, &kept);
    if (!transformer.Apply("fuse_auto_with_inline", &fuse_inline)) {
      return absl::InternalError("fuse_auto_with_inline failed");
    }
    FuseInplaceUpdate fuse_inplace(round_to_half, &kept);
    if (!transformer.Apply("fuse_inplace_update", &fuse_inplace)) {
      return absl::InternalError("fuse_inplace failed");
    }
    if (options_.fuse_auto_input) {
      FuseAutoInput fuse_auto_input(round_to_half, &kept);
      if (!transformer.Apply("fuse_auto_input", &fuse_auto_input)) {
        return absl::InternalError("fuse_auto_input failed");
      }
    }
  }
  // Runs whether or not fusion is enabled.
  RemoveUnusedInplaceUpdates remove_inplace_updates;
  if (!transformer.Apply("remove_inplace_updates", &remove_inplace_updates)) {
    return absl::InternalError("remove_inplace_updates failed");
  }
  return absl::OkStatus();
}

void CompilerImpl::MakeValueObjects(
    const GraphFloat32& graph, const std::unordered_set<int>& tflite_graph_io) {
  // Runs after fusion, so only values still in the copy get objects.
  for (const Value* value : compiled_graph_.values()) {
    Object object;
    object.access = AccessType::READ_WRITE;
    object.data_type = value->tensor.type;
    object.object_type = ObjectType::UNKNOWN;
    object.binding = 0;
    const BHWC& shape = value->tensor.shape;
    // Channels are packed four to a slice: a 1x5x7x6 value becomes 7 wide, 5 high and ceil(6/4) *
    // 1 = 2 deep.
    object.size = Vec3<uint32_t>(
        static_cast<uint32_t>(shape.w), static_cast<uint32_t>(shape.h),
        DivideRoundUp(shape.c, 4) * static_cast<uint32_t>(shape.b));
    object.object = ObjectRef{value->id};
    // Graph inputs, graph outputs and kept model tensors are fixed as BUFFER, which PlaceObjects
    // never changes.
    if (graph.IsGraphInput(value->id) || graph.IsGraphOutput(value->id) ||
        tflite_graph_io.count(static_cast<int>(value->tensor.ref)) != 0) {
      object.object_type = ObjectType::BUFFER;
    } else if (options_.allow_precision_loss) {
      // Other values may be narrowed to float16 when precision loss is allowed.
      MaybeConvertToFloat16(&object);
    }
    objects_[value->id] = std::move(object);
  }
}

absl::Status CompilerImpl::PlaceObjects() {
  for (Node* node : compiled_graph_.nodes()) {
    CompiledNodeAttributes& attr = *GetCompiledAttributes(node);
    const std::vector<Value*> outputs = compiled_graph_.FindOutputs(node->id);
    // A node shader that leaves the workload zero gets one thread per output pixel and channel
    // slice: a 1x4x4x6 output gives (4, 4, 2).
    if (IsZero(attr.code.workload)) {
      if (outputs.empty()) {
        return absl::InvalidArgumentError(
            absl::StrCat("Node ", node->id, " (", node->operation.type,
                         ") has neither a workload nor an output"));
      }
      const BHWC& shape = outputs[0]->tensor.shape;
      for (const Value* output : outputs) {
        // The derived workload fits every output only if all of them share the first output's
        // shape.
        if (!(output->tensor.shape == shape)) {
          return absl::FailedPreconditionError(
              "Workload uint3() requires all output sizes to match");
        }
      }
      attr.code.workload = Vec3<uint32_t>(static_cast<uint32_t>(shape.w),
                                          static_cast<uint32_t>(shape.h),
                                          DivideRoundUp(shape.c, 4));
    }

    // Texture slots are counted per node, against the GPU's limit on image arguments.
    int num_textures = 0;
    const auto set_object_type = [&](Object* object) {
      // BUFFER is final: once any node turns a value's object into a buffer, it stays a buffer for
      // every other node that uses it.
      if (object->object_type == ObjectType::BUFFER) return;
      const bool is_ref = std::holds_alternative<ObjectRef>(object->object);
      // TEXTURE needs a free slot, a size within the image limits, and either an existing TEXTURE
      // type or a texture preference for this kind of object, reference or not.
      if (num_textures < gpu_info_.GetMaxImageArguments() &&
          !ExceedsMaxSize(*object, gpu_info_) &&
          (object->object_type == ObjectType::TEXTURE ||
           (is_ref && options_.reference_object_type == ObjectType::TEXTURE) ||
           (!is_ref &&
            options_.preferred_object_type == ObjectType::TEXTURE))) {
        object->object_type = ObjectType::TEXTURE;
        ++num_textures;
      } else {
        // An object that fails any condition falls back to BUFFER, including a TEXTURE value once
        // this node's slots run out.
        object->object_type = ObjectType::BUFFER;
      }
    };
    // The node's own objects claim texture slots before its inputs and outputs do.
    for (auto& [name, object] : attr.code.objects) {
      if (options_.allow_precision_loss) MaybeConvertToFloat16(&object);
      set_object_type(&object);
    }
    for (const Value* input : compiled_graph_.FindInputs(node->id)) {
      // objects_ is shared, so a value's final type is settled across all nodes; EmitShaders
      // copies objects only after every node is placed, so readers and writer agree.
      set_object_type(&objects_[input->id]);
    }
    for (const Value* output : outputs) {
      set_object_type(&objects_[output->id]);
    }
  }
  return absl::OkStatus();
}

absl::Status CompilerImpl::EmitShaders(const ShaderCodeCallback& callback) {
  const ShaderCodegen codegen(options_, gpu_info_);
  for (Node* node : compiled_graph_.nodes()) {
    CompiledNodeAttributes& attr = *GetCompiledAttributes(node);
    // Nothing would write the node's outputs.
    if (attr.code.source_code.empty()) {
      return absl::InternalError(absl::StrCat(
          "Node ", node->id, " (", node->operation.type, ") has no code"));
    }
    for (const Value* input : compiled_graph_.FindInputs(node->id)) {
      // Copies of the shared object, so the access can be set per use: READ for inputs, WRITE for
      // outputs.
      Object object = objects_[input->id];
      object.access = AccessType::READ;
      attr.inputs.push_back(std::move(object));
    }
    for (const Value* output : compiled_graph_.FindOutputs(node->id)) {
      Object object = objects_[output->id];
      object.access = AccessType::WRITE;
      attr.outputs.push_back(std::move(object));
      attr.output_channels.push_back(output->tensor.shape.c);
    }

    uint32_t binding = 0;
    // Textures are bound first, then buffers; within each pass come inputs, then outputs, then the
    // node's own objects. A texture input, a buffer input, a buffer output and a texture object
    // get bindings 0, 2, 3 and 1.
    for (ObjectType type : {ObjectType::TEXTURE, ObjectType::BUFFER}) {
      for (Object& object : attr.inputs) {
        if (object.object_type == type) object.binding = binding++;
      }
      for (Object& object : attr.outputs) {
        if (object.object_type == type) object.binding = binding++;
      }
      for (auto& [name, object] : attr.code.objects) {
        if (object.object_type == type) object.binding = binding++;
      }
    }

    ShaderCode shader_code;
    // attr is moved into the build; the node's attributes are not read again in this compilation.
    if (absl::Status status = codegen.Build(std::move(attr), &shader_code);
        !status.ok()) {
      return status;
    }
    // A callback failure stops the loop, after the shaders of earlier nodes have already been
    // handed over.
    if (absl::Status status = callback(std::move(shader_code)); !status.ok()) {
      return status;
    }
  }
  return absl::OkStatus();
}

}  // namespace

// The compiler keeps references to *node_shader and *gpu_info, so both must outlive it.
std::unique_ptr<Compiler> NewCompiler(const NodeShader* node_shader,
                                      const GpuInfo* gpu_info,
                                      const CompilationOptions& options) {
  return std::make_unique<CompilerImpl>(node_shader, gpu_info, options);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
