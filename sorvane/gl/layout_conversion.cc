/*
 * Converts float tensors on the GPU between dense BHWC and the engine's four-lane sliced layout,
 * using one of two compute programs that each object builds on first use and keeps in to_engine_
 * or from_engine_. ToEngine and FromEngine both go through Convert. Convert checks the context,
 * the shape and the buffer sizes, sets the shape and count uniforms, binds the source at 0 and the
 * destination at 1, and dispatches over a two-dimensional grid. It then issues a memory barrier.
 * Dispatches are counted per object and in one process-wide atomic.
 */
#include "sorvane/gl/layout_conversion.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "absl/strings/str_cat.h"
#include "sorvane/gl/gl_errors.h"
#include "sorvane/gl/gl_shader.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// Spliced by StrCat into both local_size_x and the shader's index formula, so the two always
// agree.
constexpr int kGroupSize = 64;

// Read by total_dispatches. Relaxed increments and loads give a tally only, with no ordering
// against GL work.
std::atomic<int> all_dispatches{0};

// Each invocation writes one destination float; the grid is two-dimensional
// so that large tensors stay within the work-group count limit.
std::string Source(bool to_engine) {
  // Engine direction: i walks the destination with lane fastest, then batch, x, y and slice.
  // Example with B=1, H=1, W=2, C=6: i=13 gives lane 1, x 1, slice 1, channel 5, read from
  // src[11]. i=14 gives channel 6, which is not below C, so it writes 0.
  std::string body = to_engine ? R"(
  uint lane = i % 4u;
  uint t = i / 4u;
  uint b = t % B; t /= B;
  uint x = t % W; t /= W;
  uint y = t % H;
  uint s = t / H;
  uint ch = s * 4u + lane;
  dst_data[i] = ch < C ? src_data[((b * H + y) * W + x) * C + ch] : 0.0;
)"
                               : R"(
  uint ch = i % C;
  uint t = i / C;
  uint x = t % W; t /= W;
  uint y = t % H;
  uint b = t / H;
  dst_data[i] = src_data[((((ch / 4u) * H + y) * W + x) * B + b) * 4u +
                         ch % 4u];
)";
  // The flat index is (groupY * numGroupsX + groupX) * 64 + local x. Invocations at or past count
  // return, because the last group and a padded grid overshoot.
  return absl::StrCat(R"(#version 310 es
layout(local_size_x = )",
                      kGroupSize, R"() in;
layout(std430, binding = 0) readonly buffer Src { float src_data[]; };
layout(std430, binding = 1) writeonly buffer Dst { float dst_data[]; };
uniform uvec4 shape;
uniform uint count;
void main() {
  uint i = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * )",
                      kGroupSize, R"(u + gl_LocalInvocationID.x;
  if (i >= count) return;
  uint B = shape.x, H = shape.y, W = shape.z, C = shape.w;)",
                      body, "}\n");
}

// The program is stored only after compiling and linking succeed, so a failure leaves the slot
// null and the next Convert tries again.
absl::Status MakeProgram(bool to_engine, std::unique_ptr<GlProgram> *program) {
  GlShader shader;
  RETURN_IF_ERROR(
      GlShader::CompileShader(GL_COMPUTE_SHADER, Source(to_engine), &shader));
  auto made = std::make_unique<GlProgram>();
  RETURN_IF_ERROR(GlProgram::CreateWithShader(shader, made.get()));
  *program = std::move(made);
  return absl::OkStatus();
}

}  // namespace

int LayoutConversion::total_dispatches() {
  return all_dispatches.load(std::memory_order_relaxed);
}

// Widened to 64 bits before the first product, so large shapes do not overflow int.
uint64_t LayoutConversion::BhwcBytes(const BHWC &shape) {
  return static_cast<uint64_t>(shape.b) * shape.h * shape.w * shape.c *
         sizeof(float);
}

// Channels are rounded up to a multiple of 4. For example, c=6 stores 8 floats per pixel.
uint64_t LayoutConversion::EngineBytes(const BHWC &shape) {
  return static_cast<uint64_t>(shape.b) * shape.h * shape.w *
         ((shape.c + 3) / 4) * 4 * sizeof(float);
}

absl::Status LayoutConversion::ToEngine(const BHWC &shape,
                                        const GlBuffer &bhwc,
                                        const GlBuffer &engine) {
  return Convert(true, shape, bhwc, engine);
}

absl::Status LayoutConversion::FromEngine(const BHWC &shape,
                                          const GlBuffer &engine,
                                          const GlBuffer &bhwc) {
  return Convert(false, shape, engine, bhwc);
}

absl::Status LayoutConversion::Convert(bool to_engine, const BHWC &shape,
                                       const GlBuffer &src,
                                       const GlBuffer &dst) {
  RETURN_IF_ERROR(RequireCurrentContext("A layout conversion"));
  // Zero and negative sizes are refused before any byte counts are computed.
  if (shape.b <= 0 || shape.h <= 0 || shape.w <= 0 || shape.c <= 0) {
    return absl::InvalidArgumentError("Layout conversion of an empty shape");
  }
  const uint64_t src_bytes = to_engine ? BhwcBytes(shape) : EngineBytes(shape);
  const uint64_t dst_bytes = to_engine ? EngineBytes(shape) : BhwcBytes(shape);
  if (src.bytes_size() < src_bytes || dst.bytes_size() < dst_bytes) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Layout conversion needs ", src_bytes, " bytes in and ", dst_bytes,
        " out; the buffers hold ", src.bytes_size(), " and ",
        dst.bytes_size()));
  }
  // One invocation per destination float. The count must fit the shader's uint uniform.
  const uint64_t count = dst_bytes / sizeof(float);
  if (count > UINT32_MAX) {
    return absl::InvalidArgumentError(
        absl::StrCat("Layout conversion of ", count, " values"));
  }
  std::unique_ptr<GlProgram> &program = to_engine ? to_engine_ : from_engine_;
  if (program == nullptr) {
    RETURN_IF_ERROR(MakeProgram(to_engine, &program));
  }
  const GLuint id = program->id();
  glProgramUniform4ui(id, glGetUniformLocation(id, "shape"), shape.b, shape.h,
                      shape.w, shape.c);
  glProgramUniform1ui(id, glGetUniformLocation(id, "count"),
                      static_cast<GLuint>(count));
  RETURN_IF_ERROR(GetOpenGlErrors("Setting a layout conversion's shape"));
  RETURN_IF_ERROR(src.BindToIndex(0));
  RETURN_IF_ERROR(dst.BindToIndex(1));
  // Example: 5,000,000 floats need 78125 groups, which is more than 65535. That gives x=65535 and
  // y=2, and the 52945 extra groups return early.
  const uint64_t groups = (count + kGroupSize - 1) / kGroupSize;
  const uint64_t x = std::min<uint64_t>(groups, 65535);
  const uint64_t y = (groups + x - 1) / x;
  RETURN_IF_ERROR(program->Dispatch(Vec3<uint32_t>(
      static_cast<uint32_t>(x), static_cast<uint32_t>(y), 1)));
  // Both counters rise only after a successful dispatch.
  ++dispatches_;
  all_dispatches.fetch_add(1, std::memory_order_relaxed);
  // Makes the destination visible to later storage reads, buffer updates, uniform reads and
  // texture fetches.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT |
                  GL_UNIFORM_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
  return GetOpenGlErrors("glMemoryBarrier");
}

}  // namespace gl
}  // namespace sorvane
