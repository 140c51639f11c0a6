/*
 * Turns a queue of compiled compute shaders into a ready InferenceContext on a Vulkan device.
 * AddShader only queues shaders. Build then does the work in order: it checks each shader against
 * device limits, plans and allocates object memory through ObjectProcessor, creates one descriptor
 * pool and one sampler shared by all tasks, and builds one GpuTask per shader in queue order. When
 * a shader has several work group candidates and the device can time work, BuildGpuTask compiles a
 * pipeline per candidate, runs each once on the real bindings and keeps the fastest.
 * ShaderConstants packs each shader's work group and parameters into specialization and push
 * constants, and the command pool, command buffer and persistent memory end up owned by the
 * context.
 */
#include "delegates/gpu/vulkan/inference_context_builder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/object_processor.h"
#include "delegates/gpu/vulkan/pipeline_cache.h"
#include "delegates/gpu/vulkan/shader_compiler.h"
#include "delegates/gpu/vulkan/vulkan_result.h"
#include "delegates/gpu/vulkan/workgroup_calculator.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Destroy = vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>;

// Evaluates expr exactly once. On any result other than eSuccess, including non-error codes, it
// returns from the enclosing function with VkResultToStatus of that result. The do/while(0) lets
// the macro stand as a single statement, for example before an else.
#define ORV_RETURN_IF_VK_ERROR_(expr)                               \
  do {                                                              \
    if (const vk::Result orv_r = (expr); orv_r != vk::Result::eSuccess) { \
      return VkResultToStatus(orv_r);                                   \
    }                                                               \
  } while (0)

// True when the object holds an ObjectRef rather than inline data. BuildGpuTask uses this to
// decide which read-only objects are listed as task inputs.
bool IsReference(const Object& object) {
  return std::holds_alternative<ObjectRef>(object.object);
}

// One queued shader. The name labels error messages and the resulting GpuTask; the code supplies
// the objects, workload, work group hint and parameters.
struct Shader {
  std::string name;
  ShaderCode code;
};

// What the device allows a shader, read once.
struct DeviceFacts {
  vk::PhysicalDeviceProperties properties;
  vk::PhysicalDeviceMemoryProperties memory_properties;
  // Timing runs are possible and mean something.
  bool can_time = false;
  // Mask of the timestamp bits that the compute queue family sets; for example, 36 valid bits give
  // 2^36 - 1. ExecutePipeline masks both readings with it, so a counter that wrapped between them
  // still yields the right difference.
  uint64_t tick_mask = 0;
};

// Collects shaders through AddShader and turns them into an InferenceContext in Build. It stores
// references to the options, environment, GPU info and graph I/O set, so each of these must
// outlive the builder.
class InferenceContextBuilderImpl : public InferenceContextBuilder {
 public:
  InferenceContextBuilderImpl(const RuntimeOptions& options,
                              ExecutionEnvironment& environment,
                              const GpuInfo& gpu_info,
                              const absl::flat_hash_set<int>& graph_io_values)
      : workgroup_calculator_(gpu_info),
        runtime_options_(options),
        environment_(environment),
        gpu_info_(gpu_info),
        graph_io_values_(graph_io_values) {
    // Device facts are read once here, so the limit checks and the timing code need no further
    // device queries.
    const vk::DispatchLoaderDynamic& d = environment.dispatch();
    const vk::PhysicalDevice physical = environment.physical_device();
    facts_.properties = physical.getProperties(d);
    facts_.memory_properties = physical.getMemoryProperties(d);
    const std::vector<vk::QueueFamilyProperties> families =
        physical.getQueueFamilyProperties(d);
    const uint32_t family = environment.queue_family_index();
    // A queue family index outside the reported families yields zero valid bits, which turns
    // timing off below.
    const uint32_t valid_bits =
        family < families.size() ? families[family].timestampValidBits : 0;
    const float period = facts_.properties.limits.timestampPeriod;
    // Timing also needs a finite, positive tick period; otherwise ExecutePipeline's
    // tick-to-nanosecond conversion would give no usable number.
    facts_.can_time = facts_.properties.limits.timestampComputeAndGraphics &&
                      valid_bits != 0 && std::isfinite(period) && period > 0;
    // The 64-bit case is handled separately because shifting a 64-bit one left by 64 is undefined.
    facts_.tick_mask = valid_bits >= 64
                           ? std::numeric_limits<uint64_t>::max()
                           : (uint64_t{1} << valid_bits) - 1;
  }

  // The command buffer is freed back into its pool, so it must be released before the pool. After
  // a successful Build, both have been moved into the context and are empty here.
  ~InferenceContextBuilderImpl() override {
    command_buffer_.reset();
    command_pool_.reset();
  }

  // Shaders are only queued here. A shader's position in shaders_ becomes its task index
  // throughout Build.
  absl::Status AddShader(const std::string& name, ShaderCode&& code) override {
    shaders_.push_back({name, std::move(code)});
    return absl::OkStatus();
  }

  absl::Status Build(std::unique_ptr<InferenceContext>* out,
                     std::vector<MemoryUsageStatistics>* statistics) override;

