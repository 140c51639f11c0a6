/*
 * Runs a generic GPUOperation as an OpenGL ES 3.1 compute kernel. Init assembles the code, refuses
 * argument kinds this back end cannot bind, and checks binding counts and block sizes against the
 * device limits. It then creates GL objects for the operation's own arguments and makes an empty
 * slot in buffers_ or textures_ for every field. SetSrcTensor and SetDstTensor fill the slots of
 * object references through SetResources. Compile checks the work-group size and count, finishes
 * the GLSL and takes a program from a per-context ProgramCache or compiles one. Dispatch binds
 * every slot, writes the scalar block, launches and places a barrier.
 */
#include "sorvane/gl/gl_operation.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gpu/gl_context.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/gl/gl_errors.h"
#include "sorvane/gl/gl_shader.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// For example, (8, 4, 1).
std::string Text(const Vec3<int> &v) {
  return absl::StrCat("(", v.x, ", ", v.y, ", ", v.z, ")");
}

// A copy of a reference's descriptor: the operation keeps its own.
absl::StatusOr<std::unique_ptr<GPUObjectDescriptor>> CloneDescriptor(
    const GPUObjectDescriptor *descriptor) {
  if (const auto *tensor = dynamic_cast<const TensorDescriptor *>(descriptor)) {
    return std::make_unique<TensorDescriptor>(*tensor);
  }
  if (const auto *buffer = dynamic_cast<const BufferDescriptor *>(descriptor)) {
    return std::make_unique<BufferDescriptor>(*buffer);
  }
  return absl::InvalidArgumentError("Unknown GPU descriptor.");
}

// The bytes a constant buffer's uniform block covers: whole 16-byte
// vectors.
uint64_t UniformBytes(const BufferDescriptor &buffer) {
  const uint64_t bytes = std::max<uint64_t>(
      buffer.data.size(), static_cast<uint64_t>(std::max(buffer.size, 0)));
  return std::max<uint64_t>((bytes + 15) / 16 * 16, 16);
}

// Gives each GlContext its own ProgramCache, created when GetCachedAttachment first asks for it.
const orvanta::GlContextAttachment<ProgramCache> kProgramCacheAttachment(
    [](orvanta::GlContext &) {
      return orvanta::internal::MakeAttachmentPtr<ProgramCache>();
    });

}  // namespace

// Keyed by the full shader text. The lock is held through compiling, so concurrent callers with
// the same text compile it only once. A failed compile or link is not stored, so a later call
// tries again. *compiled is cleared first, so it is true only when this call built the program.
absl::StatusOr<std::shared_ptr<const GlProgram>> ProgramCache::GetOrCompile(
    const std::string &text, bool *compiled) {
  if (compiled != nullptr) *compiled = false;
  absl::MutexLock lock(&mutex_);
  auto it = programs_.find(text);
  if (it != programs_.end()) return it->second;
  GlShader shader;
  RETURN_IF_ERROR(GlShader::CompileShader(GL_COMPUTE_SHADER, text, &shader));
  auto program = std::make_shared<GlProgram>();
  RETURN_IF_ERROR(GlProgram::CreateWithShader(shader, program.get()));
  if (compiled != nullptr) *compiled = true;
  programs_.emplace(text, program);
  return program;
}

size_t ProgramCache::size() const {
  absl::MutexLock lock(&mutex_);
  return programs_.size();
}

// Returns nullptr when no project context is current on this thread; callers then compile without
// a cache.
ProgramCache *GetProgramCacheForCurrentContext() {
  std::shared_ptr<orvanta::GlContext> context =
      orvanta::GlContext::GetCurrent();
  if (context == nullptr || !context->IsCurrent()) return nullptr;
  return context->GetCachedAttachment(kProgramCacheAttachment);
}

GlOperation::GlOperation(std::unique_ptr<GPUOperation> operation)
    : operation_(std::move(operation)) {}

// Prefixes every message with the kernel function name.
absl::Status GlOperation::Refusal(absl::StatusCode code,
                                  absl::string_view message) const {
  return absl::Status(
      code, absl::StrCat("Operation ", operation_->kernel_function_name_, ": ",
                         message));
}

