/*
 * Wraps a GlslProgram's declarations and body into complete compute shaders and compiles,
 * validates and runs them on two APIs. The Vulkan path compiles GLSL 4.50 to SPIR-V with the
 * process's shaderc compiler, validates it, then dispatches it through the service, pool and
 * two-binding descriptor layout that Create builds. The GLES path compiles and links "#version 310
 * es" text inside the GL context's Run and reads the output back through a mapped buffer. Both
 * paths bind input words at binding 0 and a zeroed output at binding 1, and return the first
 * output_words words. Create must succeed before any instance call; CompileForVulkan and
 * ValidateEs310 need no instance.
 */
#include "sorvane/testing/glsl_probe.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>
#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gpu/gl_base.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_task.h"
#include "sorvane/pelkar/shaderc_compiler.h"

namespace sorvane {
namespace testing {
namespace {

// For local_size {8, 1, 1} this gives "layout(local_size_x = 8, local_size_y = 1, local_size_z =
// 1) in;" followed by a newline.
std::string LocalSize(const GlslProgram& program) {
  return absl::StrCat("layout(local_size_x = ", program.local_size[0],
                      ", local_size_y = ", program.local_size[1],
                      ", local_size_z = ", program.local_size[2], ") in;\n");
}

// The declarations come before main so that the body can use their constants and functions.
std::string MainFunction(const GlslProgram& program) {
  return absl::StrCat(program.declarations, "\nvoid main() {\n", program.body,
                      "\n}\n");
}

// A zero-size buffer cannot be bound: both get at least one word.
size_t Words(size_t count) { return std::max<size_t>(count, 1); }

// Compiles as a compute shader for Vulkan 1.1, then runs SPIR-V validation; either failure is
// returned as InvalidArgument with the message.
absl::StatusOr<std::vector<uint32_t>> CompileToSpirv(
    const std::string& source) {
  absl::StatusOr<shaderc_compiler_t> compiler =
      ::sorvane::pelkar::ProcessShadercCompiler();
  if (!compiler.ok()) return compiler.status();
  // The options and the compilation result are held by unique_ptrs with their release functions,
  // so every return path frees them.
  std::unique_ptr<shaderc_compile_options, void (*)(shaderc_compile_options_t)>
      options(shaderc_compile_options_initialize(),
              shaderc_compile_options_release);
  shaderc_compile_options_set_target_env(
      options.get(), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
  std::unique_ptr<shaderc_compilation_result,
                  void (*)(shaderc_compilation_result_t)>
      result(shaderc_compile_into_spv(*compiler, source.data(), source.size(),
                                      shaderc_glsl_compute_shader, "probe.comp",
                                      "main", options.get()),
             shaderc_result_release);
  // The whole source is appended to the error so a failing generated shader can be read in the
  // test output.
  if (shaderc_result_get_compilation_status(result.get()) !=
      shaderc_compilation_status_success) {
    return absl::InvalidArgumentError(
        absl::StrCat("GLSL 4.50 does not compile: ",
                     shaderc_result_get_error_message(result.get()),
                     "\n--- source ---\n", source));
  }
  // The result bytes are copied into 32-bit words, the form that spvValidate and the pipeline both
  // take.
  const size_t bytes = shaderc_result_get_length(result.get());
  std::vector<uint32_t> words(bytes / 4);
  std::memcpy(words.data(), shaderc_result_get_bytes(result.get()), bytes);

  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
  spv_const_binary_t binary = {words.data(), words.size()};
  spv_diagnostic diagnostic = nullptr;
  const spv_result_t valid = spvValidate(context, &binary, &diagnostic);
  // The message is copied out before the diagnostic is destroyed, because destroying it frees the
  // error text.
  std::string message = diagnostic != nullptr && diagnostic->error != nullptr
                            ? diagnostic->error
                            : "";
  spvDiagnosticDestroy(diagnostic);
  spvContextDestroy(context);
  // The context and diagnostic are already released at this point, so the failure return leaks
  // nothing.
  if (valid != SPV_SUCCESS) {
    return absl::InvalidArgumentError(
        absl::StrCat("SPIR-V does not validate: ", message));
  }
  return words;
}

// Compiles and links `source` as a compute program; runs on the GL thread.
absl::StatusOr<GLuint> CompileAndLinkInContext(const std::string& source) {
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // Reads at most 4096 bytes of the info log; longer logs are cut off.
  auto log = [](GLuint object, bool is_shader) {
    char buffer[4096] = {0};
    if (is_shader) {
      glGetShaderInfoLog(object, sizeof(buffer), nullptr, buffer);
    } else {
      glGetProgramInfoLog(object, sizeof(buffer), nullptr, buffer);
    }
    return std::string(buffer);
  };
  // A failed compile deletes the shader before returning, so no GL object outlives the call.
  if (ok != GL_TRUE) {
    const std::string message = log(shader, true);
    glDeleteShader(shader);
    return absl::InvalidArgumentError(
        absl::StrCat("GLSL ES 3.10 does not compile: ", message,
                     "\n--- source ---\n", source));
  }
  const GLuint gl_program = glCreateProgram();
  glAttachShader(gl_program, shader);
  glLinkProgram(gl_program);
  // Deleting the shader after linking only flags it while it is attached; the linked program keeps
  // working, and deleting the program later frees both.
  glDeleteShader(shader);
  glGetProgramiv(gl_program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    const std::string message = log(gl_program, false);
    glDeleteProgram(gl_program);
    return absl::InvalidArgumentError(
        absl::StrCat("GLSL ES 3.10 does not link: ", message));
  }
  return gl_program;
}

}  // namespace

// Storage buffers use std430 in descriptor set 0, bindings 0 and 1. The float16 extension line
// goes right after #version, which must come first.
std::string GlslProbe::VulkanSource(const GlslProgram& program,
                                    bool explicit_fp16) {
  return absl::StrCat(
      "#version 450\n",
      explicit_fp16 ? "#extension GL_EXT_shader_explicit_arithmetic_types_"
                      "float16 : require\n"
                    : "",
      LocalSize(program),
      "layout(std430, set = 0, binding = 0) readonly buffer InWords { uint "
      "in_words[]; };\n",
      "layout(std430, set = 0, binding = 1) buffer OutWords { uint "
      "out_words[]; };\n",
      MainFunction(program));
}

// highp is set for both float and int so that ES default precisions do not change results compared
// with the Vulkan run.
std::string GlslProbe::GlesSource(const GlslProgram& program) {
  return absl::StrCat(
      "#version 310 es\nprecision highp float;\nprecision highp int;\n",
      LocalSize(program),
      "layout(std430, binding = 0) readonly buffer InWords { uint "
      "in_words[]; };\n",
      "layout(std430, binding = 1) buffer OutWords { uint out_words[]; };\n",
      MainFunction(program));
}

// The Vulkan context, service, pool and descriptor layout are built first, then the GL context;
// any failure returns its status, and the partly built probe is destroyed.
absl::StatusOr<std::unique_ptr<GlslProbe>> GlslProbe::Create() {
  std::unique_ptr<GlslProbe> probe(new GlslProbe());
  orvanta::VulkanContextBuilder builder;
  // The extension is optional. Whether float16 arithmetic is actually available is checked through
  // the context's features before any float16 run.
  builder.AddDeviceExtension("VK_KHR_shader_float16_int8", /*required=*/false);
  builder.features.shader_float16_int8.shaderFloat16 = VK_TRUE;
  absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
      builder.Build();
  if (!context.ok()) return context.status();
  probe->vulkan_context_ = *std::move(context);
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
      orvanta::VulkanService::Create(*probe->vulkan_context_);
  if (!service.ok()) return service.status();
  probe->vulkan_service_ = *std::move(service);
  probe->pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(
      *probe->vulkan_context_, 2);
  // Two storage buffers visible to the compute stage, matching the InWords and OutWords
  // declarations in VulkanSource.
  const vk::DescriptorSetLayoutBinding bindings[] = {
      {0, vk::DescriptorType::eStorageBuffer, 1,
       vk::ShaderStageFlagBits::eCompute},
      {1, vk::DescriptorType::eStorageBuffer, 1,
       vk::ShaderStageFlagBits::eCompute}};
  absl::StatusOr<vk::DescriptorSetLayout> layout =
      probe->pool_->CreateDescriptorSetLayout(
          vk::DescriptorSetLayoutCreateInfo({}, bindings), 1);
  if (!layout.ok()) return layout.status();
  probe->layout_ = *layout;

  // All GL work in this class goes through gl_context_->Run.
  orvanta::GlContext::StatusOrGlContext gl_context =
      orvanta::GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/true);
  if (!gl_context.ok()) return gl_context.status();
  probe->gl_context_ = *std::move(gl_context);
  return probe;
}

GlslProbe::~GlslProbe() {
  // Tasks hold resource holders of the pool: the service's runner releases
  // them when it goes, before the pool waits for them.
  vulkan_service_.reset();
  // The remaining members are destroyed in reverse declaration order after this, so
  // vulkan_context_ goes last, after the service and pool that use it.
  pool_.reset();
}

// Only the status is kept; the SPIR-V words are discarded.
absl::Status GlslProbe::CompileForVulkan(const std::string& source) {
  return CompileToSpirv(source).status();
}

absl::Status GlslProbe::ValidateEs310(const std::string& source) {
  // The process's compiler keeps glslang initialised past this call's
  // finalize, so the ES built-in tables are built once, not per call.
  absl::StatusOr<shaderc_compiler_t> compiler =
      ::sorvane::pelkar::ProcessShadercCompiler();
  if (!compiler.ok()) return compiler.status();
  // Paired with glslang_finalize_process below, on every path.
  glslang_initialize_process();
  glslang_input_t input = {};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = GLSLANG_STAGE_COMPUTE;
  input.client = GLSLANG_CLIENT_NONE;
  input.target_language = GLSLANG_TARGET_NONE;
  input.code = source.c_str();
  // These defaults apply only when the text has no #version line.
  input.default_version = 310;
  input.default_profile = GLSLANG_ES_PROFILE;
  input.messages = GLSLANG_MSG_DEFAULT_BIT;
  input.resource = glslang_default_resource();
  glslang_shader_t* shader = glslang_shader_create(&input);
  absl::Status status = absl::OkStatus();
  // Parsing is skipped once preprocessing fails; either failure reports the shader's info log
  // together with the source.
  if (!glslang_shader_preprocess(shader, &input) ||
      !glslang_shader_parse(shader, &input)) {
    status = absl::InvalidArgumentError(absl::StrCat(
        "GLSL ES 3.10 is refused by glslang: ",
        glslang_shader_get_info_log(shader), "\n--- source ---\n", source));
  }
  glslang_shader_delete(shader);
  glslang_finalize_process();
  return status;
}

// Only success matters here; the linked program is deleted at once.
absl::Status GlslProbe::CompileAndLinkOnGles(const std::string& source) {
  return gl_context_->Run([&]() -> absl::Status {
    absl::StatusOr<GLuint> program = CompileAndLinkInContext(source);
    if (!program.ok()) return program.status();
    glDeleteProgram(*program);
    return absl::OkStatus();
  });
}

bool GlslProbe::SupportsExplicitFp16OnVulkan() const {
  return vulkan_context_->GetFeatures().shader_float16_int8.shaderFloat16;
}

// Checks float16 support first, compiles VulkanSource to SPIR-V, builds the pipeline, fills the
// buffers, records one dispatch, submits it and waits, then reads the output back.
absl::StatusOr<std::vector<uint32_t>> GlslProbe::RunOnVulkan(
    const GlslProgram& program, bool explicit_fp16) {
  if (explicit_fp16 && !SupportsExplicitFp16OnVulkan()) {
    return absl::FailedPreconditionError(
        "The Vulkan device has no float16 arithmetic");
  }
  absl::StatusOr<std::vector<uint32_t>> spirv =
      CompileToSpirv(VulkanSource(program, explicit_fp16));
  if (!spirv.ok()) return spirv.status();
  const orvanta::VulkanContext& context = *vulkan_context_;
  absl::StatusOr<orvanta::VulkanComputePipeline> pipeline =
      orvanta::VulkanComputePipeline::Create(
          context, vulkan_service_->GetPipelineCache(), layout_, *spirv,
          orvanta::VulkanComputePipeline::SpecializationConstants(), 0);
  if (!pipeline.ok()) return pipeline.status();

  // Each count becomes at least one word. An empty input gets a 4-byte buffer, and output_words 0
  // gets a 4-byte buffer but an empty result.
  const size_t in_words = Words(program.input.size());
  const size_t out_words = Words(program.output_words);
  absl::StatusOr<std::shared_ptr<orvanta::VulkanBuffer>> input =
      vulkan_service_->CreateBuffer(orvanta::VulkanMemoryUsage::kCpuToGpu, {},
                                    vk::BufferUsageFlagBits::eStorageBuffer,
                                    in_words * 4);
  if (!input.ok()) return input.status();
  absl::StatusOr<std::shared_ptr<orvanta::VulkanBuffer>> output =
      vulkan_service_->CreateBuffer(orvanta::VulkanMemoryUsage::kGpuToCpu, {},
                                    vk::BufferUsageFlagBits::eStorageBuffer,
                                    out_words * 4);
  if (!output.ok()) return output.status();
  // The buffer is zeroed first so that the extra word bound for an empty input reads as 0.
  absl::Status status = (*input)->WithWriteMappedBuffer<uint32_t>(
      [&](absl::Span<uint32_t> words) {
        std::fill(words.begin(), words.end(), 0u);
        std::copy(program.input.begin(), program.input.end(), words.begin());
      });
  if (!status.ok()) return status;
  // The output starts zeroed, so any word the shader does not write reads back as 0.
  status = (*output)->WithWriteMappedBuffer<uint32_t>(
      [](absl::Span<uint32_t> words) {
        std::fill(words.begin(), words.end(), 0u);
      });
  if (!status.ok()) return status;

  // Waits up to five seconds for a free holder, then returns the timeout status.
  absl::StatusOr<
      std::shared_ptr<orvanta::VulkanTaskResourcePool::ResourceHolder>>
      holder = pool_->AllocateResourceHolderWithTimeout(absl::Seconds(5));
  if (!holder.ok()) return holder.status();
  absl::StatusOr<vk::DescriptorSet> set =
      (*holder)->AllocateDescriptorSet(layout_);
  if (!set.ok()) return set.status();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  // VK_WHOLE_SIZE binds each buffer from offset 0 to its end.
  const vk::DescriptorBufferInfo in_info((*input)->buffer(), 0, VK_WHOLE_SIZE);
  const vk::DescriptorBufferInfo out_info((*output)->buffer(), 0,
                                          VK_WHOLE_SIZE);
  const vk::WriteDescriptorSet writes[] = {
      vk::WriteDescriptorSet(*set, 0, 0, vk::DescriptorType::eStorageBuffer, {},
                             in_info),
      vk::WriteDescriptorSet(*set, 1, 0, vk::DescriptorType::eStorageBuffer, {},
                             out_info)};
  context.GetDevice().updateDescriptorSets(writes, {}, dispatch);

  // The holder is moved into the batch, so it is not touched after this line.
  orvanta::VulkanBatch batch(context, *std::move(holder));
  absl::StatusOr<orvanta::VulkanTask> task =
      batch.AllocateTask(orvanta::VulkanTaskType::kCompute);
  if (!task.ok()) return task.status();
  const vk::CommandBuffer cb = task->GetCommandBuffer();
  if (cb.begin(vk::CommandBufferBeginInfo(), dispatch) !=
      vk::Result::eSuccess) {
    return absl::InternalError("vkBeginCommandBuffer failed");
  }
  cb.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->pipeline(),
                  dispatch);
  cb.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                        pipeline->pipeline_layout(), 0, *set, {}, dispatch);
  cb.dispatch(program.groups[0], program.groups[1], program.groups[2],
              dispatch);
  if (cb.end(dispatch) != vk::Result::eSuccess) {
    return absl::InternalError("vkEndCommandBuffer failed");
  }
  task->DeclareWriteDependency(*output,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderWrite);
  // The output is mapped only after this submit-and-wait returns OK; a failure returns before the
  // read.
  status = vulkan_service_->GetTaskRunner().SubmitTaskAndWait(*std::move(task));
  if (!status.ok()) return status;