 private:
  absl::Status MaybeInitializeCommandBuffer();
  absl::Status AllocateMemoryAndDescriptors(
      uint64_t num_buffers, uint64_t num_read_images,
      uint64_t num_write_images, std::vector<DeviceMemoryPool>* pools,
      UniqueVkHandle<vk::DescriptorPool>* out);
  absl::Status CheckShaderLimits(const Shader& shader) const;
  absl::Status BuildGpuTask(std::unique_ptr<ObjectManager> object_manager,
                            const vk::PipelineCache& pipeline_cache,
                            const ShaderCompiler& compiler,
                            const Shader& shader,
                            const vk::DescriptorPool& descriptor_pool,
                            const vk::Sampler& sampler,
                            const std::vector<ObjectBinding>& bindings,
                            std::unique_ptr<GpuTask>* out);
  absl::Status CreatePipeline(UniqueVkHandle<vk::Pipeline>* out,
                              vk::ShaderModule* module,
                              const vk::Pipeline& base,
                              const ShaderCompiler& compiler,
                              const vk::SpecializationInfo& specialization,
                              const vk::PipelineLayout& layout,
                              const vk::PipelineCache& cache,
                              const Shader& shader) const;
  absl::Status ExecutePipeline(const vk::Pipeline& pipeline,
                               const vk::PipelineLayout& layout,
                               const vk::DescriptorSet& descriptor_set,
                               const std::vector<uint32_t>& push_constants,
                               const Vec3<uint32_t>& workgroup_count,
                               absl::Duration* out);
  absl::Status DispatchSize(const Shader& shader,
                            const Vec3<uint32_t>& workgroup,
                            Vec3<uint32_t>* out) const;
  std::vector<vk::DescriptorSetLayoutBinding> GetBindings(
      const ShaderCode& code) const;

  std::vector<Shader> shaders_;
  // Every ShaderCompiler that Build creates is given this cache, so the cache lives as long as the
  // builder.
  ShaderCompiler::ShaderModuleCache shader_module_cache_;
  WorkgroupCalculator workgroup_calculator_;
  const RuntimeOptions& runtime_options_;
  ExecutionEnvironment& environment_;
  const GpuInfo& gpu_info_;
  const absl::flat_hash_set<int>& graph_io_values_;
  DeviceFacts facts_;
  // Created lazily by MaybeInitializeCommandBuffer and handed to the context at the end of Build.
  UniqueVkHandle<vk::CommandPool> command_pool_;
  UniqueVkHandle<vk::CommandBuffer> command_buffer_;
};

// Creates the single command pool and primary command buffer on the first call and does nothing on
// later calls. The pool allows each buffer to be reset, so ExecutePipeline can begin the same
// buffer again for every timing run. The pool is stored in command_pool_ before the buffer is
// allocated, so a failed allocation still leaves the pool owned and later destroyed.
absl::Status InferenceContextBuilderImpl::MaybeInitializeCommandBuffer() {
  if (command_buffer_) return absl::OkStatus();
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  const vk::CommandPoolCreateInfo pool_info(
      vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
      environment_.queue_family_index());
  vk::CommandPool pool;
  ORV_RETURN_IF_VK_ERROR_(device.createCommandPool(&pool_info, nullptr, &pool, d));
  command_pool_ =
      UniqueVkHandle<vk::CommandPool>(pool, Destroy(device, nullptr, d));
  const vk::CommandBufferAllocateInfo allocate_info(
      pool, vk::CommandBufferLevel::ePrimary, 1);
  vk::CommandBuffer command_buffer;
  ORV_RETURN_IF_VK_ERROR_(
      device.allocateCommandBuffers(&allocate_info, &command_buffer, d));
  // The buffer's deleter returns it to the pool rather than destroying it, which is why the
  // destructor releases the buffer first.
  command_buffer_ = UniqueVkHandle<vk::CommandBuffer>(
      command_buffer,
      vk::PoolFree<vk::Device, vk::CommandPool, vk::DispatchLoaderDynamic>(
          device, pool, d));
  return absl::OkStatus();
}

// Allocates one block of device memory for each non-empty pool, sized by the plan that
// ObjectProcessor wrote into pools, then one descriptor pool large enough for all tasks. pools
// must hold an entry for every MemoryPool::Id, because it is indexed by id.
absl::Status InferenceContextBuilderImpl::AllocateMemoryAndDescriptors(
    uint64_t num_buffers, uint64_t num_read_images, uint64_t num_write_images,
    std::vector<DeviceMemoryPool>* pools,
    UniqueVkHandle<vk::DescriptorPool>* out) {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  using Flags = vk::MemoryPropertyFlagBits;
  const vk::MemoryPropertyFlags device_local = Flags::eDeviceLocal;
  const vk::MemoryPropertyFlags host_coherent =
      Flags::eHostVisible | Flags::eHostCoherent;
  for (const MemoryPool::Id id : MemoryPool::kAll) {
    DeviceMemoryPool& pool = (*pools)[id];
    if (pool.size == 0) continue;
    std::vector<vk::MemoryPropertyFlags> tries;
    const bool buffers =
        id == MemoryPool::REF_BUFFERS || id == MemoryPool::CONST_BUFFERS;
    // Texture pools, and buffer pools when a copy buffer stages data, use device-local memory
    // only. Every other pool first tries memory that is both device-local and host-coherent, then
    // falls back to host-coherent memory alone.
    if (id == MemoryPool::REF_TEXTURES || id == MemoryPool::CONST_TEXTURES ||
        (buffers && runtime_options_.use_copy_buffer)) {
      tries = {device_local};
    } else {
      tries = {device_local | host_coherent, host_coherent};
    }
    uint32_t type = 0;
    absl::Status found;
    // The first flag set that has a fitting memory type wins. found keeps the last failure, so the
    // error below reports that failure together with the pool's name.
    for (const vk::MemoryPropertyFlags& flags : tries) {
      found = GetMemoryTypeIndex(facts_.memory_properties,
                                 pool.memory_type_bits, pool.size, flags,
                                 &type);
      if (found.ok()) break;
    }
    if (!found.ok()) {
      return absl::Status(found.code(),
                          absl::StrCat(found.message(), " Pool: ",
                                       MemoryPool::kName[id]));
    }
    const vk::MemoryAllocateInfo info(pool.size, type);
    vk::DeviceMemory memory;
    ORV_RETURN_IF_VK_ERROR_(device.allocateMemory(&info, nullptr, &memory, d));
    pool.memory = UniqueVkHandle<vk::DeviceMemory>(
        memory,
        vk::ObjectFree<vk::Device, vk::DispatchLoaderDynamic>(device, nullptr,
                                                              d));
  }

  std::vector<vk::DescriptorPoolSize> sizes;
  // Zero counts are left out, so the pool lists only the descriptor types that tasks actually use.
  auto add = [&sizes](vk::DescriptorType type, uint64_t count) {
    if (count != 0) {
      sizes.emplace_back(type, static_cast<uint32_t>(count));
    }
  };
  add(vk::DescriptorType::eStorageBuffer, num_buffers);
  // Read images use the same descriptor type that GetBindings gives them, so the pool sizes and
  // the set layouts agree.
  add(runtime_options_.sampler_textures
          ? vk::DescriptorType::eCombinedImageSampler
          : vk::DescriptorType::eStorageImage,
      num_read_images);
  add(vk::DescriptorType::eStorageImage, num_write_images);
  // maxSets is the shader count, one set per task, but at least 1 because Vulkan rejects a maxSets
  // of zero. eFreeDescriptorSet is required because each task's set is freed on its own through
  // PoolFree.
  const vk::DescriptorPoolCreateInfo pool_info(
      vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet,
      static_cast<uint32_t>(std::max<size_t>(shaders_.size(), 1)),
      static_cast<uint32_t>(sizes.size()), sizes.data());
  vk::DescriptorPool descriptor_pool;
  ORV_RETURN_IF_VK_ERROR_(
      device.createDescriptorPool(&pool_info, nullptr, &descriptor_pool, d));
  *out = UniqueVkHandle<vk::DescriptorPool>(descriptor_pool,
                                            Destroy(device, nullptr, d));
  return absl::OkStatus();
}