absl::Status GlOperation::CheckBindingLimits(const GlslShader &shader,
                                             const Arguments &args) const {
  const OpenGlInfo &gl = gpu_info_.opengl_info;
  // The argument that takes binding `limit` (0-based), the first beyond it.
  const auto beyond = [&](GlslDescriptorType type, int limit) {
    std::string name;
    for (const GlslBindingLayout::Binding &binding :
         shader.layout.GetBindings(type)) {
      if (binding.binding >= limit && name.empty()) name = binding.name;
    }
    return name;
  };
  const int storage =
      shader.layout.BindingCount(GlslDescriptorType::kStorageBuffer);
  if (storage > gl.max_compute_shader_storage_blocks) {
    return Refusal(
        absl::StatusCode::kResourceExhausted,
        absl::StrCat("argument ",
                     beyond(GlslDescriptorType::kStorageBuffer,
                            gl.max_compute_shader_storage_blocks),
                     " needs storage block ", storage,
                     ", beyond GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS ",
                     gl.max_compute_shader_storage_blocks));
  }
  const int constant_blocks =
      shader.layout.BindingCount(GlslDescriptorType::kUniformBuffer);
  // The scalar block, when present, takes one uniform block more. With 12 constant blocks and a
  // limit of 12, uniform is 13, and since 12 is not above the limit the message blames the scalar
  // arguments.
  const int uniform = constant_blocks + (shader.scalar_block_binding >= 0);
  if (uniform > gl.max_compute_uniform_blocks) {
    const std::string name = constant_blocks > gl.max_compute_uniform_blocks
                                 ? beyond(GlslDescriptorType::kUniformBuffer,
                                          gl.max_compute_uniform_blocks)
                                 : std::string("scalar arguments");
    return Refusal(
        absl::StatusCode::kResourceExhausted,
        absl::StrCat("argument ", name, " needs uniform block ", uniform,
                     ", beyond GL_MAX_COMPUTE_UNIFORM_BLOCKS ",
                     gl.max_compute_uniform_blocks));
  }
  const auto check_block = [&](const std::string &name,
                               uint64_t bytes) -> absl::Status {
    if (bytes <= static_cast<uint64_t>(gl.max_uniform_block_size)) {
      return absl::OkStatus();
    }
    return Refusal(absl::StatusCode::kResourceExhausted,
                   absl::StrCat("argument ", name, " of ", bytes,
                                " bytes exceeds GL_MAX_UNIFORM_BLOCK_SIZE ",
                                gl.max_uniform_block_size));
  };
  // Both owned objects and references are scanned. A constant buffer that is not inlined becomes a
  // uniform block; an inlined one is part of the shader text instead.
  for (const auto *map : {&args.objects(), &args.object_refs()}) {
    for (const auto &[name, descriptor] : *map) {
      const auto *buffer =
          dynamic_cast<const BufferDescriptor *>(descriptor.get());
      if (buffer != nullptr && buffer->memory_type == MemoryType::CONSTANT &&
          !buffer->IsInlinedConstant()) {
        RETURN_IF_ERROR(check_block(name, UniformBytes(*buffer)));
      }
    }
  }
  // The scalar arguments have their own uniform block, so its size is checked against the same
  // limit.
  RETURN_IF_ERROR(
      check_block("scalar arguments", shader.scalars.size_in_bytes));
  const int images =
      shader.layout.BindingCount(GlslDescriptorType::kStorageImage);
  if (images > gl.max_image_units) {
    return Refusal(
        absl::StatusCode::kResourceExhausted,
        absl::StrCat(
            "argument ",
            beyond(GlslDescriptorType::kStorageImage, gl.max_image_units),
            " needs image unit ", images, ", beyond GL_MAX_IMAGE_UNITS ",
            gl.max_image_units));
  }
  // Samplers and texel buffers draw on the same texture units. Bind places texel buffers after all
  // the samplers.
  const int units =
      shader.layout.BindingCount(GlslDescriptorType::kCombinedImageSampler) +
      shader.layout.BindingCount(GlslDescriptorType::kUniformTexelBuffer);
  if (units > gl.max_compute_texture_image_units) {
    std::string name = beyond(GlslDescriptorType::kCombinedImageSampler,
                              gl.max_compute_texture_image_units);
    if (name.empty()) {
      name = beyond(GlslDescriptorType::kUniformTexelBuffer, 0);
    }
    return Refusal(
        absl::StatusCode::kResourceExhausted,
        absl::StrCat("argument ", name, " needs texture unit ", units,
                     ", beyond GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS ",
                     gl.max_compute_texture_image_units));
  }
  return absl::OkStatus();
}

