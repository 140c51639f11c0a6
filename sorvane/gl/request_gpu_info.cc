/*
 * Fills a GpuInfo by querying the current GL context. It records the renderer, vendor and version
 * strings, the vendor and model classified from the renderer string, the parsed version numbers,
 * the extension list, and compute and texture limits. It needs a current context and discards any
 * GL error pending before it starts. It returns the GL error state after its last query, so a
 * failing query shows up at the end rather than where it happened.
 */
#include "sorvane/gl/request_gpu_info.h"

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "sorvane/gl/gl_errors.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// A null result becomes an empty string rather than a std::string built from null.
std::string GetString(GLenum name) {
  const GLubyte *text = glGetString(name);
  return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

int GetInt(GLenum name) {
  // Starts at 0, so a query that leaves the value unwritten yields 0.
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

int64_t GetInt64(GLenum name) {
  GLint64 value = 0;
  glGetInteger64v(name, &value);
  return value;
}

}  // namespace

absl::Status RequestGpuInfo(GpuInfo *gpu_info) {
  RETURN_IF_ERROR(RequireCurrentContext("RequestGpuInfo"));
  GetOpenGlErrors().IgnoreError();  // earlier errors are not ours
  OpenGlInfo &info = gpu_info->opengl_info;
  info.renderer_name = GetString(GL_RENDERER);
  info.vendor_name = GetString(GL_VENDOR);
  info.version = GetString(GL_VERSION);
  GetGpuInfoFromDeviceDescription(info.renderer_name, GpuApi::kOpenGl,
                                  gpu_info);
  // Mesa's software renderer names itself first in GL_RENDERER.
  gpu_info->cpu_device = absl::StartsWith(info.renderer_name, "llvmpipe");
  GLint major = 0;
  GLint minor = 0;
  // An unparsable version is an Internal error that quotes the raw string.
  if (!orvanta::GlContext::ParseGlVersion(info.version, &major, &minor)) {
    return absl::InternalError(
        absl::StrCat("Unparsable GL_VERSION \"", info.version, "\""));
  }
  info.major_version = major;
  info.minor_version = minor;

  // Cleared first so a reused GpuInfo does not keep extensions from an earlier call.
  info.extensions.clear();
  const int extension_count = GetInt(GL_NUM_EXTENSIONS);
  for (int i = 0; i < extension_count; ++i) {
    const GLubyte *name = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
    // Null names are skipped, so the list can be shorter than GL_NUM_EXTENSIONS.
    if (name != nullptr) {
      info.extensions.emplace_back(reinterpret_cast<const char *>(name));
    }
  }

  // Indexed queries, one per axis: x, y, z.
  for (GLuint axis = 0; axis < 3; ++axis) {
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_SIZE, axis,
                    &info.max_compute_work_group_size[axis]);
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, axis,
                    &info.max_compute_work_group_count[axis]);
  }
  info.max_compute_work_group_invocations =
      GetInt(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS);
  info.max_compute_shader_storage_blocks =
      GetInt(GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS);
  info.max_compute_uniform_blocks = GetInt(GL_MAX_COMPUTE_UNIFORM_BLOCKS);
  info.max_uniform_block_size = GetInt64(GL_MAX_UNIFORM_BLOCK_SIZE);
  info.max_ssbo_size = GetInt64(GL_MAX_SHADER_STORAGE_BLOCK_SIZE);
  info.ssbo_offset_alignment =
      GetInt(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT);
  info.ubo_offset_alignment = GetInt(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT);
  info.max_compute_shared_memory_size =
      GetInt(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE);
  info.max_compute_texture_image_units =
      GetInt(GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS);
  info.max_image_units = GetInt(GL_MAX_IMAGE_UNITS);
  info.max_texture_size = GetInt(GL_MAX_TEXTURE_SIZE);
  info.max_array_texture_layers = GetInt(GL_MAX_ARRAY_TEXTURE_LAYERS);
  return GetOpenGlErrors("RequestGpuInfo");
}

}  // namespace gl
}  // namespace sorvane
