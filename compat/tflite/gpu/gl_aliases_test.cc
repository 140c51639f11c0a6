// The TFLite GL names are the engine's GL objects, not copies of them.

#include <type_traits>

#include "compat/tflite/gpu/gl/gl_buffer.h"
#include "compat/tflite/gpu/gl/gl_errors.h"
#include "compat/tflite/gpu/gl/gl_program.h"
#include "compat/tflite/gpu/gl/gl_shader.h"
#include "compat/tflite/gpu/gl/gl_texture.h"
#include "gtest/gtest.h"

namespace {

TEST(TfliteGlAliasesTest, NamesAreTheEnginesObjects) {
  static_assert(
      std::is_same_v<tflite::gpu::gl::GlBuffer, sorvane::gl::GlBuffer>);
  static_assert(
      std::is_same_v<tflite::gpu::gl::GlShader, sorvane::gl::GlShader>);
  static_assert(
      std::is_same_v<tflite::gpu::gl::GlProgram, sorvane::gl::GlProgram>);
  static_assert(
      std::is_same_v<tflite::gpu::gl::GlTexture, sorvane::gl::GlTexture>);
  // Without a current context the object functions refuse.
  tflite::gpu::gl::GlBuffer buffer;
  EXPECT_FALSE(
      tflite::gpu::gl::CreateReadWriteShaderStorageBuffer<float>(4, &buffer)
          .ok());
}

}  // namespace
