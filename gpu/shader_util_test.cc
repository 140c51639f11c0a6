/*
 * Exercises the GL helpers inside the GL context that the fixture's `context_->Run` provides.
 * GlhCreateProgram is checked on three shared shader pairs for attribute locations, a kept uniform
 * and detached shaders, then on compile and link failures for its logging and zeroed output.
 * AddLineNumbers is checked for its padding width. GlhErrorStatus is checked for turning a pending
 * GL error into one INTERNAL status and clearing it.
 */
#include "gpu/shader_util.h"

#include <string>
#include <vector>

#include "base/captured_log.h"
#include "gmock/gmock.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Paired by index with kAttributeLocations: "position" is bound to 0 and "texture_coordinate" to
// 1, and every call passes a count of 2 to match both arrays.
const GLchar* const kAttributeNames[] = {"position", "texture_coordinate"};
const GLint kAttributeLocations[] = {0, 1};

// Tests that make GL calls run them inside `context_->Run`; the AddLineNumbers test needs no
// context and uses plain TEST.
class ShaderUtilTest : public orvanta::GlContextTestBase {};

TEST_F(ShaderUtilTest, SharedShadersLinkAndBindAttributes) {
  struct Case {
    const char* name;
    const char* vertex;
    const char* fragment;
  };
  context_->Run([&] {
    // The two vertex shaders and the external-texture fragment shader must all accept the same
    // attribute bindings.
    for (const Case& c : std::vector<Case>{
             {"basic", kBasicVertexShader, kBasicTexturedFragmentShader},
             {"scaled", kScaledVertexShader, kBasicTexturedFragmentShader},
             {"external", kBasicVertexShader, kBasicTexturedFragmentShaderOES},
         }) {
      // Labels a failure with the case name, since the loop body is the same for all three pairs.
      SCOPED_TRACE(c.name);
      GLuint program = 0;
      // The 2 is the entry count of both name and location arrays.
      EXPECT_TRUE(GlhCreateProgram(c.vertex, c.fragment, 2, kAttributeNames,
                                   kAttributeLocations, &program));
      // ASSERT rather than EXPECT, because each GL query below needs a real program.
      ASSERT_NE(program, 0u);
      EXPECT_EQ(glGetAttribLocation(program, "position"), 0);
      EXPECT_EQ(glGetAttribLocation(program, "texture_coordinate"), 1);
      // The program must still have an active `video_frame` uniform after linking; -1 would mean
      // it is missing.
      EXPECT_NE(glGetUniformLocation(program, "video_frame"), -1);
      // The shaders were deleted once linked: only the program is left.
      GLint attached = -1;
      // `attached` starts at -1 so a query that never writes it cannot pass as 0.
      glGetProgramiv(program, GL_ATTACHED_SHADERS, &attached);
      EXPECT_EQ(attached, 0);
      // The program is deleted on every pass so the cases don't leave objects in the shared
      // context.
      glDeleteProgram(program);
    }
  });
}

TEST_F(ShaderUtilTest, FailedVertexShaderStopsBeforeTheFragmentShader) {
  base::CapturedLog log;
  context_->Run([&] {
    // Set to a non-zero value so the test can see that failure writes 0 back.
    GLuint program = 123;
    EXPECT_FALSE(GlhCreateProgram("void main() { broken }",
                                  "also not a shader", 2, kAttributeNames,
                                  kAttributeLocations, &program));
    EXPECT_EQ(program, 0u);
    // Failure must not leave a GL error pending for the next caller.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  });
  std::vector<std::string> errors;
  for (const std::string& line : log.lines()) {
    // Keeps only the lines whose first character is 'E', the error lines in the captured log.
    if (line[0] == 'E') errors.push_back(line);
  }
  // Exactly two error lines: the compile failure with its numbered source and the compiler's
  // message. A failed fragment compile would have added more, which is what shows that the
  // fragment shader was never compiled.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "E Failed to compile shader:\n1 void main() { broken }");
  EXPECT_THAT(errors[1], testing::StartsWith("E Error message: "));
  // The compiler's message after the prefix must not be empty.
  EXPECT_THAT(errors[1], Not(testing::EndsWith("Error message: ")));
}

TEST_F(ShaderUtilTest, FailedLinkLeavesNoProgram) {
  base::CapturedLog log;
  context_->Run([&] {
    // Both compile, but the fragment shader reads a varying the vertex
    // shader does not write with a matching type.
    const char* vertex =
        "attribute vec4 position; varying vec2 v; "
        "void main() { v = position.xy; gl_Position = position; }";
    const char* fragment =
        "precision mediump float; varying vec3 v; "
        "void main() { gl_FragColor = vec4(v, 1.0); }";
    GLuint program = 0;
    // Both shaders compile, so the failure and zeroed output must come from the link step.
    EXPECT_FALSE(GlhCreateProgram(vertex, fragment, 2, kAttributeNames,
                                  kAttributeLocations, &program));
    EXPECT_EQ(program, 0u);
  });
  // Only the prefix is checked; the rest of the line comes from the driver.
  EXPECT_THAT(log.lines(),
              testing::Contains(testing::StartsWith("E Failed to link program ")));
}

TEST(AddLineNumbersTest, PadsToTheLogarithmOfTheLineCount) {
  struct Case {
    std::string source;
    std::string numbered;
  };
  // For 10 lines the width comes to 1, so "1" gets no pad and "10" simply runs over. At 11 lines
  // every number is padded to two characters, e.g. " 1 ". Empty lines still get a number and a
  // space, as in "2 ".
  for (const Case& c : std::vector<Case>{
           {"one line", "1 one line"},
           {"a\n\nc", "1 a\n2 \n3 c"},
           {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10",
            "1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n7 7\n8 8\n9 9\n10 10"},
           {"\n\n\n\n\n\n\n\n\n\nk",
            " 1 \n 2 \n 3 \n 4 \n 5 \n 6 \n 7 \n 8 \n 9 \n10 \n11 k"},
       }) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(AddLineNumbers(c.source), c.numbered);
  }
}

TEST_F(ShaderUtilTest, GlErrorsBecomeOneStatusAndAreCleared) {
  context_->Run([&] {
    // Checked first, so the error seen below can only come from the bind.
    EXPECT_TRUE(GlhErrorStatus("idling").ok());
    glBindTexture(0x1234, 0);  // GL_INVALID_ENUM
    const absl::Status status = GlhErrorStatus("binding");
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    // The pending error appears in four-digit hex, followed by the caller's text after "while".
    EXPECT_EQ(status.message(), "GL error 0x0500 while binding");
    // Reading the error cleared it, so the next call is OK again.
    EXPECT_TRUE(GlhErrorStatus("after").ok());
  });
}

}  // namespace
}  // namespace kavemi