absl::Status GlOperation::Init(const GpuInfo &gpu_info) {
  // Stored because CheckBindingLimits, Compile and Bind all read the limits from it.
  gpu_info_ = gpu_info;
  RETURN_IF_ERROR(operation_->AssembleCode(gpu_info_));
  const Arguments &args = operation_->args_;
  const GlslResources resources = CollectGlslResources(gpu_info_, args);
  const auto unbindable = [&](const std::string &name, const char *kind) {
    return Refusal(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("argument ", name, " is ", kind,
                                ", which the GL back end does not bind"));
  };
  // Each of these loops returns on its first element, so any 2D array image, or any 3D image,
  // refuses the whole operation.
  for (const auto &[name, desc] : resources.image2d_arrays) {
    return unbindable(name, "a 2D array image");
  }
  for (const auto &[name, desc] : resources.images3d) {
    return unbindable(name, "a 3D image");
  }
  // An image buffer is accepted only if it is read-only and the device supports texel buffers.
  for (const auto &[name, desc] : resources.image_buffers) {
    if (desc.access_type != AccessType::READ) {
      return unbindable(name, "a written image buffer");
    }
    if (!gpu_info_.SupportsImageBuffer()) {
      return unbindable(name,
                        "a texel buffer on a device without texture buffers");
    }
  }
  // The layout does not depend on the work-group size: the limits are
  // checked before any GL object is made.
  ASSIGN_OR_RETURN(const GlslShader layout,
                   FinishGlslShader(gpu_info_, GlslTarget::kGles31, args,
                                    Vec3<int>(1, 1, 1), operation_->code_));
  RETURN_IF_ERROR(CheckBindingLimits(layout, args));
  // Every check above works without GL; from here on GL objects are created, so a context must be
  // current.
  RETURN_IF_ERROR(RequireCurrentContext("A GL operation"));

  // Creates an empty slot for every field, so SetResources can find it. A slot never filled is
  // reported unbound by Bind.
  for (const auto &[field, desc] : resources.buffers) buffers_[field];
  for (const auto &[field, desc] : resources.images2d) textures_[field];
  for (const auto &[field, desc] : resources.image_buffers) textures_[field];
  for (const auto &[name, descriptor] : args.object_refs()) {
    // The operation keeps its own copy of each reference's descriptor, which SetSrcTensor and
    // SetDstTensor use later.
    ASSIGN_OR_RETURN(object_refs_[name], CloneDescriptor(descriptor.get()));
  }
  for (const auto &[name, descriptor] : args.objects()) {
    GlResourcesWithValue object_resources;
    if (const auto *buffer =
            dynamic_cast<const BufferDescriptor *>(descriptor.get())) {
      // An inlined constant needs no GL object.
      if (buffer->IsInlinedConstant()) continue;  // part of the text
      auto object = std::make_unique<GlBufferObject>();
      RETURN_IF_ERROR(object->CreateFromBufferDescriptor(*buffer));
      RETURN_IF_ERROR(
          object->GetGPUResources(descriptor.get(), &object_resources));
      objects_.push_back(std::move(object));
    } else if (const auto *tensor =
                   dynamic_cast<const TensorDescriptor *>(descriptor.get())) {
      auto object = std::make_unique<GlSpatialTensor>();
      // The error is re-wrapped so the message names the argument.
      const absl::Status made = object->CreateFromDescriptor(*tensor);
      if (!made.ok()) {
        return Refusal(made.code(),
                       absl::StrCat("argument ", name, ": ", made.message()));
      }
      RETURN_IF_ERROR(
          object->GetGPUResources(descriptor.get(), &object_resources));
      objects_.push_back(std::move(object));
    } else {
      return Refusal(
          absl::StatusCode::kInvalidArgument,
          absl::StrCat("argument ", name, " has an unknown GPU descriptor"));
    }
    // Stores the new object's scalars and GL objects under the argument's name.
    RETURN_IF_ERROR(SetResources(name, object_resources));
  }
  return absl::OkStatus();
}

