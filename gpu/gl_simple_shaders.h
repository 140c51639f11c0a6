#ifndef GPU_GL_SIMPLE_SHADERS_H_
#define GPU_GL_SIMPLE_SHADERS_H_

namespace kavemi {

// Preambles that let one shader source compile under GLSL ES 1.00 and 3.x:
// below version 130 `in`/`out` map to attribute/varying and `texture` to
// texture2D. Programs built from these shaders bind attribute "position" to
// location 0 and "texture_coordinate" to location 1.
extern const char kKavemiVertexShaderPreamble[];
extern const char kKavemiFragmentShaderPreamble[];

// Passes position and texture coordinate through.
extern const char kBasicVertexShader[];
// Multiplies the position by the uniform vec4 "scale".
extern const char kScaledVertexShader[];
// Samples the uniform "video_frame" at the interpolated coordinate.
extern const char kBasicTexturedFragmentShader[];
// The same for an external (OES) texture.
extern const char kBasicTexturedFragmentShaderOES[];
// Writes the uniform vec3 "color" with alpha 1.
extern const char kFlatColorFragmentShader[];

}  // namespace kavemi

#endif  // GPU_GL_SIMPLE_SHADERS_H_