  std::vector<uint32_t> result;
  status = (*output)->WithReadMappedBuffer<uint32_t>(
      [&](absl::Span<const uint32_t> words) {
        // Takes only the first output_words words; the buffer holds at least that many because of
        // Words.
        result.assign(words.begin(), words.begin() + program.output_words);
      });
  if (!status.ok()) return status;
  return result;
}

absl::StatusOr<std::vector<uint32_t>> GlslProbe::RunOnGles(
    const GlslProgram& program) {
  // Three input words give a 12-byte buffer; an empty input gives 4 zero bytes.
  std::vector<uint8_t> input(Words(program.input.size()) * 4, 0);
  // A program without input still binds a one-word buffer.
  if (!program.input.empty()) {
    std::memcpy(input.data(), program.input.data(), program.input.size() * 4);
  }
  // The input goes to storage binding 0 and the output to binding 1, matching the declarations in
  // GlesSource.
  absl::StatusOr<std::vector<uint8_t>> bytes = DispatchOnGles(
      GlesSource(program), {{GL_SHADER_STORAGE_BUFFER, 0, std::move(input)}},
      /*output_binding=*/1, Words(program.output_words) * 4, program.groups);
  if (!bytes.ok()) return bytes.status();
  // The copy is skipped for zero words, where the returned bytes are only the one padding word.
  std::vector<uint32_t> result(program.output_words);
  if (program.output_words > 0) {
    std::memcpy(result.data(), bytes->data(), program.output_words * 4);
  }
  return result;
}