// A field is stored under name + "_" + field; for example, "src" with field "buffer" becomes
// "src_buffer". Scalars go into args. Buffers and textures go into the slots Init made, and a
// field without a slot is NotFound.
absl::Status GlOperation::SetResources(const std::string &name,
                                       const GlResourcesWithValue &resources) {
  Arguments &args = operation_->args_;
  const auto full = [&](const std::string &field) {
    return absl::StrCat(name, "_", field);
  };
  for (const auto &[field, value] : resources.generic.ints) {
    RETURN_IF_ERROR(args.SetInt(full(field), value));
  }
  for (const auto &[field, value] : resources.generic.uints) {
    RETURN_IF_ERROR(args.SetUint(full(field), value));
  }
  for (const auto &[field, value] : resources.generic.floats) {
    RETURN_IF_ERROR(args.SetFloat(full(field), value));
  }
  for (const auto &[field, buffer] : resources.buffers) {
    auto it = buffers_.find(full(field));
    if (it == buffers_.end()) {
      return absl::NotFoundError(
          absl::StrCat("No buffer argument with name - ", full(field)));
    }
    // The slot holds buffer.MakeRef(), not the buffer itself.
    it->second = buffer.MakeRef();
  }
  for (const auto &[field, texture] : resources.textures) {
    auto it = textures_.find(full(field));
    if (it == textures_.end()) {
      return absl::NotFoundError(
          absl::StrCat("No texture argument with name - ", full(field)));
    }
    it->second = texture;
  }
  return absl::OkStatus();
}

// Init must have run first: the name has to be one of the object references cloned there.
absl::Status GlOperation::SetSrcTensor(GlSpatialTensor *tensor, int index) {
  if (index < 0 ||
      static_cast<size_t>(index) >= operation_->src_objects_names_.size()) {
    return absl::InvalidArgumentError("No source tensor at that index.");
  }
  const std::string &name = operation_->src_objects_names_[index];
  if (tensor == nullptr) {
    return Refusal(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("no tensor given for source ", name));
  }
  auto it = object_refs_.find(name);
  if (it == object_refs_.end()) {
    return absl::NotFoundError(
        absl::StrCat("No object ref with name - ", name));
  }
  operation_->SetSrc(tensor, index);
  GlResourcesWithValue resources;
  // Resources are read through the descriptor cloned in Init, not through the tensor's own
  // descriptor.
  RETURN_IF_ERROR(tensor->GetGPUResources(it->second.get(), &resources));
  return SetResources(name, resources);
}

absl::Status GlOperation::SetDstTensor(GlSpatialTensor *tensor, int index) {
  if (index < 0 ||
      static_cast<size_t>(index) >= operation_->dst_objects_names_.size()) {
    return absl::InvalidArgumentError("No destination tensor at that index.");
  }
  const std::string &name = operation_->dst_objects_names_[index];
  if (tensor == nullptr) {
    return Refusal(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("no tensor given for destination ", name));
  }
  auto it = object_refs_.find(name);
  if (it == object_refs_.end()) {
    return absl::NotFoundError(
        absl::StrCat("No object ref with name - ", name));
  }
  operation_->SetDst(tensor, index);
  GlResourcesWithValue resources;
  RETURN_IF_ERROR(tensor->GetGPUResources(it->second.get(), &resources));
  return SetResources(name, resources);
}

// Uses the first dispatch that fast tuning returns, within the device's maximum total work-group
// size.
absl::Status GlOperation::Compile(ProgramCache *cache) {
  RETURN_IF_ERROR(operation_->CheckTensorsBound());
  // The grid size is set before CheckLaunchable and the dispatch search read it.
  operation_->grid_size_ = operation_->GetGridSize();
  KernelInfo kernel_info;
  kernel_info.max_work_group_size = gpu_info_.GetMaxWorkGroupTotalSize();
  const absl::Status launchable = operation_->CheckLaunchable(gpu_info_);
  if (!launchable.ok()) return Refusal(launchable.code(), launchable.message());
  std::vector<GPUOperation::DispatchInfo> dispatches;
  operation_->GetLaunchableDispatches(TuningType::kFast, gpu_info_,
                                      kernel_info, &dispatches);
  if (dispatches.empty()) {
    return Refusal(absl::StatusCode::kNotFound,
                   "no dispatch parameters to launch the kernel");
  }
  return CompileWithWorkGroupSize(dispatches[0].work_group_size, cache);
}