// Builds one layout binding per object, in object order, so index i matches both code.objects[i]
// and the i-th ObjectBinding in BuildGpuTask. A texture that is only read becomes a combined image
// sampler when sampler_textures is set. Every other texture becomes a storage image, and every
// non-texture becomes a storage buffer.
std::vector<vk::DescriptorSetLayoutBinding>
InferenceContextBuilderImpl::GetBindings(const ShaderCode& code) const {
  std::vector<vk::DescriptorSetLayoutBinding> bindings;
  for (const Object& object : code.objects) {
    vk::DescriptorType type = vk::DescriptorType::eStorageBuffer;
    if (object.object_type == ObjectType::TEXTURE) {
      type = object.access == AccessType::READ &&
                     runtime_options_.sampler_textures
                 ? vk::DescriptorType::eCombinedImageSampler
                 : vk::DescriptorType::eStorageImage;
    }
    bindings.emplace_back(object.binding, type, 1,
                          vk::ShaderStageFlagBits::eCompute);
  }
  return bindings;
}

// Descriptors and work groups within the device's limits, checked before
// any Vulkan object of the shader exists.
absl::Status InferenceContextBuilderImpl::CheckShaderLimits(
    const Shader& shader) const {
  const vk::PhysicalDeviceLimits& limits = facts_.properties.limits;
  uint64_t storage_buffers = 0;
  uint64_t storage_images = 0;
  uint64_t sampled_images = 0;
  // A binding that is neither a storage buffer nor a storage image is a combined image sampler, so
  // it counts against both the sampled-image limit and the sampler limit below.
  for (const vk::DescriptorSetLayoutBinding& binding :
       GetBindings(shader.code)) {
    switch (binding.descriptorType) {
      case vk::DescriptorType::eStorageBuffer:
        ++storage_buffers;
        break;
      case vk::DescriptorType::eStorageImage:
        ++storage_images;
        break;
      default:
        ++sampled_images;
    }
  }
  struct Check {
    uint64_t count;
    uint32_t limit;
    const char* name;
  };
  // The limits apply per shader stage. Each task uses only the compute stage, so one shader's
  // bindings make up the whole count for that stage.
  const Check checks[] = {
      {storage_buffers, limits.maxPerStageDescriptorStorageBuffers,
       "maxPerStageDescriptorStorageBuffers"},
      {storage_images, limits.maxPerStageDescriptorStorageImages,
       "maxPerStageDescriptorStorageImages"},
      {sampled_images, limits.maxPerStageDescriptorSampledImages,
       "maxPerStageDescriptorSampledImages"},
      {sampled_images, limits.maxPerStageDescriptorSamplers,
       "maxPerStageDescriptorSamplers"},
  };
  for (const Check& check : checks) {
    if (check.count > check.limit) {
      return absl::ResourceExhaustedError(
          absl::StrCat("Shader ", shader.name, " needs ", check.count,
                       " descriptors beyond ", check.name, " of ",
                       check.limit));
    }
  }
  const Vec3<uint32_t>& w = shader.code.recommended_workgroup;
  // A work group of all zeros means there is no recommendation, and BuildGpuTask then asks the
  // calculator instead. A partial zero such as (8, 0, 1) could never be dispatched, so it is
  // rejected.
  const int zeros = (w.x == 0) + (w.y == 0) + (w.z == 0);
  if (zeros != 0 && zeros != 3) {
    return absl::InvalidArgumentError(
        absl::StrCat("Shader ", shader.name, " recommends work group (", w.x,
                     ", ", w.y, ", ", w.z, ") with a zero size"));
  }
  return absl::OkStatus();
}