// Each uniform block becomes a GL_UNIFORM_BUFFER input holding a copy of its bytes. The source is
// used as given, not wrapped by GlesSource.
absl::StatusOr<std::vector<uint8_t>> GlslProbe::RunFinishedOnGles(
    const std::string& source, const std::vector<UniformBlock>& uniforms,
    int output_binding, size_t output_bytes, const uint32_t groups[3]) {
  std::vector<GlesBuffer> inputs;
  for (const UniformBlock& block : uniforms) {
    inputs.push_back({GL_UNIFORM_BUFFER, block.binding, block.bytes});
  }
  return DispatchOnGles(source, inputs, output_binding, output_bytes, groups);
}

// All GL calls run inside gl_context_->Run. The lambda fills result, which is returned only when
// the whole run succeeded.
absl::StatusOr<std::vector<uint8_t>> GlslProbe::DispatchOnGles(
    const std::string& source, const std::vector<GlesBuffer>& inputs,
    int output_binding, size_t output_bytes, const uint32_t groups[3]) {
  std::vector<uint8_t> result;
  absl::Status status = gl_context_->Run([&]() -> absl::Status {
    absl::StatusOr<GLuint> linked = CompileAndLinkInContext(source);
    if (!linked.ok()) return linked.status();
    const GLuint gl_program = *linked;
    // One GL buffer for each input plus a last one for the output.
    std::vector<GLuint> buffers(inputs.size() + 1);
    glGenBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
    for (size_t i = 0; i < inputs.size(); ++i) {
      // glBindBufferBase also binds the buffer to the generic target, so glBufferData on that
      // target fills this buffer.
      glBindBufferBase(inputs[i].target, inputs[i].binding, buffers[i]);
      glBufferData(inputs[i].target, inputs[i].bytes.size(),
                   inputs[i].bytes.data(), GL_STATIC_DRAW);
    }
    const std::vector<uint8_t> zeros(output_bytes, 0);
    // This leaves the output as the generic storage-buffer binding, which the glMapBufferRange
    // below reads through.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, output_binding, buffers.back());
    glBufferData(GL_SHADER_STORAGE_BUFFER, zeros.size(), zeros.data(),
                 GL_DYNAMIC_READ);
    glUseProgram(gl_program);
    glDispatchCompute(groups[0], groups[1], groups[2]);
    // Makes the shader's writes visible to the buffer mapping that follows.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    const void* mapped = glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0,
                                          output_bytes, GL_MAP_READ_BIT);
    absl::Status run_status = absl::OkStatus();
    if (mapped == nullptr) {
      run_status = absl::InternalError("glMapBufferRange failed");
    } else {
      result.assign(static_cast<const uint8_t*>(mapped),
                    static_cast<const uint8_t*>(mapped) + output_bytes);
      glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    // Cleanup runs whether or not the mapping succeeded.
    glUseProgram(0);
    glDeleteBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
    glDeleteProgram(gl_program);
    const GLenum error = glGetError();
    // glGetError is checked after cleanup, so it also catches errors from the dispatch. A mapping
    // failure keeps its own message instead.
    if (run_status.ok() && error != GL_NO_ERROR) {
      run_status = absl::InternalError(absl::StrCat("GL error ", error));
    }
    return run_status;
  });
  if (!status.ok()) return status;
  return result;
}

}  // namespace testing
}  // namespace sorvane