// Can be called directly with a chosen size, so it repeats the bound-tensor check and argument
// binding that Compile does not do.
absl::Status GlOperation::CompileWithWorkGroupSize(
    const Vec3<int> &work_group_size, ProgramCache *cache) {
  RETURN_IF_ERROR(operation_->CheckTensorsBound());
  RETURN_IF_ERROR(operation_->BindArguments(&operation_->args_));
  operation_->grid_size_ = operation_->GetGridSize();
  const OpenGlInfo &gl = gpu_info_.opengl_info;
  const Vec3<int> &size = work_group_size;
  // Every extent must be at least 1 and at most the device's limit for that axis.
  if (size.x < 1 || size.y < 1 || size.z < 1) {
    return Refusal(
        absl::StatusCode::kInvalidArgument,
        absl::StrCat("work-group size ", Text(size), " has an extent below 1"));
  }
  const int *max_size = gl.max_compute_work_group_size;
  if (size.x > max_size[0] || size.y > max_size[1] || size.z > max_size[2]) {
    return Refusal(
        absl::StatusCode::kResourceExhausted,
        absl::StrCat("work-group size ", Text(size),
                     " exceeds GL_MAX_COMPUTE_WORK_GROUP_SIZE ",
                     Text(Vec3<int>(max_size[0], max_size[1], max_size[2]))));
  }
  // Computed in 64 bits, since 1024 × 1024 × 1024 would overflow an int.
  const int64_t total = static_cast<int64_t>(size.x) * size.y * size.z;
  if (total > gl.max_compute_work_group_invocations) {
    return Refusal(absl::StatusCode::kResourceExhausted,
                   absl::StrCat("work-group size ", Text(size), " of ", total,
                                " invocations exceeds "
                                "GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS ",
                                gl.max_compute_work_group_invocations));
  }
  // RecalculateWorkGroupsCount derives the count from this size and the grid, so the size must be
  // set first.
  operation_->work_group_size_ = work_group_size;
  RETURN_IF_ERROR(operation_->RecalculateWorkGroupsCount());
  const Vec3<int> &count = operation_->work_groups_count_;
  // A count above the device's per-axis maximum is refused here, before any dispatch reaches GL.
  const absl::Status count_ok =
      CheckWorkGroupCount(Vec3<uint32_t>(count.x, count.y, count.z),
                          gl.max_compute_work_group_count);
  if (!count_ok.ok()) return Refusal(count_ok.code(), count_ok.message());

  // Finishes the shader again with the real size. The layout Init checked was built with (1, 1,
  // 1).
  ASSIGN_OR_RETURN(shader_, FinishGlslShader(gpu_info_, GlslTarget::kGles31,
                                             operation_->args_, work_group_size,
                                             operation_->code_));
  text_ = shader_.text;
  const absl::Time start = absl::Now();
  // compile_ms_ also covers a cache hit, in which case compiled_program_ stays false.
  compiled_program_ = false;
  if (cache != nullptr) {
    ASSIGN_OR_RETURN(program_, cache->GetOrCompile(text_, &compiled_program_));
  } else {
    GlShader shader;
    RETURN_IF_ERROR(GlShader::CompileShader(GL_COMPUTE_SHADER, text_, &shader));
    auto program = std::make_shared<GlProgram>();
    RETURN_IF_ERROR(GlProgram::CreateWithShader(shader, program.get()));
    program_ = std::move(program);
    compiled_program_ = true;
  }
  compile_ms_ = absl::ToDoubleMilliseconds(absl::Now() - start);
  // The scalar block is created only once and then reused by later compiles.
  if (shader_.scalar_block_binding >= 0 && !scalar_block_.is_valid()) {
    RETURN_IF_ERROR(CreateBuffer(GL_UNIFORM_BUFFER, GL_DYNAMIC_DRAW,
                                 shader_.scalars.size_in_bytes, nullptr,
                                 &scalar_block_));
  }
  return absl::OkStatus();
}