// Checks a candidate work group against the per-axis size limits and the total invocation limit,
// then rounds the workload up per axis to get the group count. For a workload of (100, 1, 1) and a
// group of (8, 1, 1), x gets (100 + 7) / 8 = 13 groups.
absl::Status InferenceContextBuilderImpl::DispatchSize(
    const Shader& shader, const Vec3<uint32_t>& workgroup,
    Vec3<uint32_t>* out) const {
  const vk::PhysicalDeviceLimits& limits = facts_.properties.limits;
  // The product is taken in 64 bits, so a group of (1024, 1024, 1024) gives 2^30 instead of
  // wrapping around.
  const uint64_t invocations =
      uint64_t{workgroup.x} * workgroup.y * workgroup.z;
  if (workgroup.x == 0 || workgroup.y == 0 || workgroup.z == 0 ||
      workgroup.x > limits.maxComputeWorkGroupSize[0] ||
      workgroup.y > limits.maxComputeWorkGroupSize[1] ||
      workgroup.z > limits.maxComputeWorkGroupSize[2] ||
      invocations > limits.maxComputeWorkGroupInvocations) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Shader ", shader.name, ": work group (", workgroup.x, ", ",
        workgroup.y, ", ", workgroup.z, ") is outside the device's limits"));
  }
  const Vec3<uint32_t>& workload = shader.code.workload;
  // In 64 bits: a workload near 2^32 must not wrap to a small count.
  const uint64_t count[3] = {
      (uint64_t{workload.x} + workgroup.x - 1) / workgroup.x,
      (uint64_t{workload.y} + workgroup.y - 1) / workgroup.y,
      (uint64_t{workload.z} + workgroup.z - 1) / workgroup.z};
  // maxComputeWorkGroupCount is itself a uint32_t, so once every axis fits within it, the
  // narrowing to 32 bits below loses nothing.
  for (int axis = 0; axis < 3; ++axis) {
    if (count[axis] > limits.maxComputeWorkGroupCount[axis]) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Shader ", shader.name, ": ", count[axis], " work groups on axis ",
          axis, " exceed maxComputeWorkGroupCount of ",
          limits.maxComputeWorkGroupCount[axis]));
    }
  }
  *out = Vec3<uint32_t>(static_cast<uint32_t>(count[0]),
                        static_cast<uint32_t>(count[1]),
                        static_cast<uint32_t>(count[2]));
  return absl::OkStatus();
}

// Compiles the shader into *module only while it is still null, so one module serves every
// candidate pipeline of a task. Every pipeline allows derivatives, and a non-null base makes the
// new pipeline a derivative of it. The base index of -1 leaves the base given only by its handle.
absl::Status InferenceContextBuilderImpl::CreatePipeline(
    UniqueVkHandle<vk::Pipeline>* out, vk::ShaderModule* module,
    const vk::Pipeline& base, const ShaderCompiler& compiler,
    const vk::SpecializationInfo& specialization,
    const vk::PipelineLayout& layout, const vk::PipelineCache& cache,
    const Shader& shader) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  if (!*module) {
    RETURN_IF_ERROR(compiler.Compile(device, d, shader.code, module));
  }
  vk::PipelineCreateFlags flags = vk::PipelineCreateFlagBits::eAllowDerivatives;
  if (base) flags |= vk::PipelineCreateFlagBits::eDerivative;
  const vk::ComputePipelineCreateInfo info(
      flags,
      vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eCompute,
                                        *module, "main", &specialization),
      layout, base, -1);
  vk::Pipeline pipeline;
  ORV_RETURN_IF_VK_ERROR_(
      device.createComputePipelines(cache, 1, &info, nullptr, &pipeline, d));
  *out = UniqueVkHandle<vk::Pipeline>(pipeline, Destroy(device, nullptr, d));
  return absl::OkStatus();
}

// Records one dispatch between two bottom-of-pipe timestamps, submits it, drains the queue and
// converts the tick difference into a Duration. It reuses the builder's single command buffer, so
// calls must not overlap. Each call creates its own two-query pool and destroys it on return.
absl::Status InferenceContextBuilderImpl::ExecutePipeline(
    const vk::Pipeline& pipeline, const vk::PipelineLayout& layout,
    const vk::DescriptorSet& descriptor_set,
    const std::vector<uint32_t>& push_constants,
    const Vec3<uint32_t>& workgroup_count, absl::Duration* out) {
  RETURN_IF_ERROR(MaybeInitializeCommandBuffer());
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  const vk::QueryPoolCreateInfo query_info({}, vk::QueryType::eTimestamp, 2);
  vk::QueryPool query_pool;
  ORV_RETURN_IF_VK_ERROR_(
      device.createQueryPool(&query_info, nullptr, &query_pool, d));
  const UniqueVkHandle<vk::QueryPool> owned_pool(query_pool,
                                                 Destroy(device, nullptr, d));
  const vk::CommandBuffer cb = command_buffer_.get();
  const vk::CommandBufferBeginInfo begin_info(
      vk::CommandBufferUsageFlagBits::eSimultaneousUse);
  ORV_RETURN_IF_VK_ERROR_(cb.begin(&begin_info, d));
  // The queries must be reset before the first timestamp is written into them.
  cb.resetQueryPool(query_pool, 0, 2, d);
  cb.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, query_pool, 0,
                    d);
  // Push constants are recorded only when present. Their size is 4 bytes per word, which matches
  // the push range in the pipeline layout.
  if (!push_constants.empty()) {
    cb.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0,
                     static_cast<uint32_t>(4 * push_constants.size()),
                     push_constants.data(), d);
  }
  cb.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline, d);
  cb.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, 1,
                        &descriptor_set, 0, nullptr, d);
  cb.dispatch(workgroup_count.x, workgroup_count.y, workgroup_count.z, d);
  cb.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, query_pool, 1,
                    d);
  ORV_RETURN_IF_VK_ERROR_(cb.end(d));
  RETURN_IF_ERROR(environment_.SubmitToComputeQueue(cb));
  RETURN_IF_ERROR(environment_.DrainComputeQueue());
  uint64_t ticks[2] = {0, 0};
  // The eWait flag makes this call block until both timestamps are available, so each tick value
  // is a complete 64-bit reading.
  ORV_RETURN_IF_VK_ERROR_(device.getQueryPoolResults(
      query_pool, 0, 2, sizeof(ticks), ticks, sizeof(uint64_t),
      vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait, d));
  // The subtraction wraps modulo 2^64 and the mask reduces the result to the valid bits. With 36
  // valid bits, ticks[0] = 2^36 - 10 and ticks[1] = 5 give 15 ticks.
  const uint64_t elapsed =
      ((ticks[1] & facts_.tick_mask) - (ticks[0] & facts_.tick_mask)) &
      facts_.tick_mask;
  // A product that is not finite becomes an infinite Duration, which BuildGpuTask never picks as
  // the best time.
  const float nanoseconds =
      static_cast<float>(elapsed) * facts_.properties.limits.timestampPeriod;
  *out = std::isfinite(nanoseconds)
             ? absl::Nanoseconds(static_cast<double>(nanoseconds))
             : absl::InfiniteDuration();
  return absl::OkStatus();
}

// For one shader, builds the descriptor set layout and descriptor set, writes each object's
// binding, picks a work group and creates the final pipeline. bindings must hold one entry per
// code object, in object order, each either a buffer or an image view paired with its image. Every
// handle goes into an owning wrapper as soon as it is made, so an early error return releases it.
absl::Status InferenceContextBuilderImpl::BuildGpuTask(
    std::unique_ptr<ObjectManager> object_manager,
    const vk::PipelineCache& pipeline_cache, const ShaderCompiler& compiler,
    const Shader& shader, const vk::DescriptorPool& descriptor_pool,
    const vk::Sampler& sampler, const std::vector<ObjectBinding>& bindings,
    std::unique_ptr<GpuTask>* out) {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  const ShaderCode& code = shader.code;

  const std::vector<vk::DescriptorSetLayoutBinding> layout_bindings =
      GetBindings(code);
  const vk::DescriptorSetLayoutCreateInfo set_layout_info(
      {}, static_cast<uint32_t>(layout_bindings.size()),
      layout_bindings.data());
  vk::DescriptorSetLayout set_layout;
  ORV_RETURN_IF_VK_ERROR_(device.createDescriptorSetLayout(
      &set_layout_info, nullptr, &set_layout, d));
  UniqueVkHandle<vk::DescriptorSetLayout> owned_set_layout(
      set_layout, Destroy(device, nullptr, d));
  const vk::DescriptorSetAllocateInfo set_info(descriptor_pool, 1,
                                               &set_layout);
  vk::DescriptorSet descriptor_set;
  ORV_RETURN_IF_VK_ERROR_(
      device.allocateDescriptorSets(&set_info, &descriptor_set, d));
  UniqueVkHandle<vk::DescriptorSet> owned_set(
      descriptor_set,
      vk::PoolFree<vk::Device, vk::DescriptorPool, vk::DispatchLoaderDynamic>(
          device, descriptor_pool, d));

  std::vector<ObjectBinding> inputs;
  std::vector<ObjectBinding> outputs;
  for (size_t i = 0; i < code.objects.size(); ++i) {
    const Object& object = code.objects[i];
    const vk::DescriptorSetLayoutBinding& binding = layout_bindings[i];
    // An image binding gets the shared sampler and the general layout. Vulkan ignores the sampler
    // field for storage image descriptors.
    if (const auto* image =
            std::get_if<std::pair<vk::ImageView, vk::Image>>(&bindings[i])) {
      const vk::DescriptorImageInfo image_info(sampler, image->first,
                                               vk::ImageLayout::eGeneral);
      const vk::WriteDescriptorSet write(descriptor_set, binding.binding, 0, 1,
                                         binding.descriptorType, &image_info);
      device.updateDescriptorSets(1, &write, 0, nullptr, d);
    } else {
      // Buffers are always bound whole, starting at offset 0.
      const vk::DescriptorBufferInfo buffer_info(
          std::get<vk::Buffer>(bindings[i]), 0, VK_WHOLE_SIZE);
      const vk::WriteDescriptorSet write(descriptor_set, binding.binding, 0, 1,
                                         binding.descriptorType, nullptr,
                                         &buffer_info);
      device.updateDescriptorSets(1, &write, 0, nullptr, d);
    }
    // Any object that is written counts as an output. A read-only object counts as an input only
    // when it is a reference, so inline constant data appears in neither list.
    if (object.access != AccessType::READ) {
      outputs.push_back(bindings[i]);
    } else if (IsReference(object)) {
      inputs.push_back(bindings[i]);
    }
  }

  std::vector<Vec3<uint32_t>> candidates;
  // A recommended work group, already checked to be nonzero on every axis, is the only candidate.
  // Otherwise the calculator proposes a list, using the quick level when the device supports
  // compute timestamps.
  if (code.recommended_workgroup != Vec3<uint32_t>(0, 0, 0)) {
    candidates = {code.recommended_workgroup};
  } else {
    candidates = workgroup_calculator_.Calculate(
        code, facts_.properties.limits.timestampComputeAndGraphics
                  ? WorkgroupCalculator::OptimizationLevel::kQuick
                  : WorkgroupCalculator::OptimizationLevel::kDefault);
  }
  if (candidates.empty()) {
    return absl::InternalError(
        absl::StrCat("No work group for shader ", shader.name));
  }
  Vec3<uint32_t> best_count;
  // The first candidate is the default winner, so its dispatch size is computed even when no
  // timing run happens.
  RETURN_IF_ERROR(DispatchSize(shader, candidates[0], &best_count));

  ShaderConstants constants;
  // Constants are loaded with the first candidate's work group. The timing loop swaps only
  // specialization words 0 to 2, so the push constants stay the same for every candidate.
  RETURN_IF_ERROR(constants.LoadFromVariables(candidates[0], code.parameters));
  const uint64_t push_bytes = 4 * uint64_t{constants.push_constant_data.size()};
  if (push_bytes > facts_.properties.limits.maxPushConstantsSize) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Shader ", shader.name, " pushes ", push_bytes,
        " bytes beyond maxPushConstantsSize of ",
        facts_.properties.limits.maxPushConstantsSize));
  }
  // A push range of zero bytes is invalid, so the layout gets a range only when there is push
  // data.
  const vk::PushConstantRange range(vk::ShaderStageFlagBits::eCompute, 0,
                                    static_cast<uint32_t>(push_bytes));
  const vk::PipelineLayoutCreateInfo layout_info(
      {}, 1, &set_layout, push_bytes == 0 ? 0 : 1,
      push_bytes == 0 ? nullptr : &range);
  vk::PipelineLayout pipeline_layout;
  ORV_RETURN_IF_VK_ERROR_(
      device.createPipelineLayout(&layout_info, nullptr, &pipeline_layout, d));
  UniqueVkHandle<vk::PipelineLayout> owned_layout(pipeline_layout,
                                                  Destroy(device, nullptr, d));

  // specialization points into constants.specialization_data. The loop below overwrites entries in
  // place and must never resize that vector, or this pointer would dangle.
  vk::SpecializationInfo specialization(
      static_cast<uint32_t>(constants.map_entries.size()),
      constants.map_entries.data(),
      4 * constants.specialization_data.size(),
      constants.specialization_data.data());
  // module starts null, so the first CreatePipeline call compiles it and every later candidate
  // reuses it.
  vk::ShaderModule module;
  UniqueVkHandle<vk::Pipeline> best;
  RETURN_IF_ERROR(CreatePipeline(&best, &module, vk::Pipeline(), compiler,
                                 specialization, pipeline_layout,
                                 pipeline_cache, shader));

  // Timing runs only when there is more than one candidate and the device can time work. Each run
  // executes the shader on its real bindings, and each later candidate is built as a derivative of
  // the current best pipeline.
  if (candidates.size() > 1 && facts_.can_time) {
    absl::Duration best_time;
    RETURN_IF_ERROR(ExecutePipeline(best.get(), pipeline_layout, descriptor_set,
                                    constants.push_constant_data, best_count,
                                    &best_time));
    for (size_t c = 1; c < candidates.size(); ++c) {
      const Vec3<uint32_t>& candidate = candidates[c];
      Vec3<uint32_t> count;
      RETURN_IF_ERROR(DispatchSize(shader, candidate, &count));
      constants.specialization_data[0] = candidate.x;
      constants.specialization_data[1] = candidate.y;
      constants.specialization_data[2] = candidate.z;
      UniqueVkHandle<vk::Pipeline> pipeline;
      RETURN_IF_ERROR(CreatePipeline(&pipeline, &module, best.get(), compiler,
                                     specialization, pipeline_layout,
                                     pipeline_cache, shader));
      absl::Duration time;
      RETURN_IF_ERROR(
          ExecutePipeline(pipeline.get(), pipeline_layout, descriptor_set,
                          constants.push_constant_data, count, &time));
      // A NaN or infinite reading never wins; ties keep the earlier one.
      if (time < best_time && time >= absl::ZeroDuration() &&
          time != absl::InfiniteDuration()) {
        // Moving into best destroys the pipeline that was best before; a candidate that loses is
        // destroyed when its loop iteration ends.
        best = std::move(pipeline);
        best_time = time;
        best_count = count;
      }
    }
  }

  *out = std::make_unique<GpuTask>(
      std::move(object_manager), std::move(owned_set_layout),
      std::move(owned_layout), std::move(best), std::move(owned_set),
      std::move(inputs), std::move(outputs),
      std::move(constants.push_constant_data), best_count, shader.name);
  return absl::OkStatus();
}