absl::Status GlOperation::Bind() {
  const OpenGlInfo &gl = gpu_info_.opengl_info;
  const auto unbound = [&](const std::string &name) {
    return Refusal(absl::StatusCode::kFailedPrecondition,
                   absl::StrCat("argument ", name, " has no GL object bound"));
  };
  const auto bind_buffer = [&](const GlslBindingLayout::Binding &binding,
                               GLenum target) -> absl::Status {
    auto it = buffers_.find(binding.name);
    // A slot that is missing, or was never filled, is a FailedPrecondition.
    if (it == buffers_.end() || !it->second.is_valid()) {
      return unbound(binding.name);
    }
    const GlBuffer &buffer = it->second;
    // Checked at bind time, because the size is known only once tensors are set.
    if (target == GL_SHADER_STORAGE_BUFFER &&
        static_cast<int64_t>(buffer.bytes_size()) > gl.max_ssbo_size) {
      return Refusal(
          absl::StatusCode::kResourceExhausted,
          absl::StrCat("argument ", binding.name, " of ", buffer.bytes_size(),
                       " bytes exceeds "
                       "GL_MAX_SHADER_STORAGE_BLOCK_SIZE ",
                       gl.max_ssbo_size));
    }
    // A non-owning view with the binding's target and the stored offset. The same buffer can
    // therefore bind as storage or as uniform, and destroying the view deletes nothing.
    const GlBuffer view(target, buffer.id(), buffer.bytes_size(),
                        buffer.offset(), /*has_ownership=*/false);
    const absl::Status bound = view.BindToIndex(binding.binding);
    if (!bound.ok()) {
      return Refusal(bound.code(), absl::StrCat("argument ", binding.name, ": ",
                                                bound.message()));
    }
    return absl::OkStatus();
  };
  for (const auto &binding :
       shader_.layout.GetBindings(GlslDescriptorType::kStorageBuffer)) {
    RETURN_IF_ERROR(bind_buffer(binding, GL_SHADER_STORAGE_BUFFER));
  }
  for (const auto &binding :
       shader_.layout.GetBindings(GlslDescriptorType::kUniformBuffer)) {
    RETURN_IF_ERROR(bind_buffer(binding, GL_UNIFORM_BUFFER));
  }
  // The scalar bytes are rewritten on every Bind, so scalar arguments changed since the last call
  // take effect.
  if (shader_.scalar_block_binding >= 0) {
    const std::vector<uint8_t> bytes = shader_.scalars.Bytes(operation_->args_);
    RETURN_IF_ERROR(scalar_block_.Write(absl::MakeConstSpan(bytes)));
    RETURN_IF_ERROR(scalar_block_.BindToIndex(shader_.scalar_block_binding));
  }
  const int texel_offset =
      shader_.layout.BindingCount(GlslDescriptorType::kCombinedImageSampler);
  for (GlslDescriptorType type : {GlslDescriptorType::kCombinedImageSampler,
                                  GlslDescriptorType::kUniformTexelBuffer}) {
    // For example, with 2 samplers, texel buffer binding 0 goes on GL_TEXTURE2.
    const int offset =
        type == GlslDescriptorType::kUniformTexelBuffer ? texel_offset : 0;
    for (const auto &binding : shader_.layout.GetBindings(type)) {
      auto it = textures_.find(binding.name);
      if (it == textures_.end() || it->second.id == 0) {
        return unbound(binding.name);
      }
      glActiveTexture(GL_TEXTURE0 + binding.binding + offset);
      glBindTexture(it->second.target, it->second.id);
    }
  }
  // Leaves texture unit 0 active once the loop has moved it.
  glActiveTexture(GL_TEXTURE0);
  for (const auto &binding :
       shader_.layout.GetBindings(GlslDescriptorType::kStorageImage)) {
    auto it = textures_.find(binding.name);
    // Only 2D textures are bound as storage images: level 0, not layered, write-only, in the
    // texture's own format.
    if (it == textures_.end() || it->second.id == 0 ||
        it->second.target != GL_TEXTURE_2D) {
      return unbound(binding.name);
    }
    glBindImageTexture(binding.binding, it->second.id, 0, GL_FALSE, 0,
                       GL_WRITE_ONLY, it->second.format);
  }
  return GetOpenGlErrors("Binding a GL operation's arguments");
}

absl::Status GlOperation::Dispatch() {
  // Compile must have succeeded first; after that, each Dispatch rebinds every argument.
  if (program_ == nullptr) {
    return Refusal(absl::StatusCode::kFailedPrecondition,
                   "no program; Compile did not run");
  }
  RETURN_IF_ERROR(RequireCurrentContext("A GL dispatch"));
  RETURN_IF_ERROR(Bind());
  const Vec3<int> &count = operation_->work_groups_count_;
  RETURN_IF_ERROR(
      program_->Dispatch(Vec3<uint32_t>(count.x, count.y, count.z)));
  // Later kernels read the outputs as storage, texels or uniforms, or write
  // the same images again; copies and read-backs map them.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT |
                  GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_UNIFORM_BARRIER_BIT |
                  GL_BUFFER_UPDATE_BARRIER_BIT);
  return GetOpenGlErrors("glMemoryBarrier");
}

}  // namespace gl
}  // namespace sorvane