// The order of steps matters. Every shader is checked before any Vulkan object exists. Object
// memory is planned, then allocated, then bound, and tasks are built only after binding. The
// handles that the context keeps are moved out last, so an error at any earlier step releases
// everything created so far through the owning wrappers.
absl::Status InferenceContextBuilderImpl::Build(
    std::unique_ptr<InferenceContext>* out,
    std::vector<MemoryUsageStatistics>* statistics) {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  for (const Shader& shader : shaders_) {
    RETURN_IF_ERROR(CheckShaderLimits(shader));
  }
  // 1.
  RETURN_IF_ERROR(MaybeInitializeCommandBuffer());
  // 2.
  const vk::SamplerCreateInfo sampler_info(
      {}, vk::Filter::eNearest, vk::Filter::eNearest,
      vk::SamplerMipmapMode::eNearest, vk::SamplerAddressMode::eClampToEdge,
      vk::SamplerAddressMode::eClampToEdge,
      vk::SamplerAddressMode::eClampToEdge, 0.0f, VK_FALSE, 1.0f, VK_FALSE,
      vk::CompareOp::eNever, 0.0f, 1000.0f,
      vk::BorderColor::eFloatTransparentBlack, VK_FALSE);
  vk::Sampler sampler;
  ORV_RETURN_IF_VK_ERROR_(
      device.createSampler(&sampler_info, nullptr, &sampler, d));
  UniqueVkHandle<vk::Sampler> owned_sampler(sampler,
                                            Destroy(device, nullptr, d));
  // 3.
  const ShaderCompiler compiler(gpu_info_, &shader_module_cache_,
                                environment_.spirv_cache_config());
  // 4. Pools are declared before the managers, so that objects go before
  // the memory they are bound to.
  std::vector<DeviceMemoryPool> pools(MemoryPool::kAll.size());
  // graph is passed to every processor call, whereas each manager in task_managers serves exactly
  // one shader.
  auto graph = std::make_unique<ObjectManager>(environment_);
  // 5.
  ObjectProcessor processor(environment_, command_buffer_.get(), &pools,
                            graph_io_values_,
                            runtime_options_.use_copy_buffer);
  // 6.
  std::vector<std::unique_ptr<ObjectManager>> task_managers;
  for (const Shader& shader : shaders_) {
    task_managers.push_back(std::make_unique<ObjectManager>(environment_));
    // task_managers[i] belongs to shaders_[i], and step 14 moves it into that shader's GpuTask.
    RETURN_IF_ERROR(processor.AllocateTaskObjects(shader.code, graph.get(),
                                                  task_managers.back().get()));
  }
  // 7.
  if (runtime_options_.reuse_object_memory) {
    // The shader's position is passed as the task index, so object usage is recorded per task
    // before memory is remapped.
    for (uint32_t i = 0; i < shaders_.size(); ++i) {
      RETURN_IF_ERROR(
          processor.CollectTaskObjectsUsage(shaders_[i].code, graph.get(), i));
    }
    RETURN_IF_ERROR(processor.RemapTaskObjectsMemory());
  }
  // 8.
  if (processor.copy_buffer_size() != 0) {
    RETURN_IF_ERROR(processor.AllocateCopyBuffer(graph.get()));
  }
  // 9.
  std::vector<uint64_t> allocated;
  // allocated records each pool's planned size before step 10 allocates the memory. The statistics
  // and the check in step 15 both use this snapshot.
  for (const MemoryPool::Id id : MemoryPool::kAll) {
    allocated.push_back(pools[id].size);
  }
  // 10.
  UniqueVkHandle<vk::DescriptorPool> descriptor_pool;
  // The descriptor counts come from the processor's totals across all tasks, so one descriptor
  // pool serves every task's set.
  RETURN_IF_ERROR(AllocateMemoryAndDescriptors(
      processor.num_buffers(), processor.num_read_images(),
      processor.num_write_images(), &pools, &descriptor_pool));
  // 11.
  for (DeviceMemoryPool& pool : pools) pool.size = 0;
  // 12.
  if (processor.copy_buffer_size() != 0) {
    // The pool sizes were zeroed just before this step, so the sizes present after binding can be
    // compared with the snapshot in step 15.
    RETURN_IF_ERROR(processor.BindCopyBuffer(graph.get()));
  }
  // 13.
  vk::PipelineCache pipeline_cache = environment_.pipeline_cache();
  UniqueVkHandle<vk::PipelineCache> own_cache;
  if (!runtime_options_.pipeline_cache_path.empty()) {
    RETURN_IF_ERROR(LoadPipelineCache(
        environment_, runtime_options_.pipeline_cache_path, &own_cache));
    pipeline_cache = own_cache.get();
  }
  // 14.
  std::vector<std::unique_ptr<GpuTask>> tasks;
  // Each task's objects are bound just before its GpuTask is built, and the task's manager moves
  // into the task.
  for (size_t i = 0; i < shaders_.size(); ++i) {
    std::vector<ObjectBinding> bindings;
    RETURN_IF_ERROR(processor.BindTaskObjects(
        shaders_[i].code, graph.get(), task_managers[i].get(), environment_,
        runtime_options_.reuse_object_memory, &bindings));
    std::unique_ptr<GpuTask> task;
    RETURN_IF_ERROR(BuildGpuTask(std::move(task_managers[i]), pipeline_cache,
                                 compiler, shaders_[i], descriptor_pool.get(),
                                 sampler, bindings, &task));
    tasks.push_back(std::move(task));
  }
  // 15.
  for (const MemoryPool::Id id : MemoryPool::kPersistent) {
    // Constant pools must bind exactly what was allocated. Other persistent pools are checked only
    // when memory reuse is off.
    const bool constant =
        id == MemoryPool::CONST_BUFFERS || id == MemoryPool::CONST_TEXTURES;
    if (allocated[id] != pools[id].size &&
        (constant || !runtime_options_.reuse_object_memory)) {
      return absl::InternalError(absl::StrCat(
          "Allocated and Bound storage sizes of pool ", static_cast<int>(id),
          " differ: ", allocated[id], " : ", pools[id].size));
    }
  }
  // 16.
  if (processor.copy_buffer_size() != 0) {
    // This step runs only when step 8 allocated a copy buffer.
    RETURN_IF_ERROR(graph->RemoveBuffer(-1));
  }
  // 17.
  std::vector<UniqueVkHandle<vk::DeviceMemory>> memories;
  // Only the persistent pools' memory moves into the context. Memory of any other pool is freed
  // when pools goes out of scope on return.
  for (const MemoryPool::Id id : MemoryPool::kPersistent) {
    memories.push_back(std::move(pools[id].memory));
  }
  if (statistics != nullptr) {
    // Statistics report the planned allocation size of each persistent pool, not its bound size.
    for (const MemoryPool::Id id : MemoryPool::kPersistent) {
      statistics->push_back({MemoryPool::kName[id], allocated[id]});
    }
  }
  // 18.
  if (own_cache) {
    // The cache is saved only when this builder loaded it from pipeline_cache_path.
    RETURN_IF_ERROR(SavePipelineCache(
        environment_, runtime_options_.pipeline_cache_path, own_cache.get()));
  }
  // 19.
  *out = CreateInferenceContext(
      std::move(graph), std::move(memories), std::move(descriptor_pool),
      std::move(owned_sampler), std::move(tasks), std::move(command_pool_),
      std::move(command_buffer_), environment_);
  return absl::OkStatus();
}

}  // namespace

// Takes ownership of every handle and list built for one task, along with the dispatch size chosen
// for it.
GpuTask::GpuTask(std::unique_ptr<ObjectManager> object_manager,
                 UniqueVkHandle<vk::DescriptorSetLayout> descriptor_set_layout,
                 UniqueVkHandle<vk::PipelineLayout> pipeline_layout,
                 UniqueVkHandle<vk::Pipeline> pipeline,
                 UniqueVkHandle<vk::DescriptorSet> descriptor_set,
                 std::vector<ObjectBinding> inputs,
                 std::vector<ObjectBinding> outputs,
                 std::vector<uint32_t> push_constants,
                 const Vec3<uint32_t>& workgroup_count,
                 const std::string& name)
    : object_manager(std::move(object_manager)),
      descriptor_set_layout(std::move(descriptor_set_layout)),
      pipeline_layout(std::move(pipeline_layout)),
      pipeline(std::move(pipeline)),
      descriptor_set(std::move(descriptor_set)),
      inputs(std::move(inputs)),
      outputs(std::move(outputs)),
      push_constants(std::move(push_constants)),
      workgroup_count(workgroup_count),
      name(name) {}

// Appends one 4-byte specialization constant at the next 4-byte offset. After the three work group
// constants, the next entry starts at byte 12.
void ShaderConstants::SpecializationConstant(uint32_t id, uint32_t bits) {
  map_entries.emplace_back(
      id, static_cast<uint32_t>(4 * specialization_data.size()), 4);
  specialization_data.push_back(bits);
}

// Pads with zero words until the byte offset is a multiple of alignment, then appends the
// components. For example, with one word already present, a vec4 at alignment 16 adds three zero
// words and starts at byte 16. The callers here pass an alignment of 8 or 16.
void ShaderConstants::PushConstant(const uint32_t* components, size_t count,
                                   size_t alignment) {
  while ((4 * push_constant_data.size()) % alignment != 0) {
    push_constant_data.push_back(0);
  }
  push_constant_data.insert(push_constant_data.end(), components,
                            components + count);
}

// Appends to any constants already present, so it expects a fresh ShaderConstants. Specialization
// ids 0 to 2 carry the work group, and each scalar parameter takes the next id in order, starting
// at 3. Vectors and vector arrays go to push constants, aligned to 8 bytes for two components and
// 16 bytes for four.
absl::Status ShaderConstants::LoadFromVariables(
    const Vec3<uint32_t>& workgroup, const std::vector<Variable>& parameters) {
  SpecializationConstant(0, workgroup.x);
  SpecializationConstant(1, workgroup.y);
  SpecializationConstant(2, workgroup.z);
  uint32_t next_id = 3;
  // Copies the raw 4 bytes, so floats and negative ints keep their bit patterns; the static_assert
  // rejects any value of another size.
  auto bits = [](auto value) {
    uint32_t out;
    static_assert(sizeof(value) == 4);
    std::memcpy(&out, &value, 4);
    return out;
  };
  auto vec2 = [&](auto v) {
    const uint32_t words[2] = {bits(v.x), bits(v.y)};
    PushConstant(words, 2, 8);
  };
  auto vec4 = [&](auto v) {
    const uint32_t words[4] = {bits(v.x), bits(v.y), bits(v.z), bits(v.w)};
    PushConstant(words, 4, 16);
  };
  for (const Variable& parameter : parameters) {
    const Variable::ValueType& value = parameter.value;
    if (const auto* v = std::get_if<int32_t>(&value)) {
      SpecializationConstant(next_id++, bits(*v));
    } else if (const auto* v = std::get_if<uint32_t>(&value)) {
      SpecializationConstant(next_id++, *v);
    } else if (const auto* v = std::get_if<float>(&value)) {
      SpecializationConstant(next_id++, bits(*v));
    } else if (const auto* v = std::get_if<Vec2<int32_t>>(&value)) {
      vec2(*v);
    } else if (const auto* v = std::get_if<Vec4<int32_t>>(&value)) {
      vec4(*v);
    } else if (const auto* v = std::get_if<Vec4<uint32_t>>(&value)) {
      vec4(*v);
    } else if (const auto* v = std::get_if<Vec2<float>>(&value)) {
      vec2(*v);
    } else if (const auto* v = std::get_if<Vec4<float>>(&value)) {
      vec4(*v);
    } else if (const auto* v = std::get_if<std::vector<Vec2<int32_t>>>(&value)) {
      // Array elements are pushed one at a time, and each one is aligned on its own.
      for (const Vec2<int32_t>& element : *v) vec2(element);
    } else if (const auto* v = std::get_if<std::vector<Vec4<float>>>(&value)) {
      for (const Vec4<float>& element : *v) vec4(element);
    } else {
      // A parameter of any other type fails the whole shader.
      return absl::InternalError(absl::StrCat(
          "Unrecognized type for shader variable ", parameter.name));
    }
  }
  return absl::OkStatus();
}

// Returns the lowest memory type index that type_bits allows, that has all of flags, and whose
// heap is strictly larger than size. The loop stops at 32 because type_bits has one bit per type
// and shifting 1u by 32 is undefined.
absl::Status GetMemoryTypeIndex(
    const vk::PhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
    uint64_t size, vk::MemoryPropertyFlags flags, uint32_t* out) {
  for (uint32_t i = 0; i < properties.memoryTypeCount && i < 32; ++i) {
    const vk::MemoryType& type = properties.memoryTypes[i];
    if ((type_bits & (1u << i)) != 0 && (type.propertyFlags & flags) == flags &&
        type.heapIndex < properties.memoryHeapCount &&
        properties.memoryHeaps[type.heapIndex].size > size) {
      *out = i;
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError(
      "Couldn't find a memory type fulfilling requirements.");
}

// Creates the builder, which keeps references to all four arguments, so each of them must outlive
// it.
std::unique_ptr<InferenceContextBuilder> NewInferenceContextBuilder(
    const RuntimeOptions& options, ExecutionEnvironment& environment,
    const GpuInfo& gpu_info, const absl::flat_hash_set<int>& graph_io_values) {
  return std::make_unique<InferenceContextBuilderImpl>(
      options, environment, gpu_info, graph_io_values);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
